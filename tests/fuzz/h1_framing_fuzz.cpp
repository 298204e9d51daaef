// Scans arbitrary bytes as a request head arriving in pieces of every size the input's first
// byte picks, and reads its lines as Transfer-Encoding values, checking the properties the
// session relies on: the verdict does not depend on how the head was split, a complete head
// ends in CRLF CRLF, and a refusal is one of the statuses the session writes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "platform/http/h1_framing.hpp"

namespace {

using platform::http::h1::HeadScanner;

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = data[0] % 16 + 1;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

  const auto whole = HeadScanner().scan(input);
  HeadScanner scanner;
  auto split = HeadScanner::State::Incomplete;
  for (std::size_t end = 0; split == HeadScanner::State::Incomplete;) {
    end = std::min(end + piece, input.size());
    split = scanner.scan(input.substr(0, end));
    if (end == input.size()) break;
  }
  check(split == whole);
  if (whole == HeadScanner::State::Complete)
    check(input.find("\r\n\r\n") != std::string_view::npos);

  std::vector<std::string_view> values;
  for (std::string_view rest = input; !rest.empty();) {
    const auto line_end = rest.find('\n');
    values.push_back(rest.substr(0, line_end));
    rest = line_end == std::string_view::npos ? std::string_view() : rest.substr(line_end + 1);
  }
  for (const unsigned version : {10u, 11u}) {
    const unsigned refusal = platform::http::h1::transfer_coding_refusal(version, values);
    check(refusal == 0 || refusal == 400 || refusal == 501);
    if (version == 10 && !values.empty()) check(refusal == 400);
  }
  return 0;
}
