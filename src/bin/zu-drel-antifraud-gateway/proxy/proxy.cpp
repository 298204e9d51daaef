#include "proxy/proxy.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <string>
#include <utility>

#include "drel/tarn/merge.hpp"
#include "platform/log/log.hpp"
#include "proxy/preprocessing.hpp"

namespace zu_drel_antifraud_gateway::proxy {
namespace {

namespace log = platform::log;
using boost::asio::awaitable;
using drel::message::InnerMessage;
using drel::tarn::MergedResponse;

constexpr std::string_view TARGET = "zu_drel_antifraud_gateway::proxy";

// The logger of a step of the transaction: {org_id, tx_id, mt_id, scope}.
log::Logger step_logger(const InnerMessage& message, std::string_view scope) {
  return log::current().child({{"org_id", message.org_id},
                               {"tx_id", message.message_id},
                               {"mt_id", message.message_type_id},
                               {"scope", scope}});
}

void preprocess(InnerMessage& message, const Context& context) {
  const auto scripts = context.scripts.find(message.message_type_id);
  if (scripts == context.scripts.end() || scripts->second.empty()) return;
  const std::string& mt_id = message.message_type_id;
  log::Scope scope(log::current().child(
      {{"tx_id", message.message_id}, {"mt_id", mt_id}, {"scope", "preprocessing"}}));
  auto timer = context.metrics.tarn_proxy_lua_timeouts->with({mt_id}).start_timer();
  // A failed run leaves the message as it was; either way the transaction goes on.
  const auto outcome = proxy::preprocess_message(message, scripts->second, context.lua);
  if (!outcome || outcome->failed) {
    context.metrics.tarn_proxy_errors->with({"preprocessing", mt_id}).increment();
  }
}

void hand_off(const Context& context, const InnerMessage& message,
              const config::MessageKafkaWriterConfig& writer) {
  if (!writer.mt_ids.contains(message.message_type_id)) return;
  log::Scope scope(step_logger(message, "kafka"));
  context.backends.write_to_topic(writer.topic, message);
}

MergedResponse dead_end(const Context& context, const InnerMessage& message) {
  context.metrics.tarn_proxy_dead_end_requests->with({"config", message.message_type_id})
      .increment();
  return MergedResponse::get_empty(message.message_id, message.message_type_id, message.org_id);
}

template <class Answer>
drel::common::BackendResponse<Answer> side(std::expected<Answer, error::Error> answer) {
  // The client has logged and counted a failure already.
  if (!answer) return drel::common::Failed{};
  return std::move(*answer);
}

// The back ends borrow the message: the transaction's frame holds it until they answer.
struct Route {
  Backends& backends;
  const config::CustomizationConfig& customization;
  const InnerMessage& message;

  awaitable<Backends::DmAnswer> ask_dm(log::Logger logger) const {
    return backends.ask_dm(customization.ext_service_timeout, message, std::move(logger));
  }

  awaitable<Backends::TarnAnswer> ask_tarn(log::Logger logger) const {
    return backends.ask_tarn(customization.tarn->url, customization.ext_service_timeout, message,
                             std::move(logger));
  }

  MergedResponse merge(const drel::dm::DmResponse& dm, const drel::tarn::TarnResponse& tarn) const {
    static const std::optional<drel::dm::VerdictsMapping> NO_MAPPING;
    return drel::tarn::merge_responses(
        message.message_id, message.message_type_id, message.org_id, dm, tarn,
        customization.dm ? customization.dm->verdict_to_status : NO_MAPPING,
        customization.tarn ? customization.tarn->status_to_verdict : std::nullopt);
  }

  awaitable<Result> dm_only() const {
    // A named request: g++ 12 mishandles temporaries built inside a co_await.
    auto request = ask_dm(step_logger(message, "dm"));
    auto answer = co_await std::move(request);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return merge(std::move(*answer), drel::common::NotRequested{});
  }

  awaitable<Result> tarn_only() const {
    auto request = ask_tarn(step_logger(message, "tarn"));
    auto answer = co_await std::move(request);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return merge(drel::common::NotRequested{}, std::move(*answer));
  }

