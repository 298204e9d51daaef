#pragma once
// What integration tests see of the gateway: its log lines as records, series of its scrape,
// answers on a connection the client keeps, and the TARN documents it answers with.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http.hpp"
#include "platform/json/value.hpp"

namespace test_support {

// A log line as its members in order (a key may repeat), values decoded.
using LogRecord = std::vector<std::pair<std::string, platform::json::Value>>;

// None when `line` is not a flat JSON object.
std::optional<LogRecord> parse_record(std::string_view line);

// The first value of `key`, or null.
platform::json::Value member(const LogRecord& record, std::string_view key);
// The first value of `key` when it is a string, else "".
std::string text(const LogRecord& record, std::string_view key);
// The record's members as JSON texts, in order.
std::vector<std::pair<std::string, std::string>> as_texts(const LogRecord& record);

using Labels = std::map<std::string, std::string>;

// The value of the series `name` with exactly `labels` in a Prometheus text exposition; 0 when
// the scrape does not hold it.
double series_value(const std::string& scrape, std::string_view name, const Labels& labels);

struct KeptAnswer {
  HttpAnswer answer;
  bool kept_open = false;  // a second request on the connection was answered
};

// POSTs `body` to `path` on a connection the client means to keep, then asks for the liveness
// path on the same connection to learn whether the gateway kept it.
KeptAnswer post_keeping_connection(std::uint16_t port, std::string_view path,
                                   std::string_view body);

// POSTs `body(i)` to `path` for each i below `count`, one after the other on one connection
// the client keeps; how many answers came with each status, 0 counting the requests left
// unanswered once the connection failed.
std::map<int, std::size_t> post_each_keeping_connection(
    std::uint16_t port, std::string_view path, std::size_t count,
    const std::function<std::string(std::size_t)>& body);

// The value of the Content-Type header of an answer's head; "" when it has none.
std::string content_type(const std::string& head);

// A TARN document as its root attributes and its fields.
struct TarnDocument {
  std::map<std::string, std::string> attributes;
  std::map<std::string, std::string> fields;
};
// None when `text` is not a TARN document of text fields.
std::optional<TarnDocument> read_tarn(const std::string& text);

}  // namespace test_support
