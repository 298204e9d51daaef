#include "kafka/kafka_msg_sender.hpp"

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
#include "kafka/producer.hpp"
#include "kafka/record.hpp"
#include "platform/log/log.hpp"

namespace zu_drel_antifraud_gateway::kafka {
namespace {

namespace asio = boost::asio;

constexpr std::string_view TARGET = "zu_drel_antifraud_gateway::kafka_msg_sender";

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

// The task's side of one delivery, owned by the task: dropping the task, also before it ran,
// abandons the outcome.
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

struct Delivery {
  std::shared_ptr<const metrics::AppMetrics> metrics;
  std::string mt_id;
  std::string topic;
  platform::log::Logger logger;  // the sender's, so that records keep the request's keys
  rd_kafka_resp_err_t handed;    // the client's refusal, or no error
  std::unique_ptr<DeliveryWait> wait;
};

asio::awaitable<void> delivery_task(Delivery d) {
  // Observed when the task ends, also when it is dropped with its worker's event loop.
  auto timer = d.metrics->tarn_proxy_kafka_writer_timeout->with({d.topic}).start_timer();
  // A refused record gets no report.
  const rd_kafka_resp_err_t error = d.handed ? d.handed : co_await d.wait->outcome();
  if (error == RD_KAFKA_RESP_ERR_NO_ERROR) co_return;
  d.metrics->tarn_proxy_errors->with({"kafka_writer", d.mt_id}).increment();
  const std::string text = rd_kafka_err2str(error);
  d.logger.error(TARGET, "Error sending message to kafka topic " + d.topic + ": " + text,
                 {{"stack_trace", platform::log::stack_trace()}, {"error", text}});
}

}  // namespace

void send_message(std::shared_ptr<const metrics::AppMetrics> metrics, const Producer& producer,
                  const drel::message::InnerMessage& message, std::string_view topic,
                  const boost::asio::any_io_executor& executor) {
  // Writing cannot fail: every payload value has a JSON form (a double that is not finite
  // is written as null), so there is no serialisation error to report.
  const std::string value = drel::dm_protocol_v3::to_json(message);
  std::string topic_name(topic);
  // Handed over here rather than by the task, so that no stop of the worker can come between
  // the transaction and its record: a task dropped before it ran costs nothing but its wait.
  // Client log lines written meanwhile belong to this transaction, whose logger is current.
  auto wait = std::make_unique<DeliveryWait>(executor);
  const rd_kafka_resp_err_t handed =
      producer.produce(topic_name, kafka_key(message), value, wait->report());
  asio::co_spawn(executor,
                 delivery_task({std::move(metrics), message.message_type_id, std::move(topic_name),
                                platform::log::current(), handed, std::move(wait)}),
                 asio::detached);
}

}  // namespace zu_drel_antifraud_gateway::kafka
