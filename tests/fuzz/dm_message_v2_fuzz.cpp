// Reads arbitrary input as a version 2 message and converts it; also takes the whole input as a
// time stamp. A time stamp that parses must come back unchanged through the UTC form that the
// answers carry; one that does not must name itself and the reason.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "drel/dm_protocol_v2.hpp"
#include "platform/json/read.hpp"

namespace {

using drel::dm_protocol_v2::DmMessageV2;

void check(bool condition) {
  if (!condition) std::abort();
}

// The answers' clock counts nanoseconds in 64 bits: about the years 1678 to 2261.
constexpr std::int64_t CLOCK_MS = std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::system_clock::duration::max())
                                      .count();

void timestamp(std::string_view text) {
  const auto ms = drel::dm_protocol_v2::unix_timestamp_ms(text);
  if (!ms) {
    const std::string prefix = "Unable to parse timestamp " + std::string(text) + ": ParseError(";
    check(ms.error().starts_with(prefix) && ms.error().ends_with(")"));
    return;
  }
  if (*ms < -CLOCK_MS || *ms > CLOCK_MS) return;
  const std::chrono::system_clock::time_point time{std::chrono::milliseconds(*ms)};
  const std::string utc = drel::dm_protocol_v2::iso_timestamp(time);
  check(drel::dm_protocol_v2::unix_timestamp_ms(utc) == *ms);
}

void message(std::string_view input) {
  auto read = platform::json::read_document<DmMessageV2>(input);
  if (!read) {
    check(!read.error().text.empty());
    return;
  }
  const DmMessageV2 copy = *read;
  timestamp(copy.iso_timestamp);
  const auto inner = drel::dm_protocol_v2::to_inner_message(std::move(*read), 7);
  check(inner.has_value() ==
        drel::dm_protocol_v2::unix_timestamp_ms(copy.iso_timestamp).has_value());
  if (!inner) return;
  check(inner->message_type_id == copy.message_type_id && inner->message_id == copy.message_id &&
        inner->org_id == 7 && inner->timezone_id == "Etc/UTC" && inner->attributes.empty() &&
        inner->payload == copy.payload);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  message(input);
  timestamp(input);
  return 0;
}
