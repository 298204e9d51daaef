#pragma once
// The plain http:// URLs that the client reaches over its own connections, and the targets
// of the redirects it follows.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform::http {

// A URL split for sending a request over HTTP/1.1. Its text is the URL as an answer reports
// it: the scheme in lower case, no fragment, "/" for an empty path.
class HttpUrl {
 public:
  const std::string& text() const { return text_; }
  // "host:port" as written ("host" when no port is written), which names the origin's pool.
  std::string_view authority() const { return view(AUTHORITY_BEGIN, target_begin_); }
  // The host to connect to, without the brackets of an IPv6 address.
  std::string_view host() const;
  std::uint16_t port() const { return port_; }
  // The request target: path and query.
  std::string_view target() const { return view(target_begin_, text_.size()); }

 private:
  friend std::optional<HttpUrl> parse_http_url(std::string_view url);
  static constexpr std::size_t AUTHORITY_BEGIN = 7;  // after "http://"
  std::string_view view(std::size_t begin, std::size_t end) const {
    return std::string_view(text_).substr(begin, end - begin);
  }

  std::string text_;
  std::size_t target_begin_ = 0;
  std::uint16_t port_ = 80;
};

// The URL when it is an http:// one with a host, no user information and a target of
// printable ASCII characters; nullopt for any other, which libcurl is left to reach or to
// refuse.
std::optional<HttpUrl> parse_http_url(std::string_view url);

// The URLs a worker sent to lately, parsed once and shared by the exchanges to them: a worker
// sends to the same few back ends again and again, and a parsed URL costs an allocation.
class UrlCache {
 public:
  // `url` as parse_http_url reads it; null when that refuses it. A URL not held replaces the
  // one held longest.
  std::shared_ptr<const HttpUrl> parse(std::string_view url);

 private:
  static constexpr std::size_t SIZE = 8;
  struct Entry {
    std::string text;  // as the caller wrote it
    std::shared_ptr<const HttpUrl> url;
  };
  std::array<Entry, SIZE> entries_;
  std::size_t oldest_ = 0;
};

// The absolute URL that a Location header names, relative to the URL that answered with it
// (a reference as RFC 3986 section 5.2 reads it; dot segments are kept as they are).
std::string resolve_location(const HttpUrl& base, std::string_view location);

// Whether NO_PROXY's list surely names `host` for direct connections: "*", the host itself or a
// domain it is in (case aside, a leading dot or none). A list that names it in another way
// (an address range) is left to libcurl, which reads it whole.
bool bypasses_proxy(std::string_view no_proxy, std::string_view host);

}  // namespace platform::http
