#pragma once
// One HTTP exchange as handlers see it, whatever the protocol that carried it (HTTP/1.x now,
// HTTP/2 on the TLS listener): the request, the response a handler returns, and the observers
// that learn how the exchange ended.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::http {

// A request header field as received; views into the session's buffers.
struct Field {
  std::string_view name;
  std::string_view value;
};

// A response header field.
struct Header {
  std::string name;
  std::string value;
};

// How an exchange ended.
struct Outcome {
  // The status of the response as written; 0 when the handler was cancelled before it answered.
  unsigned status;
  // The whole response was written. False when the client went away or the write failed.
  bool sent;
  // From the call of the outermost handler to the end of the write (or to the drop).
  std::chrono::steady_clock::duration elapsed;
};

class Request;

// Learns how an exchange ended, once: after its response was written completely, or when the
// response (or the handler) was dropped because the client went away. Runs on the worker.
using CompletionObserver = std::move_only_function<void(const Request&, const Outcome&)>;

// The views stay valid until the exchange has ended (after the completion observers ran); a
// handler copies what it keeps longer.
class Request {
 public:
  std::string_view method;  // as sent: "GET", "POST", ...
  std::string_view target;  // as sent, with the query: "/api/v1/message?x=1"
  std::string_view path;    // the target's path: "/api/v1/message"
  unsigned version = 11;    // 10: HTTP/1.0, 11: HTTP/1.1, 20: HTTP/2
  std::vector<Field> headers;
  std::string body;  // complete, within the server's body limit, unless body_error says why not
  // Set when the body could not be read whole after the head: the client stopped sending
  // ("partial message"), went away or was too slow. `body` then holds what arrived, and nothing
  // more is read of the request after the answer (HTTP/1.x closes the connection, HTTP/2 resets
  // the stream). Handlers that read the body check this first.
  std::optional<std::string> body_error;
  std::string_view peer;  // the client's IP address: "127.0.0.1", "::1"

  // The first value of the header `name`, compared without regard to case.
  std::optional<std::string_view> header(std::string_view name) const;

  // Adds an observer of this exchange's end. Middleware registers one after the inner handler
  // answered, capturing what it saw of the response then.
  void on_complete(CompletionObserver observer) { observers_.push_back(std::move(observer)); }

  // For sessions: tells every observer how the exchange ended, in the order they were added,
  // and forgets them. Observers still registered when a Request is destroyed are not called.
  void complete(const Outcome& outcome);

 private:
  std::vector<CompletionObserver> observers_;
};

struct Response {
  unsigned status = 200;
  // The session writes "content-length", "date" and "connection" itself; handlers' own
  // values of these are not written.
  std::vector<Header> headers{};
  std::string body{};
  bool close = false;  // close the connection after this response
};

// ASCII case-insensitive equality, as header names compare.
bool equals_ignoring_case(std::string_view a, std::string_view b);

// `text` without the spaces and tabs at its ends (HTTP's optional white space, RFC 9110 5.6.3).
std::string_view trim_optional_white_space(std::string_view text);

// The path of a request target: "/a/b" of "/a/b?x=1" and of "http://host:80/a/b?x=1".
std::string_view path_of_target(std::string_view target);

}  // namespace platform::http
