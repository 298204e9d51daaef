#pragma once
// The access log: one Info record per response, written once the response has been sent,
// through the bridge for library messages under ACCESS_LOG_TARGET. The message is
//
//   <client> "<request line>" <status> <body bytes> "<Referer>" "<User-Agent>" <seconds>
//
// for example 10.0.0.7 "GET /live HTTP/1.1" 200 0 "-" "curl/7.88.1" 0.000183. The client is
// the first "for" of a "Forwarded" header, else the first address of "X-Forwarded-For", else
// the peer's IP address; a missing header prints "-"; the time runs from the call of the
// outermost handler to the end of the write, in seconds with six decimals. Status and size
// are those of the response this layer saw, before any outer middleware replaced it.

#include <string_view>

#include "platform/http/handler.hpp"

namespace platform::http {

inline constexpr std::string_view ACCESS_LOG_TARGET = "platform::http::access_log";

Handler access_log(Handler next);

}  // namespace platform::http
