/*
 * Holds the orchestrator probes. Each back-end probe sends one request through the shared client
 * and reduces the answer to success or an error text. readiness_check spawns every probe as a
 * deferred operation, awaits them as one parallel group and folds their results into an HTTP
 * status. format_elapsed renders how long the check took for the log records.
 */
#include "backends/health_check.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "backends/client.hpp"
#include "drel/tarn/status.hpp"
#include "platform/log/log.hpp"

namespace zu_drel_antifraud_gateway::backends {
namespace {

namespace asio = boost::asio;
namespace http = platform::http;

constexpr std::string_view TARGET = "zu_drel_antifraud_gateway::health_check";
constexpr std::string_view TARN_STATUS_REQUEST =
    R"(<TARN Version="1" Message="StatusRequest"></TARN>)";
// "Http 503 Service Unavailable {body} from {url}".
std::string status_error(const backends::NaiveResponse& response) {
  return "Http " + http::status_text(response.status) + " " + response.text + " from " +
         response.url;
}

}  // namespace

asio::awaitable<ProbeResult> dm_health_check(http::Client& client, std::string url,
                                             std::chrono::milliseconds timeout) {
  auto response = backends::read_naive_response(
      co_await client.send(http::ClientRequest("GET", std::move(url), timeout)));
  if (!response) co_return std::unexpected(std::move(response.error().text));
  // Only exactly 200 counts: 204 or any other 2xx is reported through status_error, unlike the 2xx
  // range that the DM and TARN transaction clients accept.
  if (response->status != 200) co_return std::unexpected(status_error(*response));
  co_return ProbeResult();
}

asio::awaitable<ProbeResult> tarn_health_check(http::Client& client, std::string url,
                                               std::chrono::milliseconds timeout) {
  http::ClientRequest probe("POST", std::move(url), timeout);
  probe.headers.emplace_back("content-type", "text/xml");
  probe.body = TARN_STATUS_REQUEST;
  auto response = backends::read_naive_response(co_await client.send(std::move(probe)));
  if (!response) co_return std::unexpected(std::move(response.error().text));
  if (response->status != 200) co_return std::unexpected(status_error(*response));
  if (!drel::tarn::status_ok(response->text)) {
    co_return std::unexpected("Unexpected TARN status check response text from " + response->url);
  }
  co_return ProbeResult();
}

asio::awaitable<std::uint16_t> readiness_check(http::Client& client,
                                               std::unordered_set<std::string> tarn_urls,
                                               std::string dm_healthcheck_url,
                                               std::chrono::milliseconds timeout) {
  const auto start = std::chrono::steady_clock::now();
  const auto executor = co_await asio::this_coro::executor;
  using Probe =
      decltype(asio::co_spawn(executor, dm_health_check(client, "", timeout), asio::deferred));
  std::vector<Probe> probes;
  // The set has already removed duplicate URLs, so each TARN service is probed once. With no TARN
  // URL, the group holds only the DM probe.
  for (const std::string& url : tarn_urls) {
    probes.push_back(
        asio::co_spawn(executor, tarn_health_check(client, url, timeout), asio::deferred));
  }
  probes.push_back(asio::co_spawn(
      executor, dm_health_check(client, std::move(dm_healthcheck_url), timeout), asio::deferred));

  // wait_for_all keeps waiting after a failure, so every back end's error reaches the log text.
  const auto [finishing_order, exceptions, results] =
      co_await asio::experimental::make_parallel_group(std::move(probes))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);

  bool any_healthy = false;
  std::string errors;
  // Errors are joined in the order the probes completed, not the order they were spawned, for
  // example "dm error;tarn error".
  for (const std::size_t i : finishing_order) {
    // A probe throws only when it is cancelled, and then so are we.
    if (exceptions[i]) std::rethrow_exception(exceptions[i]);
    if (results[i]) {
      any_healthy = true;
    } else {
      errors += (errors.empty() ? "" : ";") + results[i].error();
    }
  }
  // Each result is either success or an error text, so an empty error list means every probe
  // succeeded.
  if (errors.empty()) co_return 200;

  const std::string elapsed = format_elapsed(std::chrono::steady_clock::now() - start);
  if (any_healthy) {
    platform::log::warn(TARGET, "Health check: " + elapsed + ". Some services error: " + errors,
                        {{"scope", "health-check"}});
    co_return 200;
  }
  platform::log::error(TARGET, "Health check: " + elapsed + ". All services error: " + errors,
                       {{"scope", "health-check"}});
  co_return 500;
}

std::string format_elapsed(std::chrono::nanoseconds elapsed) {
  struct Unit {
    std::int64_t nanoseconds;
    std::string_view name;
    std::size_t fraction_digits;
  };
  // Units run from largest to smallest, and fraction_digits is the width of the remainder. For
  // example, 1'500'000'000 ns is 1 s with rest 500000000, which is trimmed to "5", giving "1.5s".
  static constexpr Unit UNITS[] = {{1'000'000'000, "s", 9}, {1'000'000, "ms", 6}, {1'000, "µs", 3}};
  // A negative duration is clamped to zero and prints as "0ns".
  const std::int64_t ns = std::max<std::int64_t>(elapsed.count(), 0);
  for (const Unit& unit : UNITS) {
    if (ns < unit.nanoseconds) continue;
    std::string text = std::to_string(ns / unit.nanoseconds);
    if (const std::int64_t rest = ns % unit.nanoseconds; rest != 0) {
      std::string digits = std::to_string(rest);
      // Padding restores the leading zeros. For 1'050'000 ns, the unit is ms with rest 50000; it
      // is padded to "050000" and trimmed to "05", giving "1.05ms".
      digits.insert(0, unit.fraction_digits - digits.size(), '0');
      digits.erase(digits.find_last_not_of('0') + 1);
      text += "." + digits;
    }
    return text + std::string(unit.name);
  }
  // Reached for anything under one microsecond, zero included.
  return std::to_string(ns) + "ns";
}

}  // namespace zu_drel_antifraud_gateway::backends
