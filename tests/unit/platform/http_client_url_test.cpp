/*
 * Checks the client's plain-HTTP URL handling. parse_http_url either splits a URL into text(),
 * host(), port(), authority() and target(), or returns nothing and leaves that URL to libcurl.
 * UrlCache hands out one shared parsed URL per exact spelling, or null where parsing fails.
 * resolve_location builds a redirect target from a parsed base, and bypasses_proxy matches a host
 * against a no-proxy list.
 */
#include <gtest/gtest.h>

#include "platform/http/client_url.hpp"

namespace platform::http {
namespace {

TEST(HttpClientUrl, SplitsPlainHttpUrls) {
  struct Case {
    std::string url;
    std::string text;
    std::string host;
    std::uint16_t port;
    std::string authority;
    std::string target;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/", "127.0.0.1", 8080, "127.0.0.1:8080", "/"},
      {"HTTP://dm/score?v=3#part", "http://dm/score?v=3", "dm", 80, "dm", "/score?v=3"},
      {"http://[::1]:9/x", "http://[::1]:9/x", "::1", 9, "[::1]:9", "/x"},
      {"http://tarn?q", "http://tarn/?q", "tarn", 80, "tarn", "/?q"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const auto url = parse_http_url(c.url);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->text(), c.text);
    EXPECT_EQ(url->host(), c.host);
    EXPECT_EQ(url->port(), c.port);
    EXPECT_EQ(url->authority(), c.authority);
    EXPECT_EQ(url->target(), c.target);
  }
}

TEST(HttpClientUrl, LeavesAnyOtherUrlToLibcurl) {
  // Refused in turn: another scheme, user info, an empty host, port 0, a port above 65535, a port
  // with a non-digit, an unclosed IPv6 bracket and a space in the path.
  for (const char* url :
       {"https://dm/", "ftp://dm/", "http://user@dm/", "http://:80/", "http://dm:0/",
        "http://dm:65536/", "http://dm:8x/", "http://[::1/", "http://dm/a b"}) {
    EXPECT_FALSE(parse_http_url(url).has_value()) << url;
  }
}

TEST(HttpClientUrl, CacheParsesEachUrlOnceAndSharesIt) {
  UrlCache cache;
  const auto first = cache.parse("http://dm:1/score");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->text(), "http://dm:1/score");
  // The same string gives back the very same pointer, not an equal copy.
  EXPECT_EQ(cache.parse("http://dm:1/score"), first);
  // Another spelling of the same URL is another entry, parsed as written.
  const auto upper = cache.parse("HTTP://dm:1/score#top");
  ASSERT_NE(upper, nullptr);
  EXPECT_EQ(upper->text(), "http://dm:1/score");
  EXPECT_EQ(cache.parse("https://dm:1/score"), nullptr);

  // URLs beyond what it holds push the oldest out; each still reads right.
  for (int round = 0; round < 2; ++round) {
    for (int port = 2; port < 20; ++port) {
      const std::string url = "http://tarn:" + std::to_string(port) + "/check";
      const auto parsed = cache.parse(url);
      ASSERT_NE(parsed, nullptr) << url;
      EXPECT_EQ(parsed->text(), url);
      EXPECT_EQ(parsed->port(), port);
    }
  }
  // After the rounds this may be a new parse, so only its text is checked and not its identity
  // with first.
  const auto again = cache.parse("http://dm:1/score");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->text(), "http://dm:1/score");
  EXPECT_EQ(first->text(), "http://dm:1/score");  // still whole for an exchange that holds it
}

TEST(HttpClientUrl, ResolvesRedirectLocationsAgainstTheAnsweringUrl) {
  const HttpUrl base = parse_http_url("http://dm:1/a/b?q").value();
  // A full URL is kept, and a scheme-relative one takes the base's scheme. A path replaces both
  // path and query, a relative name replaces the last segment b, and a bare query keeps the path.
  // The fragment is dropped, and an empty location yields the base itself.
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

TEST(HttpClientUrl, NoProxyListNamesHostsAndTheirDomains) {
  struct Case {
    std::string no_proxy;
    std::string host;
    bool bypasses;
  };
  // A leading dot on an entry changes nothing, and names match without regard to case. A domain
  // entry matches only at a label boundary, so bank.local covers dm.bank.local but not
  // dm.otherbank.local, and addresses match only whole.
  const Case cases[] = {
      {"", "dm", false},
      {"*", "dm.bank.local", true},
      {"dm", "DM", true},
      {"tarn, dm", "dm", true},
      {"bank.local", "dm.bank.local", true},
      {".bank.local", "dm.bank.local", true},
      {".bank.local", "bank.local", true},
      {"bank.local", "dm.otherbank.local", false},
      {"dm.bank.local", "bank.local", false},
      {"127.0.0.1", "127.0.0.1", true},
      {"0.0.1", "127.0.0.1", false},
      {"10.0.0.0/8", "10.1.2.3", false},  // left to libcurl
      {"::1", "::1", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bypasses_proxy(c.no_proxy, c.host), c.bypasses) << c.no_proxy << " " << c.host;
  }
}

}  // namespace
}  // namespace platform::http
