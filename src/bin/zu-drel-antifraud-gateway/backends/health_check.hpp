#pragma once
// Liveness and readiness of the gateway for the orchestrator. Readiness probes every back
// end at once: each TARN service and the DM health endpoint.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <unordered_set>

#include "platform/http/client.hpp"

namespace zu_drel_antifraud_gateway::backends {

// Success, or why the back end is not usable.
using ProbeResult = std::expected<void, std::string>;

// GET `url`; healthy on status 200, whatever the body.
boost::asio::awaitable<ProbeResult> dm_health_check(platform::http::Client& client, std::string url,
                                                    std::chrono::milliseconds timeout);

// POST the TARN status request to `url`; healthy on status 200 with a body that reports
// InstanceStatus "Ok".
boost::asio::awaitable<ProbeResult> tarn_health_check(platform::http::Client& client,
                                                      std::string url,
                                                      std::chrono::milliseconds timeout);

// Probes every TARN URL and the DM URL concurrently and answers 200 while at least one
// back end is healthy, else 500. Failures are logged with the time the check took.
boost::asio::awaitable<std::uint16_t> readiness_check(platform::http::Client& client,
                                                      std::unordered_set<std::string> tarn_urls,
                                                      std::string dm_healthcheck_url,
                                                      std::chrono::milliseconds timeout);

// The process answers HTTP: always 200.
constexpr std::uint16_t liveness_check() { return 200; }

// A duration in the largest of s, ms, µs and ns in which it is at least 1, with the
// fraction's digits up to the last non-zero one: "951.204ms", "1.5s", "820µs", "0ns".
std::string format_elapsed(std::chrono::nanoseconds elapsed);

}  // namespace zu_drel_antifraud_gateway::backends
