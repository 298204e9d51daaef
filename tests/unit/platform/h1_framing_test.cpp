#include "platform/http/h1_framing.hpp"

#include <gtest/gtest.h>

#include <string>

namespace platform::http::h1 {
namespace {

using State = HeadScanner::State;

struct ScanCase {
  std::string received;
  State state;
};

// Each case is scanned whole and byte by byte as it could arrive: a CR at the end of what has
// arrived must wait for the next byte, and the verdict must not depend on how the bytes came.
TEST(HeadScanner, FindsTheHeadsEndOrALineEndThatIsNotCrlf) {
  const ScanCase cases[] = {
      {"", State::Incomplete},
      {"GET / HTTP/1.1\r", State::Incomplete},
      {"GET / HTTP/1.1\r\nHost: a\r\n", State::Incomplete},
      {"GET / HTTP/1.1\r\nHost: a\r\n\r", State::Incomplete},
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", State::Complete},
      {"GET / HTTP/1.1\r\n\r\nbody\nwith\rbare ends", State::Complete},
      {"GET / HTTP/1.1\n", State::BadLineEnding},
      {"GET / HTTP/1.1\r\nHost: a\n", State::BadLineEnding},
      {"GET / HTTP/1.1\r\nHost: a\rb", State::BadLineEnding},
      {"GET / HTTP/1.1\r\r\n", State::BadLineEnding},
      {"\n", State::BadLineEnding},
  };
  for (const ScanCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.received));
    EXPECT_EQ(HeadScanner().scan(c.received), c.state);
    HeadScanner scanner;
    State state = State::Incomplete;
    for (std::size_t size = 0; size <= c.received.size() && state == State::Incomplete; ++size) {
      state = scanner.scan(std::string_view(c.received).substr(0, size));
    }
    EXPECT_EQ(state, c.state);
  }
}

}  // namespace
}  // namespace platform::http::h1
