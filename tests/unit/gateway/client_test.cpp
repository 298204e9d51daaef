#include "backends/client.hpp"

#include <gtest/gtest.h>

namespace zu_drel_antifraud_gateway::backends {
namespace {

using platform::http::ClientError;
using platform::http::RawResponse;

TEST(ReadNaiveResponse, DecodesTheBodyWhateverTheStatus) {
  struct Case {
    RawResponse raw;
    NaiveResponse naive;
  };
  const Case cases[] = {
      {{200, "http://dm/", "application/json", ""}, {"", "http://dm/", 200}},
      {{500, "http://tarn/x", "text/xml; charset=windows-1251", "\xCF\xF0\xE8"},
       {"При", "http://tarn/x", 500}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_naive_response(c.raw), c.naive);
  }
}

TEST(ReadNaiveResponse, PassesTheClientErrorOn) {
  const auto naive = read_naive_response(
      std::unexpected(ClientError{ClientError::Kind::Timeout, "Operation timed out"}));
  ASSERT_FALSE(naive.has_value());
  EXPECT_EQ(naive.error().kind, ClientError::Kind::Timeout);
  EXPECT_EQ(naive.error().text, "Operation timed out");
}

}  // namespace
}  // namespace zu_drel_antifraud_gateway::backends
