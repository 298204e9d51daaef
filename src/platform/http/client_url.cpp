#include "platform/http/client_url.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "platform/http/message.hpp"

namespace platform::http {
namespace {

// A scheme is a letter followed by letters, digits, "+", "-" or "." up to a colon.
bool has_scheme(std::string_view reference) {
  const auto colon = reference.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  if (std::isalpha(static_cast<unsigned char>(reference[0])) == 0) return false;
  return std::ranges::all_of(reference.substr(0, colon), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
  });
}

}  // namespace

std::string_view HttpUrl::host() const {
  std::string_view host = authority();
  if (host.starts_with('[')) return host.substr(1, host.find(']') - 1);
  return host.substr(0, host.find(':'));
}

std::optional<HttpUrl> parse_http_url(std::string_view url) {
  if (!equals_ignoring_case(url.substr(0, 7), "http://")) return std::nullopt;
  url.remove_prefix(7);
  url = url.substr(0, url.find('#'));
  // This is checked after the fragment is cut: spaces, control bytes and bytes from 0x7f up refuse
  // the URL.
  const bool printable = std::ranges::all_of(url, [](char c) { return c > ' ' && c < 0x7f; });
  if (!printable) return std::nullopt;
  const auto authority_end = std::min(url.find_first_of("/?"), url.size());
  const std::string_view authority = url.substr(0, authority_end);
  // User information, as in "user@host", is refused.
  if (authority.find('@') != std::string_view::npos) return std::nullopt;

  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    const std::string_view rest = authority.substr(close + 1);
    // After "]" only ":port" or nothing may follow, so "[::1]x" is refused.
    if (!rest.empty() && !rest.starts_with(':')) return std::nullopt;
    if (!rest.empty()) port = rest.substr(1);
  } else if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty() || host == "[]") return std::nullopt;

  HttpUrl parsed;
  // An empty port, as in "host:", keeps 80.
  if (!port.empty()) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The digits must fill the port whole and give 1 to 65535: "80x", "0" and "70000" are refused.
    if (error != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
      return std::nullopt;
    }
    parsed.port_ = static_cast<std::uint16_t>(value);
  }
  std::string_view target = url.substr(authority_end);
  // The one extra byte is for a "/" inserted before an empty or query-only target.
  parsed.text_.reserve(7 + url.size() + 1);
  parsed.text_.append("http://").append(authority);
  parsed.target_begin_ = parsed.text_.size();
  if (!target.starts_with('/')) parsed.text_ += '/';
  parsed.text_.append(target);
  return parsed;
}

std::shared_ptr<const HttpUrl> UrlCache::parse(std::string_view url) {
  for (const Entry& entry : entries_) {
    if (entry.url && entry.text == url) return entry.url;
  }
  auto parsed = parse_http_url(url);
  // Refused URLs are not cached and are parsed again on each call.
  if (!parsed) return nullptr;
  // Slots are replaced in the order they were filled, whether used since or not: the ninth
  // distinct URL replaces the first.
  Entry& entry = entries_[oldest_];
  oldest_ = (oldest_ + 1) % SIZE;
  entry.text.assign(url);
  entry.url = std::make_shared<const HttpUrl>(std::move(*parsed));
  return entry.url;
}

std::string resolve_location(const HttpUrl& base, std::string_view location) {
  location = location.substr(0, location.find('#'));
  // An absolute reference is returned as written, another scheme included.
  if (has_scheme(location)) return std::string(location);
  // A network-path reference takes the base's scheme, which is always http.
  if (location.starts_with("//")) return "http:" + std::string(location);
  const std::string_view origin =
      std::string_view(base.text()).substr(0, base.text().size() - base.target().size());
  if (location.starts_with('/')) return std::string(origin) + std::string(location);
  const std::string_view path = base.target().substr(0, base.target().find('?'));
  if (location.empty()) return base.text();
  if (location.starts_with('?'))
    return std::string(origin) + std::string(path) + std::string(location);
  return std::string(origin) + std::string(path.substr(0, path.rfind('/') + 1)) +
         std::string(location);
}

bool bypasses_proxy(std::string_view no_proxy, std::string_view host) {
  // A host with a colon (IPv6) or with only digits and dots is taken as an address.
  const bool address =
      host.find(':') != std::string_view::npos || std::ranges::all_of(host, [](char c) {
        return c == '.' || std::isdigit(static_cast<unsigned char>(c)) != 0;
      });
  while (!no_proxy.empty()) {
    const auto comma = std::min(no_proxy.find(','), no_proxy.size());
    std::string_view name = trim_optional_white_space(no_proxy.substr(0, comma));
    no_proxy.remove_prefix(std::min(comma + 1, no_proxy.size()));
    if (name == "*") return true;
    if (name.starts_with('.')) name.remove_prefix(1);
    // Empty elements, as in "a,,b" or a lone ".", are skipped.
    if (name.empty()) continue;
    if (equals_ignoring_case(host, name)) return true;
    // Addresses match whole; names match by their domain too.
    if (!address && host.size() > name.size() && host[host.size() - name.size() - 1] == '.' &&
        equals_ignoring_case(host.substr(host.size() - name.size()), name)) {
      return true;
    }
  }
  return false;
}

}  // namespace platform::http
