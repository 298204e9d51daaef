/*
 * Reads the gateway's environment into ProxyConfig, KafkaConfig and SslConfig. Most settings fall
 * back to defaults; reading fails on a required variable, a writer topic or the customization
 * settings. load_proxy_config builds the DM URLs from host, port and path, loads the mtId lists
 * and both Kafka writer settings, then gathers the TARN URLs from the customization entries. The
 * Kafka and SSL loaders return the first failure as text.
 */
#include "config/config.hpp"

#include "drel/config.hpp"
#include "metrics/metrics.hpp"
#include "platform/http/client.hpp"
#include "platform/runtime/cpu_count.hpp"

namespace zu_drel_antifraud_gateway::config {
namespace {

constexpr std::string_view TARGET = "zu_drel_antifraud_gateway::config";

using drel::config::env_get;

// A millisecond setting read as an integer count, for example CONNECTION_TIMEOUT_MS=600 giving
// 600ms; default_ms is the fallback passed to env_get.
std::chrono::milliseconds env_ms(std::string_view name, std::uint64_t default_ms) {
  return drel::config::duration_from<std::chrono::milliseconds>(env_get(name, default_ms));
}

// Any failure to read or parse the list, an unset variable included, yields an empty set;
// load_mt_ids_json has already logged why.
MtIds mt_ids_or_empty(std::string_view name) { return load_mt_ids_json(name).value_or(MtIds{}); }

std::expected<MessageKafkaWriterConfig, StartupError> load_writer(std::string_view mt_ids_name,
                                                                  std::string_view topic_name) {
  // The mtId list falls back to empty, but the topic is required: if it is absent, start-up fails
  // with the variable's name in the StartupError.
  MessageKafkaWriterConfig writer{mt_ids_or_empty(mt_ids_name), {}};
  auto topic = drel::config::try_env_get(topic_name);
  if (!topic) {
    return std::unexpected(StartupError{std::move(topic.error()), std::string(topic_name)});
  }
  writer.topic = std::move(*topic);
  return writer;
}

}  // namespace

std::expected<ProxyConfig, StartupError> load_proxy_config() {
  ProxyConfig config;
  config.http_addr = env_get("PROXY_HTTP_ADDR", "0.0.0.0:11080");
  config.https_addr = env_get("PROXY_HTTPS_ADDR", "0.0.0.0:11443");
  const std::string dm_host = env_get("DM_HOST", "127.0.0.1");
  const std::uint16_t dm_port = env_get("DM_PORT", std::uint16_t{11000});
  const std::uint16_t dm_healthcheck_port = env_get("DM_HEALTHCHECK_PORT", std::uint16_t{33000});
  const std::string dm_healthcheck_path = env_get("DM_HEALTHCHECK_PATH", "readiness");
  config.connection_timeout = env_ms("CONNECTION_TIMEOUT_MS", 600);
  config.endservice_healthcheck_request_timeout =
      env_ms("ENDSERVICE_HEALTHCHECK_REQUEST_TIMEOUT_MS", 950);
  config.liveness_path = env_get("PROXY_LIVENESS_PATH", "/live");
  config.readiness_path = env_get("PROXY_READINESS_PATH", "/health");
  config.metrics_path = env_get("PROXY_METRICS_PATH", "/metrics");
  // Defaults to the CPU count usable by the process.
  config.workers_count =
      env_get("WORKERS_COUNT", static_cast<std::uint64_t>(platform::runtime::usable_cpu_count()));
  config.keepalive_timeout = drel::config::duration_from<std::chrono::seconds>(
      env_get("KEEPALIVE_TIMEOUT_S", std::uint64_t{300}));
  config.metrics_max_label_values =
      env_get("METRICS_MAX_LABEL_VALUES", std::uint64_t{metrics::DEFAULT_MAX_LABEL_VALUES});

  const std::string scheme(config::DEFAULT_URL_SCHEMA);
  config.dm_url = scheme + "://" + dm_host + ":" + std::to_string(dm_port);
  config.dm_healthcheck_url = scheme + "://" + dm_host + ":" + std::to_string(dm_healthcheck_port) +
                              "/" + dm_healthcheck_path;

  config.tarn_resp_logging_mt_ids = mt_ids_or_empty("TARN_RESP_LOGGING_MT_IDS");
  // The success writer is read before the all-messages writer, so when both topics are missing,
  // the success topic is the one reported.
  auto success = load_writer("SUCCESS_MSG_KAFKA_WRITER_MTIDS", "SUCCESS_MSG_KAFKA_WRITER_TOPIC");
  if (!success) return std::unexpected(std::move(success.error()));
  config.success_msg_kafka_writer = std::move(*success);
  auto all = load_writer("ALL_MSG_KAFKA_WRITER_MTIDS", "ALL_MSG_KAFKA_WRITER_TOPIC");
  if (!all) return std::unexpected(std::move(all.error()));
  config.all_msg_kafka_writer = std::move(*all);

  config.mirroring_request_timeout = env_ms("MIRRORING_REQUEST_TIMEOUT_MS", 5000);
  config.xml_message_default_timezone_id =
      env_get("XML_MESSAGE_DEFAULT_TIMEZONE_ID", "Europe/Moscow");
  config.backend_response_max_bytes = drel::config::env_get_nonzero(
      "BACKEND_RESPONSE_MAX_BYTES", platform::http::DEFAULT_MAX_BODY_BYTES);

  auto customization = config::load_customization_configs();
  if (!customization) {
    return std::unexpected(
        StartupError{std::move(customization.error()), std::string(CUSTOMIZATION_CONFIG_VARIABLE)});
  }
  config.customization_configs = std::move(*customization);
  // Only entries with a TARN part contribute, and the set merges entries that share a URL, so
  // readiness probes each distinct TARN service once.
  for (const auto& [mt_id, entry] : config.customization_configs) {
    if (entry.tarn) config.tarn_urls.insert(entry.tarn->url);
  }
  return config;
}

std::expected<KafkaConfig, std::string> load_kafka_config() {
  using drel::config::env_number_or_default;
  using drel::config::env_or_default;
  using drel::config::env_required;
  KafkaConfig kafka;
  // Every broker and TLS path is required, and the loop stops at the first missing one in the
  // listed order.
  for (auto [name, field] : {std::pair{"KAFKA_BROKERS", &kafka.brokers},
                             std::pair{"KAFKA_CA_ROOT_PATH", &kafka.ca_root_path},
                             std::pair{"KAFKA_CERTIFICATE_PATH", &kafka.certificate_path},
                             std::pair{"KAFKA_KEY_PATH", &kafka.key_path}}) {
    auto value = env_required(name);
    if (!value) return std::unexpected(std::move(value.error()));
    *field = std::move(*value);
  }
  kafka.security_protocol = *env_or_default("KAFKA_SECURITY_PROTOCOL", "SSL");
  auto message_timeout =
      env_number_or_default<std::uint32_t>("KAFKA_MESSAGE_TIMEOUT_MS", "6000000");
  if (!message_timeout) return std::unexpected(std::move(message_timeout.error()));
  kafka.message_timeout_ms = *message_timeout;
  // Read as std::uint16_t, whose range ends at 65535 ms. The defaults are given as text and go
  // through the same parsing as set values.
  auto socket_timeout = env_number_or_default<std::uint16_t>("KAFKA_SOCKET_TIMEOUT_MS", "30000");
  if (!socket_timeout) return std::unexpected(std::move(socket_timeout.error()));
  kafka.socket_timeout_ms = *socket_timeout;
  return kafka;
}

std::expected<SslConfig, std::string> load_ssl_config() {
  auto certificate = drel::config::env_required("SSL_CERTIFICATE_PATH");
  if (!certificate) return std::unexpected(std::move(certificate.error()));
  auto key = drel::config::env_required("SSL_KEY_PATH");
  if (!key) return std::unexpected(std::move(key.error()));
  return SslConfig{std::move(*certificate), std::move(*key)};
}

std::expected<MtIds, std::string> load_mt_ids_json(std::string_view name) {
  // Presence is checked first, so an unset variable is logged as a load error, apart from a parse
  // error below.
  if (auto raw = drel::config::try_env_get(name); !raw) {
    platform::log::error(TARGET, "Unable to load env " + std::string(name),
                         {{"error", raw.error()}});
    return std::unexpected(std::move(raw.error()));
  }
  auto ids = drel::config::env_get_json<MtIds>(name);
  if (!ids) {
    platform::log::error(TARGET, "Unable to parse JSON from env " + std::string(name),
                         {{"error", ids.error()}});
  }
  // A parse failure is returned too, after being logged.
  return ids;
}

}  // namespace zu_drel_antifraud_gateway::config
