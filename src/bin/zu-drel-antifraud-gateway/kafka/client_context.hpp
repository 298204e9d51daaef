#pragma once
// ScopeLoggingClientContext: routes the Kafka client's own diagnostics into the structured
// log, through the current logger of whichever thread the client calls on (one of its own
// threads, the polling thread, or the thread that called into it). It keeps no state, so
// these calls need no synchronisation.

#include <librdkafka/rdkafka.h>

#include <string_view>

namespace zu_drel_antifraud_gateway::kafka {

struct ScopeLoggingClientContext {
  // Makes the client of `conf` report its log lines, error events and statistics here.
  static void install(rd_kafka_conf_t* conf);

  // A client log line; `level` in syslog numbering, 0 (emergency) to 7 (debug). Levels up to
  // 3 become Error records, 4 Warning, 5 and 6 Info; debug lines are not written.
  static void log(int level, std::string_view facility, std::string_view message);
  // An error event: the error's text and the client's reason.
  static void error(std::string_view error, std::string_view reason);
  // The client's statistics document (only emitted when a statistics interval is set).
  static void stats(std::string_view statistics);
};

}  // namespace zu_drel_antifraud_gateway::kafka
