#pragma once
// The service's settings, read once from the environment at start-up.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_set>

#include "config/customization_config.hpp"
#include "startup_error.hpp"

namespace zu_drel_antifraud_gateway::config {

using MtIds = std::unordered_set<std::string>;

struct MessageKafkaWriterConfig {
  MtIds mt_ids;  // empty: this writer never writes
  std::string topic;
};

struct ProxyConfig {
  std::string http_addr;
  std::string https_addr;
  std::string dm_url;
  std::string dm_healthcheck_url;
  std::chrono::milliseconds connection_timeout;
  std::chrono::milliseconds endservice_healthcheck_request_timeout;
  std::string liveness_path;
  std::string readiness_path;
  std::string metrics_path;
  std::size_t workers_count;
  std::chrono::seconds keepalive_timeout;  // 0: no keep-alive
  std::size_t metrics_max_label_values;    // per metric family, of the values requests fill
  MtIds tarn_resp_logging_mt_ids;
  MessageKafkaWriterConfig success_msg_kafka_writer;
  MessageKafkaWriterConfig all_msg_kafka_writer;
  std::chrono::milliseconds mirroring_request_timeout;
  std::string xml_message_default_timezone_id;
  std::size_t backend_response_max_bytes;  // of one DM, TARN or health-check answer's body
  config::CustomizationConfigs customization_configs;
  std::unordered_set<std::string> tarn_urls;  // of the `tarn` entries, mirroring excluded
};

// Reads every variable in a fixed order; a failure stops the reading there and stops the
// start-up.
std::expected<ProxyConfig, StartupError> load_proxy_config();

// Read when the Kafka producer is built.
struct KafkaConfig {
  std::string brokers;
  std::string ca_root_path;
  std::string certificate_path;
  std::string key_path;
  std::string security_protocol;
  std::uint32_t message_timeout_ms;
  std::uint16_t socket_timeout_ms;
};
std::expected<KafkaConfig, std::string> load_kafka_config();

// Read when the HTTPS listener is set up.
struct SslConfig {
  std::string certificate_path;
  std::string key_path;
};
std::expected<SslConfig, std::string> load_ssl_config();

// A JSON array of mtId strings from the variable `name`; an Error record and an error on
// any failure (the caller then carries on with no mtIds).
std::expected<MtIds, std::string> load_mt_ids_json(std::string_view name);

}  // namespace zu_drel_antifraud_gateway::config
