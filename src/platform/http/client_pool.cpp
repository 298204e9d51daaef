/*
 * Holds each origin's idle connections newest last, so take hands out the most recently kept one,
 * and drop_stale sweeps every origin by the same age limit.
 */
#include "platform/http/client_pool.hpp"

namespace platform::http {

void ConnectionPool::keep(std::string_view authority, std::shared_ptr<Connection> connection) {
  // A null user marks the connection as pooled, so a late completion of its operation touches no
  // exchange.
  connection->user = nullptr;
  connection->idle_since = std::chrono::steady_clock::now();
  auto pool = idle_.find(authority);
  if (pool == idle_.end()) pool = idle_.emplace(std::string(authority), Pool{}).first;
  pool->second.push_back(std::move(connection));
}

std::shared_ptr<Connection> ConnectionPool::take(std::string_view authority) {
  const auto pool = idle_.find(authority);
  if (pool == idle_.end() || pool->second.empty()) return nullptr;
  std::shared_ptr<Connection> connection = std::move(pool->second.back());
  pool->second.pop_back();
  // The connections below the back went idle earlier, so a stale back means the whole pool is
  // stale, and the pool is emptied.
  if (std::chrono::steady_clock::now() - connection->idle_since < IDLE_LIMIT) return connection;
  pool->second.clear();
  return nullptr;
}

void ConnectionPool::drop_stale(std::chrono::steady_clock::time_point now) {
  for (auto& [authority, pool] : idle_) {
    std::erase_if(
        pool, [&](const auto& connection) { return now - connection->idle_since >= IDLE_LIMIT; });
  }
}

}  // namespace platform::http
