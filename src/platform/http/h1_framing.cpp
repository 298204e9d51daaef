#include "platform/http/h1_framing.hpp"

#include <cstdint>

#include "platform/http/message.hpp"
#include "platform/text/word_scan.hpp"

namespace platform::http::h1 {

namespace {

// The first CR or LF from `from` on, or `end`. A head's lines are some tens of bytes long:
// the bytes between line ends are passed over eight at a time.
const char* next_line_end_byte(const char* from, const char* end) {
  for (; end - from >= 8; from += 8) {
    const std::uint64_t word = text::load_word(from);
    const std::uint64_t marks = text::bytes_equal(word, '\r') | text::bytes_equal(word, '\n');
    if (marks != 0) return from + text::first_marked(marks);
  }
  while (from < end && *from != '\r' && *from != '\n') ++from;
  return from;
}

}  // namespace

// RFC 9112 2.2: a recipient MAY take a bare LF as a line end, and MUST treat a bare CR as
// invalid (or as SP). A proxy that took either as a line end where we do not would see other
// fields than we do, so both are refused.
HeadScanner::State HeadScanner::scan(std::string_view received) {
  const char* const begin = received.data();
  for (;; ++scanned_) {
    scanned_ = static_cast<std::size_t>(
        next_line_end_byte(begin + scanned_, begin + received.size()) - begin);
    if (scanned_ == received.size()) break;
    if (received[scanned_] == '\r') {
      if (scanned_ + 1 == received.size()) break;  // its LF may be on its way
      if (received[scanned_ + 1] != '\n') return State::BadLineEnding;
    } else {  // LF
      if (scanned_ == 0 || received[scanned_ - 1] != '\r') return State::BadLineEnding;
      if (scanned_ >= 3 && received.substr(scanned_ - 3, 4) == "\r\n\r\n") {
        return State::Complete;
      }
    }
  }
  return State::Incomplete;
}

unsigned transfer_coding_refusal(unsigned version, const std::vector<std::string_view>& values) {
  if (values.empty()) return 0;
  // RFC 9112 6.1: an HTTP/1.0 message with Transfer-Encoding has faulty framing, whatever else
  // it says about its length.
  if (version < 11) return 400;
  std::vector<std::string_view> codings;
  for (std::string_view value : values) {
    while (!value.empty()) {
      const auto comma = value.find(',');
      const std::string_view coding = trim_optional_white_space(value.substr(0, comma));
      value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
      if (coding.empty()) continue;  // RFC 9110 5.6.1: empty list elements
      codings.push_back(coding);
    }
  }
  const auto is_chunked = [](std::string_view coding) {
    return equals_ignoring_case(coding, "chunked");
  };
  // RFC 9112 6.3: unless chunked is the final coding the body's length cannot be known, and
  // the server MUST answer 400 and close. RFC 9112 7: chunked is applied only once.
  if (codings.empty() || !is_chunked(codings.back())) return 400;
  for (std::size_t i = 0; i + 1 < codings.size(); ++i) {
    if (is_chunked(codings[i])) return 400;
  }
  // RFC 9112 6.1: a coding the server does not understand SHOULD be answered 501; the body
  // would reach the handler still encoded otherwise.
  return codings.size() == 1 ? 0 : 501;
}

}  // namespace platform::http::h1
