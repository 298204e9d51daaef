#pragma once
// The back ends of a serving worker: DM and TARN over the worker's outbound client, the
// transaction log through the process's Kafka producer.

#include <memory>

#include "config/config.hpp"
#include "kafka/kafka_msg_sender.hpp"
#include "metrics/metrics.hpp"
#include "platform/http/client.hpp"
#include "proxy/backends.hpp"

namespace boost::asio {
class io_context;
}

namespace zu_drel_antifraud_gateway::proxy {

// `client` and `loop` are the worker's, `config` and `producer` the process's: all four must
// outlive the back ends and every task they start. The mirroring tasks and the Kafka
// deliveries keep `metrics` for themselves, since nobody waits for them.
std::unique_ptr<Backends> make_service_backends(platform::http::Client& client,
                                                boost::asio::io_context& loop,
                                                const config::ProxyConfig& config,
                                                const kafka::Producer& producer,
                                                std::shared_ptr<const metrics::AppMetrics> metrics);

}  // namespace zu_drel_antifraud_gateway::proxy
