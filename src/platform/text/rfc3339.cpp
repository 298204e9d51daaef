/*
 * Reads RFC 3339 time stamps into epoch milliseconds and writes UTC ones. Parsing goes through a
 * Cursor that consumes fixed-width fields in format order and keeps only the first error. That
 * lets parse_rfc3339_ms read every field unconditionally and check once, before calendar
 * validation with std::chrono. Writing splits a time point into date, time of day and leftover
 * nanoseconds, each zero-padded by append_digits; format_utc is append_utc into a fresh string.
 */
#include "platform/text/rfc3339.hpp"

#include <optional>

namespace platform::text {
namespace {

// Reads fixed fields left to right; the first failure sticks and later reads do nothing,
// so the parse reads as the format and checks once.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  int digits(std::size_t count) {
    int value = 0;
    // After the first error the remaining reads stop and the partial value is returned. The parse
    // checks the error before using any field.
    for (std::size_t i = 0; i < count && !error_; ++i) {
      if (const auto c = take()) {
        if (*c < '0' || *c > '9') fail(ParseError::Invalid);
        value = value * 10 + (*c - '0');
      }
    }
    return value;
  }

  char one_of(std::string_view choices) {
    const auto c = take();
    // Running out of text, or an earlier error, gives 0, which matches none of the zone characters
    // the parse tests for.
    if (!c) return 0;
    if (choices.find(*c) == std::string_view::npos) fail(ParseError::Invalid);
    return *c;
  }

  bool next_is(char c) const { return !error_ && pos_ < text_.size() && text_[pos_] == c; }
  bool next_is_digit() const {
    return !error_ && pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9';
  }
  void skip() { ++pos_; }
  void expect_end() {
    if (!error_ && pos_ != text_.size()) fail(ParseError::TooLong);
  }
  // Only the first failure is kept, so a later expect_end cannot replace an earlier OutOfRange or
  // Invalid.
  void fail(ParseError error) {
    if (!error_) error_ = error;
  }
  const std::optional<ParseError>& error() const { return error_; }

 private:
  std::optional<char> take() {
    if (error_) return std::nullopt;
    if (pos_ == text_.size()) {
      fail(ParseError::TooShort);
      return std::nullopt;
    }
    return text_[pos_++];
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::optional<ParseError> error_;
};

// Zero-padded to `width` digits; `value` never has more.
void append_digits(std::string& out, std::uint64_t value, int width) {
  char buffer[20];
  // Fills from the right, which gives leading zeros: 7 at width 2 becomes 07.
  for (int i = width - 1; i >= 0; --i) {
    buffer[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(buffer, static_cast<std::size_t>(width));
}

}  // namespace

std::string_view debug_name(ParseError error) {
  switch (error) {
    case ParseError::OutOfRange:
      return "ParseError(OutOfRange)";
    case ParseError::Invalid:
      return "ParseError(Invalid)";
    case ParseError::TooShort:
      return "ParseError(TooShort)";
    case ParseError::TooLong:
      break;
  }
  return "ParseError(TooLong)";
}

std::expected<std::int64_t, ParseError> parse_rfc3339_ms(std::string_view text) {
  Cursor in(text);
  const int year = in.digits(4);
  in.one_of("-");
  const int month = in.digits(2);
  in.one_of("-");
  const int day = in.digits(2);
  in.one_of("Tt ");
  const int hour = in.digits(2);
  in.one_of(":");
  const int minute = in.digits(2);
  in.one_of(":");
  const int second = in.digits(2);
  int millis = 0;
  if (in.next_is('.')) {
    in.skip();
    // The first fraction digit counts hundreds, and place then goes 10, 1, 0. A fourth or later
    // digit is read but adds nothing: .5 gives 500 and .1234 gives 123.
    millis = in.digits(1) * 100;  // at least one digit
    for (int place = 10; in.next_is_digit(); place /= 10) millis += in.digits(1) * place;
  }
  const char zone = in.one_of("Zz+-");
  int offset_minutes = 0;
  if (zone == '+' || zone == '-') {
    const int offset_hour = in.digits(2);
    in.one_of(":");
    const int offset_minute = in.digits(2);
    // Offset ranges are checked here, while the date and time ranges are checked only once the
    // syntax is known to be good.
    if (offset_hour > 23 || offset_minute > 59) in.fail(ParseError::OutOfRange);
    offset_minutes = (offset_hour * 60 + offset_minute) * (zone == '-' ? -1 : 1);
  }
  // Text left after the zone is TooLong, unless an earlier error has stuck.
  in.expect_end();
  if (in.error()) return std::unexpected(*in.error());

  using namespace std::chrono;
  const year_month_day date{std::chrono::year(year),
                            std::chrono::month(static_cast<unsigned>(month)),
                            std::chrono::day(static_cast<unsigned>(day))};
  // A leap second (60) counts as the first second of the next minute.
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) {
    return std::unexpected(ParseError::OutOfRange);
  }
  // For example, 1970-01-02T00:00:00.5+01:00 is one day (86400 s) minus 60 minutes, which is 82800
  // s. That gives 82800000 ms, plus 500, for 82800500.
  const auto seconds = sys_days(date).time_since_epoch() + hours(hour) + minutes(minute) +
                       std::chrono::seconds(second) - minutes(offset_minutes);
  return duration_cast<milliseconds>(seconds).count() + millis;
}

void append_utc(std::string& out, std::chrono::system_clock::time_point t,
                std::string_view suffix) {
  using namespace std::chrono;
  const auto second = floor<seconds>(t);
  const auto day = floor<days>(second);
  const year_month_day date{day};
  const hh_mm_ss time{second - day};
  // Taken after flooring to whole seconds, so the sub-second part is never negative, even before
  // the epoch.
  const auto nanos = static_cast<std::uint64_t>(duration_cast<nanoseconds>(t - second).count());

  append_digits(out, static_cast<std::uint64_t>(static_cast<int>(date.year())), 4);
  out += '-';
  append_digits(out, static_cast<unsigned>(date.month()), 2);
  out += '-';
  append_digits(out, static_cast<unsigned>(date.day()), 2);
  out += 'T';
  append_digits(out, static_cast<std::uint64_t>(time.hours().count()), 2);
  out += ':';
  append_digits(out, static_cast<std::uint64_t>(time.minutes().count()), 2);
  out += ':';
  append_digits(out, static_cast<std::uint64_t>(time.seconds().count()), 2);
  // 500000000 ns prints .500, 1500000 ns prints .001500, and 1 ns prints .000000001.
  if (nanos % 1'000'000 == 0) {
    if (nanos != 0) {
      out += '.';
      append_digits(out, nanos / 1'000'000, 3);
    }
  } else if (nanos % 1'000 == 0) {
    out += '.';
    append_digits(out, nanos / 1'000, 6);
  } else {
    out += '.';
    append_digits(out, nanos, 9);
  }
  out += suffix;
}

std::string format_utc(std::chrono::system_clock::time_point time, std::string_view suffix) {
  std::string out;
  append_utc(out, time, suffix);
  return out;
}

}  // namespace platform::text
