#pragma once
// The native client's connections and the keep-alive pools that hold them between exchanges,
// one pool per origin.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace platform::http {

struct Exchange;

// A connection to one origin, kept in the pool between exchanges with its buffers. The
// completion handlers of its operations share it, so that it outlives an exchange that dropped
// it while an operation was pending.
struct Connection {
  explicit Connection(boost::asio::io_context& io) : socket(io) {}

  boost::asio::ip::tcp::socket socket;
  std::optional<boost::asio::ip::tcp::resolver> resolver;  // while a host name is looked up
  boost::beast::flat_buffer buffer;                        // received, not yet parsed
  std::string head;                                        // of the request being sent
  // The exchange that the pending operation serves; null while pooled and once dropped, when
  // a late completion must not touch anything else.
  Exchange* user = nullptr;
  std::chrono::steady_clock::time_point idle_since;
};

// The idle connections of a worker by origin ("host:port" as the URL writes it).
class ConnectionPool {
 public:
  // A connection idle this long is no longer used: servers close theirs after a while.
  static constexpr auto IDLE_LIMIT = std::chrono::seconds(90);

  // Keeps a connection whose exchange has ended cleanly, idle from now.
  void keep(std::string_view authority, std::shared_ptr<Connection> connection);

  // The connection that has been idle the shortest time, unless it has been idle too long
  // (and all the others with it).
  std::shared_ptr<Connection> take(std::string_view authority);

  // Closes the connections idle too long, so that an origin no longer asked keeps none for long.
  void drop_stale(std::chrono::steady_clock::time_point now);

 private:
  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>{}(text);
    }
  };
  using Pool = std::vector<std::shared_ptr<Connection>>;

  std::unordered_map<std::string, Pool, StringHash, std::equal_to<>> idle_;
};

}  // namespace platform::http
