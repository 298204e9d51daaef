/*
 * Turns what the gateway emits into values tests compare: log lines into ordered member lists, a
 * Prometheus scrape into one number, keep-alive exchanges into statuses, and TARN text into maps.
 * Both connection helpers read answers through read_answer with a buffer the caller owns. Bytes
 * that arrive beyond one answer therefore stay there for the next read on the same connection.
 */
#include "observation.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <regex>

#include "platform/json/read.hpp"
#include "platform/json/writer.hpp"

namespace test_support {
namespace {

using platform::json::Value;

// One answer read from `fd`, body by Content-Length (or to the end of the connection).
std::optional<HttpAnswer> read_answer(int fd, std::string& buffer) {
  // Waits at most 10 s for data; a timeout, a poll or recv error and a peer close all give false.
  const auto receive = [&] {
    pollfd waiting{fd, POLLIN, 0};
    if (poll(&waiting, 1, 10000) <= 0) return false;
    char chunk[4096];
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  };
  std::size_t head_end;
  while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (!receive()) return std::nullopt;
  }
  HttpAnswer answer;
  answer.head = buffer.substr(0, head_end);
  // The status comes from fixed columns of the status line: "HTTP/1.1 200 OK" gives "200", and
  // stoi throws when those columns are not digits.
  answer.status = std::stoi(answer.head.substr(9, 3));
  std::smatch length;
  const bool sized = std::regex_search(
      answer.head, length, std::regex("\r\ncontent-length: *(\\d+)", std::regex::icase));
  // Without a Content-Length, body_end is npos, so the loop reads until receive fails (a close or
  // 10 s of silence) and the body is everything after the head.
  const std::size_t body_end = sized ? head_end + 4 + std::stoul(length[1]) : std::string::npos;
  while (buffer.size() < body_end && receive()) {
  }
  answer.body = buffer.substr(head_end + 4, body_end - head_end - 4);
  // Only this answer's bytes are removed; e.g. the start of a following answer stays in the
  // buffer.
  buffer.erase(0, std::min(body_end, buffer.size()));
  return answer;
}

// False when the connection failed before all of `bytes` went out.
bool send_all(int fd, std::string_view bytes) {
  for (std::size_t sent = 0; sent < bytes.size();) {
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// There is no connection header, so under HTTP/1.1 the request asks for a persistent connection.
std::string post_request(std::string_view path, std::string_view body) {
  return "POST " + std::string(path) +
         " HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-length: " + std::to_string(body.size()) +
         "\r\n\r\n" + std::string(body);
}

}  // namespace

// Each top-level key and value is cut out by hand and decoded on its own by read_document. A
// nested object or array is cut at its first inner comma or brace, so it fails to decode and
// rejects the line. A space before a key or a colon also rejects it.
std::optional<LogRecord> parse_record(std::string_view line) {
  // The end of the JSON value starting at `from` (a string, or a scalar up to "," or "}").
  const auto value_end = [&](std::size_t from) -> std::size_t {
    if (from >= line.size()) return std::string_view::npos;
    if (line[from] != '"') return line.find_first_of(",}", from);
    // A backslash skips the next character, so an escaped quote does not end the string.
    for (std::size_t i = from + 1; i < line.size(); ++i) {
      if (line[i] == '\\') {
        ++i;
      } else if (line[i] == '"') {
        return i + 1;
      }
    }
    return std::string_view::npos;
  };
  if (!line.starts_with('{')) return std::nullopt;
  LogRecord record;
  std::size_t at = 1;
  // Trace of {"a":1,"b":"x"}: key `"a"` ends at the colon (index 4), value `1` ends at the comma
  // (6), at becomes 7; key `"b"` ends at 10, value `"x"` ends at the closing brace (14), and the
  // loop stops there. "{}" gives an empty record.
  while (at < line.size() && line[at] != '}') {
    const std::size_t key_end = line[at] == '"' ? value_end(at) : std::string_view::npos;
    if (key_end == std::string_view::npos || key_end >= line.size() || line[key_end] != ':') {
      return std::nullopt;
    }
    const std::size_t end = value_end(key_end + 1);
    if (end == std::string_view::npos || end >= line.size()) return std::nullopt;
    auto key = platform::json::read_document<Value>(line.substr(at, key_end - at));
    auto value = platform::json::read_document<Value>(line.substr(key_end + 1, end - key_end - 1));
    if (!key || !value || !key->is<std::string>()) return std::nullopt;
    record.emplace_back(*key->get_if<std::string>(), std::move(*value));
    at = line[end] == ',' ? end + 1 : end;
  }
  return record;
}

// The first value of `key`, or null.
Value member(const LogRecord& record, std::string_view key) {
  // The projection compares each member's key with `key`, so with repeated keys the first one
  // wins.
  const auto found = std::ranges::find(record, key, &LogRecord::value_type::first);
  return found == record.end() ? Value() : found->second;
}

std::string text(const LogRecord& record, std::string_view key) {
  const Value value = member(record, key);
  const auto* s = value.get_if<std::string>();
  return s ? *s : "";
}

// The record's members as JSON texts, in order.
std::vector<std::pair<std::string, std::string>> as_texts(const LogRecord& record) {
  std::vector<std::pair<std::string, std::string>> members;
  for (const auto& [key, value] : record) {
    members.emplace_back(key, platform::json::to_string(value));
  }
  return members;
}

double series_value(const std::string& scrape, std::string_view name, const Labels& labels) {
  std::size_t start = 0;
  while (start < scrape.size()) {
    std::size_t end = scrape.find('\n', start);
    if (end == std::string::npos) end = scrape.size();
    const std::string line = scrape.substr(start, end - start);
    start = end + 1;
    if (line.empty() || line.starts_with('#')) continue;
    const std::size_t name_end = line.find_first_of("{ ");
    // The whole name is compared, so `x_total_sum` never matches the name `x_total`.
    if (line.substr(0, name_end) != name) continue;
    Labels found;
    std::size_t at = name_end;
    if (line[at] == '{') {
      ++at;
      while (line[at] != '}') {
        const std::size_t equals = line.find('=', at);
        const std::string label = line.substr(at, equals - at);
        std::string value;
        // A backslash makes the next character literal, so \" yields a quote but \n yields the
        // letter n.
        for (at = equals + 2; line[at] != '"'; ++at) {
          if (line[at] == '\\') ++at;
          value += line[at];
        }
        found[label] = value;
        // At the closing quote, a following comma means another label two characters on; otherwise
        // the next character is the closing brace.
        at += line[at + 1] == ',' ? 2 : 1;
      }
    }
    // Labels must match exactly: a series with one extra label is skipped. For `up{job="g"} 1`
    // with {job: g}, the result is 1. A missing series and a series at 0 both give 0.
    if (found == labels) return std::stod(line.substr(line.rfind(' ') + 1));
  }
  return 0;
}

KeptAnswer post_keeping_connection(std::uint16_t port, std::string_view path,
                                   std::string_view body) {
  KeptAnswer result;
  const int fd = test_support::connect_to(port);
  if (fd < 0) return result;
  send_all(fd, post_request(path, body));
  std::string buffer;
  if (auto answer = read_answer(fd, buffer)) result.answer = std::move(*answer);
  // The liveness request is sent even when the first answer failed; kept_open is true only for a
  // 200.
  send_all(fd, "GET /live HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n");
  const auto second = read_answer(fd, buffer);
  result.kept_open = second && second->status == 200;
  close(fd);
  return result;
}

std::map<int, std::size_t> post_each_keeping_connection(
    std::uint16_t port, std::string_view path, std::size_t count,
    const std::function<std::string(std::size_t)>& body) {
  std::map<int, std::size_t> statuses;
  const int fd = test_support::connect_to(port);
  std::string buffer;
  std::size_t i = 0;
  for (; fd >= 0 && i < count; ++i) {
    if (!send_all(fd, post_request(path, body(i)))) break;
    const auto answer = read_answer(fd, buffer);
    if (!answer) break;
    ++statuses[answer->status];
  }
  // Example: for count 5, if the connection closes after the third answer the loop breaks at i =
  // 3, giving {200: 3, 0: 2}. A failed connect counts all five under 0.
  if (i < count) statuses[0] += count - i;
  if (fd >= 0) close(fd);
  return statuses;
}

// The value of the Content-Type header of an answer's head; "" when it has none.
std::string content_type(const std::string& head) {
  std::smatch match;
  // Requiring "\r\n" before the name means the status line at the start of the head is never
  // matched.
  if (!std::regex_search(head, match,
                         std::regex("\r\ncontent-type: *([^\r]*)", std::regex::icase))) {
    return "";
  }
  return match[1];
}

std::optional<TarnDocument> read_tarn(const std::string& text) {
  std::smatch root;
  // regex_match must cover the whole text, so surrounding whitespace, a declaration, or a line
  // break (which `.` does not match) rejects the document.
  if (!std::regex_match(text, root, std::regex(R"(<TARN((?: [^ =]+="[^"]*")*)>(.*)</TARN>)"))) {
    return std::nullopt;
  }
  TarnDocument document;
  const std::string attributes = root[1], fields = root[2];
  const std::regex attribute(R"x( ([^ =]+)="([^"]*)")x"), field(R"(<([^>]+)>([^<]*)</\1>)");
  for (std::sregex_iterator it(attributes.begin(), attributes.end(), attribute), end; it != end;
       ++it) {
    document.attributes[(*it)[1]] = (*it)[2];
  }
  // The search finds fields anywhere in the body. A field containing markup is skipped, but
  // elements inside it are still found, and for a repeated name the last value wins.
  for (std::sregex_iterator it(fields.begin(), fields.end(), field), end; it != end; ++it) {
    document.fields[(*it)[1]] = (*it)[2];
  }
  return document;
}

}  // namespace test_support
