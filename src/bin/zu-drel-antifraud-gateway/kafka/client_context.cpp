/*
 * Forwards the Kafka client's C callbacks to ScopeLoggingClientContext and writes each as a
 * structured record. install sets three free functions on a configuration, so they reach the
 * client later created from it; each forwards to log, error or stats, which prefix the text,
 * attach a stack trace and the librdkafka scope, and choose the level.
 */
#include "kafka/client_context.hpp"

#include <string>

#include "platform/log/log.hpp"

namespace zu_drel_antifraud_gateway::kafka {
namespace {

namespace logging = platform::log;

constexpr std::string_view TARGET = "zu_drel_antifraud_gateway::kafka_msg_sender";
constexpr std::string_view PREFIX = "librdkafka: ";
constexpr std::string_view SCOPE = "librdkafka";

constexpr int LAST_ERROR_LEVEL = 3;  // emergency, alert, critical, error
constexpr int WARNING_LEVEL = 4;
constexpr int LAST_DETAILS_LEVEL = 6;  // notice, informational

void on_log(const rd_kafka_t*, int level, const char* facility, const char* message) {
  ScopeLoggingClientContext::log(level, facility, message);
}

void on_error(rd_kafka_t*, int error, const char* reason, void*) {
  // The client hands over a plain int, so it is cast back to the client's error enum to look up
  // its text.
  ScopeLoggingClientContext::error(rd_kafka_err2str(static_cast<rd_kafka_resp_err_t>(error)),
                                   reason);
}

int on_stats(rd_kafka_t*, char* json, std::size_t json_len, void*) {
  ScopeLoggingClientContext::stats({json, json_len});
  return 0;  // the client frees the document
}

}  // namespace

void ScopeLoggingClientContext::install(rd_kafka_conf_t* conf) {
  rd_kafka_conf_set_log_cb(conf, &on_log);
  rd_kafka_conf_set_error_cb(conf, &on_error);
  rd_kafka_conf_set_stats_cb(conf, &on_stats);
}

void ScopeLoggingClientContext::log(int level, std::string_view facility,
                                    std::string_view message) {
  // Anything above 6, that is debug lines, is dropped before any record is built.
  if (level > LAST_DETAILS_LEVEL) return;
  const logging::Level written = level <= LAST_ERROR_LEVEL ? logging::Level::Error
                                 : level == WARNING_LEVEL  ? logging::Level::Warning
                                                           : logging::Level::Info;
  // Levels 0 to 4 put the facility under "error", 5 and 6 under "details"; e.g. a level-4 line is
  // a Warning record keyed "error".
  const std::string_view key = level <= WARNING_LEVEL ? "error" : "details";
  logging::write(
      written, TARGET, std::string(PREFIX) + std::string(facility) + ": " + std::string(message),
      {{"stack_trace", logging::stack_trace()}, {std::string(key), facility}, {"scope", SCOPE}});
}

void ScopeLoggingClientContext::error(std::string_view error, std::string_view reason) {
  logging::error(TARGET, std::string(PREFIX) + std::string(error) + ": " + std::string(reason),
                 {{"stack_trace", logging::stack_trace()}, {"error", error}, {"scope", SCOPE}});
}

void ScopeLoggingClientContext::stats(std::string_view statistics) {
  logging::info(TARGET, "librdkafka client stats: " + std::string(statistics),
                {{"stack_trace", logging::stack_trace()}, {"scope", SCOPE}});
}

}  // namespace zu_drel_antifraud_gateway::kafka
