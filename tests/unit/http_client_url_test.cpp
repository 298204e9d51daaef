/*
 * Tests parse_http_url, which accepts only plain http URLs and splits them into text, host, port,
 * authority and target. Also tests resolve_location, which resolves a redirect's Location against
 * the URL that answered.
 */
#include <gtest/gtest.h>

#include "platform/http/client_url.hpp"

namespace platform::http {
namespace {

TEST(HttpClientUrl, SplitsPlainHttpUrlsAndLeavesTheRestToLibcurl) {
  struct Case {
    std::string url;
    std::string text;  // empty: refused
    std::string host;
    std::uint16_t port;
    std::string authority;
    std::string target;
  };
  // Accepted cases show that the scheme is lowercased, the fragment dropped and an empty path
  // becomes "/". Port 80 is left out of the authority, and an IPv6 host keeps its brackets in the
  // authority but not in host. URLs with another scheme, user info, an empty host, port 0, a port
  // above 65535 or not all digits, an unclosed bracket, or a space are refused.
  const Case cases[] = {
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/", "127.0.0.1", 8080, "127.0.0.1:8080", "/"},
      {"HTTP://dm/score?v=3#part", "http://dm/score?v=3", "dm", 80, "dm", "/score?v=3"},
      {"http://[::1]:9/x", "http://[::1]:9/x", "::1", 9, "[::1]:9", "/x"},
      {"http://tarn?q", "http://tarn/?q", "tarn", 80, "tarn", "/?q"},
      {"https://dm/", ""},
      {"ftp://dm/", ""},
      {"http://user@dm/", ""},
      {"http://:80/", ""},
      {"http://dm:0/", ""},
      {"http://dm:65536/", ""},
      {"http://dm:8x/", ""},
      {"http://[::1/", ""},
      {"http://dm/a b", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const auto url = parse_http_url(c.url);
    if (c.text.empty()) {
      EXPECT_FALSE(url.has_value());
      continue;
    }
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->text(), c.text);
    EXPECT_EQ(url->host(), c.host);
    EXPECT_EQ(url->port(), c.port);
    EXPECT_EQ(url->authority(), c.authority);
    EXPECT_EQ(url->target(), c.target);
  }
}

TEST(HttpClientUrl, ResolvesRedirectLocationsAgainstTheAnsweringUrl) {
  const HttpUrl base = parse_http_url("http://dm:1/a/b?q").value();
  // An absolute Location is kept as given, and a scheme-relative one takes the base's scheme. A
  // relative path replaces the last segment "b", a query alone keeps the path, a fragment is
  // dropped, and an empty Location gives back the base.
  const std::pair<std::string, std::string> cases[] = {
      {"https://tarn/y", "https://tarn/y"},
      {"//tarn/p", "http://tarn/p"},
      {"/p?v=1", "http://dm:1/p?v=1"},
      {"c", "http://dm:1/a/c"},
      {"?z", "http://dm:1/a/b?z"},
      {"c#part", "http://dm:1/a/c"},
      {"", "http://dm:1/a/b?q"},
  };
  for (const auto& [location, expected] : cases) {
    EXPECT_EQ(resolve_location(base, location), expected) << location;
  }
}

}  // namespace
}  // namespace platform::http
