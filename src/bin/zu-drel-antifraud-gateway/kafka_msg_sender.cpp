#include "kafka_msg_sender.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "drel/dm_protocol_v3.hpp"
#include "kafka_producer.hpp"
#include "kafka_record.hpp"
#include "platform/log/log.hpp"

namespace zu_drel_antifraud_gateway::kafka_msg_sender {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr std::string_view TARGET = "zu_drel_antifraud_gateway::kafka_msg_sender";
constexpr std::chrono::milliseconds QUEUE_FULL_PAUSE = 100ms;

// What a record's delivery report and the task awaiting it share. The report arrives on the
// client's thread and must not resume the task there: it posts the outcome to the task's
// executor. The task may be gone by then (its worker stopped and dropped it); the outcome
// is then ignored, and nothing is posted to an event loop that may no longer exist.
class Outcome : public std::enable_shared_from_this<Outcome> {
 public:
  // `wake` is the task's timer, which the outcome cancels to resume the task.
  explicit Outcome(asio::steady_timer& wake) : executor_(wake.get_executor()), wake_(&wake) {}

  // On the client's thread.
  void report(rd_kafka_resp_err_t error) {
    // Posting under the lock: while the task's frame exists, so does its event loop.
    std::lock_guard lock(mutex_);
    if (wake_ == nullptr) return;
    asio::post(executor_, [self = shared_from_this(), error] { self->complete(error); });
  }

  // On the task's thread, when the task ends, however it ends.
  void abandon() {
    std::lock_guard lock(mutex_);
    wake_ = nullptr;
  }

  // On the task's thread: set once the report has been posted back.
  std::optional<rd_kafka_resp_err_t> result() const { return result_; }

 private:
  void complete(rd_kafka_resp_err_t error) {
    std::lock_guard lock(mutex_);
    if (wake_ == nullptr) return;
    result_ = error;
    wake_->cancel();
  }

  const asio::any_io_executor executor_;
  std::mutex mutex_;
  asio::steady_timer* wake_;  // null once the task has ended
  std::optional<rd_kafka_resp_err_t> result_;
};

// The task's side of one delivery; lives in the task's frame.
class DeliveryWait {
 public:
  explicit DeliveryWait(const asio::any_io_executor& executor)
      : wake_(executor), outcome_(std::make_shared<Outcome>(wake_)) {}
  ~DeliveryWait() { outcome_->abandon(); }
  DeliveryWait(const DeliveryWait&) = delete;
  DeliveryWait& operator=(const DeliveryWait&) = delete;

  DeliveryReport report() const {
    return [outcome = outcome_](rd_kafka_resp_err_t error) { outcome->report(error); };
  }

  asio::awaitable<rd_kafka_resp_err_t> outcome() {
    while (!outcome_->result()) {
      wake_.expires_at(asio::steady_timer::time_point::max());
      co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_return *outcome_->result();
  }

 private:
  asio::steady_timer wake_;
  std::shared_ptr<Outcome> outcome_;
};

// A record on its way into the client, owned by its delivery task. Should the task be dropped
// before handing it over (its worker stopped while the client's queue was full, or before the
// task ever ran), the record is left to the producer for the final flush: a stopping worker
// costs no record.
class PendingRecord {
 public:
  PendingRecord(std::shared_ptr<const Producer> producer, std::string topic, std::string key,
                std::string value)
      : producer_(std::move(producer)),
        topic_(std::move(topic)),
        key_(std::move(key)),
        value_(std::make_unique<std::string>(std::move(value))) {}
  PendingRecord(PendingRecord&&) noexcept = default;  // leaves nothing pending behind
  PendingRecord& operator=(PendingRecord&&) = delete;
  ~PendingRecord() {
    if (value_) producer_->keep(std::move(topic_), std::move(key_), std::move(*value_));
  }

  const std::string& topic() const { return topic_; }

  // Offers the record to the client, which copies it. It stays pending only while the client's
  // queue is full; otherwise it has been handed over, or refused for good.
  rd_kafka_resp_err_t offer(DeliveryReport report) {
    const rd_kafka_resp_err_t error = producer_->produce(topic_, key_, *value_, std::move(report));
    if (error != RD_KAFKA_RESP_ERR__QUEUE_FULL) value_.reset();
    return error;
  }

 private:
  std::shared_ptr<const Producer> producer_;
  std::string topic_;
  std::string key_;
  std::unique_ptr<std::string> value_;  // null once no longer pending
};

struct Delivery {
  std::shared_ptr<const metrics::AppMetrics> metrics;
  std::shared_ptr<const drel::message::InnerMessage> message;
  platform::log::Logger logger;  // the sender's, so that records keep the request's keys
  PendingRecord record;
};

// Hands the record over, waiting out a full local queue, and awaits its outcome.
asio::awaitable<rd_kafka_resp_err_t> deliver(Delivery& d) {
  const auto executor = co_await asio::this_coro::executor;
  DeliveryWait wait(executor);
  rd_kafka_resp_err_t handed;
  for (;;) {
    {
      // Client log lines written inline belong to this transaction.
      platform::log::Scope scope(d.logger);
      handed = d.record.offer(wait.report());
    }
    if (handed != RD_KAFKA_RESP_ERR__QUEUE_FULL) break;
    asio::steady_timer pause(executor, QUEUE_FULL_PAUSE);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (handed != RD_KAFKA_RESP_ERR_NO_ERROR) co_return handed;  // refused: no report will come
  co_return co_await wait.outcome();
}

asio::awaitable<void> delivery_task(Delivery d) {
  const std::string& topic = d.record.topic();
  // Observed when the task ends, also when it is dropped with its worker's event loop.
  auto timer = d.metrics->tarn_proxy_kafka_writer_timeout->with({topic}).start_timer();
  const rd_kafka_resp_err_t error = co_await deliver(d);
  if (error == RD_KAFKA_RESP_ERR_NO_ERROR) co_return;
  d.metrics->tarn_proxy_errors->with({"kafka_writer", d.message->message_type_id}).increment();
  const std::string text = rd_kafka_err2str(error);
  d.logger.error(TARGET, "Error sending message to kafka topic " + topic + ": " + text,
                 {{"stack_trace", platform::log::stack_trace()}, {"error", text}});
}

}  // namespace

void send_message(std::shared_ptr<const metrics::AppMetrics> metrics,
                  std::shared_ptr<const Producer> producer,
                  std::shared_ptr<const drel::message::InnerMessage> message,
                  std::string_view topic, const boost::asio::any_io_executor& executor) {
  // Writing cannot fail: every payload value has a JSON form (a double that is not finite
  // is written as null), so there is no serialisation error to report.
  std::string value = drel::dm_protocol_v3::to_json(*message);
  std::string key = kafka_key(*message);
  asio::co_spawn(executor,
                 delivery_task({std::move(metrics), std::move(message), platform::log::current(),
                                PendingRecord(std::move(producer), std::string(topic),
                                              std::move(key), std::move(value))}),
                 asio::detached);
}

}  // namespace zu_drel_antifraud_gateway::kafka_msg_sender
