#pragma once
// What answers requests: a handler is a coroutine on the event loop of the worker that
// accepted the connection; middleware is a function that wraps a handler into another one.
//
//   Handler app = access_log(std::move(router).handler());
//
// A handler answers with a Response. If the client goes away first, the handler is cancelled:
// the operation it awaits completes with boost::asio::error::operation_aborted (thrown by
// use_awaitable), the coroutine unwinds from that await point, and nothing is written. An
// exception that escapes a handler for any other reason is answered 500 and logged.
//
// Only <boost/asio/awaitable.hpp> comes with this header: no Beast, no sockets, no
// io_context, so that modules defining handlers stay cheap to compile.

#include <boost/asio/awaitable.hpp>
#include <functional>

#include "platform/http/message.hpp"

namespace platform::http {

using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;

}  // namespace platform::http