  // Both requests in flight at once, each under its own time limit; the slower one decides
  // when the answer is ready.
  awaitable<Result> get_merged_result() const {
    using namespace boost::asio::experimental::awaitable_operators;
    const log::Logger both = log::current().child({{"org_id", message.org_id},
                                                   {"tx_id", message.message_id},
                                                   {"mt_id", message.message_type_id}});
    auto tarn = ask_tarn(both.child({{"scope", "tarn"}}));
    auto dm = ask_dm(both.child({{"scope", "dm"}}));
    auto [tarn_answer, dm_answer] = co_await (std::move(tarn) && std::move(dm));
    co_return merge(side(std::move(dm_answer)), side(std::move(tarn_answer)));
  }

  // The exchanges of a customization with at least one back end. One call site keeps
  // proxy()'s frame small: every co_await there holds its own result in the frame.
  awaitable<Result> ask_backends() const {
    if (customization.dm && customization.tarn) return get_merged_result();
    if (customization.dm) return dm_only();
    return tarn_only();
  }
};

void count_verdicts(const metrics::AppMetrics& metrics, const MergedResponse& result,
                    const std::string& mt_id) {
  if (result.verdict_name) {
    metrics.aml_proxy_verdicts->with({"dm", *result.verdict_name, mt_id}).increment();
  }
  if (result.tarn_status) {
    metrics.aml_proxy_verdicts->with({"tarn", std::to_string(*result.tarn_status), mt_id})
        .increment();
  }
  if (result.intercept) {
    metrics.aml_proxy_verdicts->with({"merged", std::to_string(*result.intercept), mt_id})
        .increment();
  }
}

void log_transaction(const MergedResponse& result) {
  if (!log::enabled(log::Level::Info, TARGET)) return;
  const std::string reasons = drel::common::to_string(result.verdict_reasons);
  const std::string intercept = result.intercept ? std::to_string(*result.intercept) : "";
  log::KeyValue intercept_value =
      result.intercept ? log::KeyValue("intercept", static_cast<std::uint64_t>(*result.intercept))
                       : log::KeyValue("intercept", std::monostate{});
  log::info(TARGET,
            "Txn " + result.message_type_id + ":" + std::to_string(result.org_id) + ":" +
                result.message_id + " intercept=" + intercept + " " + result.debug_intercept +
                "; " + reasons,
            {{"case_score_value", reasons},
             {"tx_id", result.message_id},
             {"org_id", result.org_id},
             {"mt_id", result.message_type_id},
             std::move(intercept_value),
             {"debug_intercept", result.debug_intercept},
             {"scope", "tx_logging"}});
}

}  // namespace

awaitable<Result> proxy(InnerMessage message, const Context& context) {
  const config::ProxyConfig& config = context.config;
  preprocess(message, context);
  // From here on the transaction is read only; what outlives it copies from it.
  const InnerMessage& tx = message;

  const auto customization = config.customization_configs.find(tx.message_type_id);
  hand_off(context, tx, config.all_msg_kafka_writer);

  Result result;
  if (customization == config.customization_configs.end()) {
    log::error(TARGET, "Received mtId: " + tx.message_type_id + " not found in config.",
               {{"org_id", tx.org_id}, {"tx_id", tx.message_id}, {"mt_id", tx.message_type_id}});
    result = dead_end(context, tx);
  } else {
    const config::CustomizationConfig& settings = customization->second;
    if (settings.mirroring_tarn) {
      context.backends.mirror_to_tarn(settings.mirroring_tarn->url, tx,
                                      step_logger(tx, "tarn_mirroring"));
    }
    if (settings.dm || settings.tarn) {
      // The route's coroutines borrow it: it lives in this frame until they end.
      const Route route{context.backends, settings, tx};
      auto asked = route.ask_backends();
      result = co_await std::move(asked);
      // A single back end's failure is the endpoint's to answer; nothing is counted or logged.
      if (!result) co_return result;
    } else {
      result = dead_end(context, tx);
    }
  }

  count_verdicts(context.metrics, *result, tx.message_type_id);
  if (!result->verdict || *result->verdict == drel::dm::TxVerdict::Ok) {
    hand_off(context, tx, config.success_msg_kafka_writer);
  }
  log_transaction(*result);
  co_return result;
}

}  // namespace zu_drel_antifraud_gateway::proxy
