// A stand-in for the DM scoring service on the local stack and in tests: every POST gets the
// same scripted DM JSON version 3 answer, echoing the request's "messageId"; every other
// method is the health probe and gets 200 with an empty body.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/read.hpp"
#include "platform/json/writer.hpp"
#include "simulator.hpp"

namespace {

using platform::http::Request;

// Printed under the usage line by simulator::run for --help or after a bad flag.
constexpr std::string_view SUMMARY =
    "Answers every POST, whatever its path, with a DM JSON version 3 answer that echoes the\n"
    "request's \"messageId\" (empty when the body has none) and carries the scripted verdict;\n"
    "any other method is the health probe: 200, empty body.";

// Filled by the flags' Takes while the arguments are parsed, before any request is served. An
// optional left empty leaves its member out of the answer.
struct Settings {
  std::string verdict = "OK";
  std::uint16_t score = 0;
  std::optional<std::uint64_t> hold_seconds;
  std::optional<std::string> reason;
  std::optional<std::uint32_t> reason_code;
  std::vector<std::uint32_t> extra_codes;
};

// On an unknown verdict, `into` keeps its previous value and the text becomes the error after
// "--verdict: ".
std::optional<std::string> take_verdict(std::string& into, std::string_view value) {
  if (value != "OK" && value != "HOLD" && value != "BLOCK") {
    return std::string(value).append(" is not one of OK, HOLD, BLOCK");
  }
  into = value;
  return std::nullopt;
}

// The request's "messageId" when the body is an object holding it as a string.
std::string message_id_of(std::string_view body) {
  // A body that is not a JSON object, or cannot be read, gives an empty id rather than a failed
  // request.
  const auto document = platform::json::read_document<platform::json::Object>(body);
  if (!document) return "";
  const auto member = document->find("messageId");
  if (member == document->end()) return "";
  // A messageId that is a number or any other non-string also becomes "".
  const auto* text = member->second.get_if<std::string>();
  return text != nullptr ? *text : "";
}

// Members come out in a fixed order, and the optional ones only when set. With --verdict HOLD
// --hold-seconds 30 and the body {"messageId":"m1"}, the answer holds messageId "m1", verdict
// "HOLD", the current time, score 0 and holdSeconds 30, and neither extraCodes nor verdictReasons.
std::string answer(const Settings& settings, const Request& request) {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  std::string out;
  platform::json::Writer w(out);
  w.begin_object();
  w.key("messageId");
  w.string(message_id_of(request.body));
  w.key("verdict");
  w.string(settings.verdict);
  w.key("unixTimestampMs");
  // Wall-clock milliseconds at answer time, so two answers to the same request differ here.
  w.integer(static_cast<std::int64_t>(now.count()));
  w.key("score");
  w.integer(settings.score);
  if (settings.hold_seconds) {
    w.key("holdSeconds");
    w.integer(*settings.hold_seconds);
  }
  if (!settings.extra_codes.empty()) {
    w.key("extraCodes");
    w.begin_array();
    for (const std::uint32_t code : settings.extra_codes) w.integer(code);
    w.end_array();
  }
  // A single reason object carries whichever of --reason and --reason-code were given. Either one
  // alone is enough to write the array.
  if (settings.reason || settings.reason_code) {
    w.key("verdictReasons");
    w.begin_array();
    w.begin_object();
    if (settings.reason) {
      w.key("reason");
      w.string(*settings.reason);
    }
    if (settings.reason_code) {
      w.key("code");
      w.integer(*settings.reason_code);
    }
    w.end_object();
    w.end_array();
  }
  w.end_object();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  // The Takes hold references to `settings`, which lives until run returns, so every request sees
  // the values the flags stored.
  const simulator::Program program{
      .program = "dm-simulator",
      .summary = SUMMARY,
      .flags = {
          {"verdict", "OK|HOLD|BLOCK", "the verdict (default OK)",
           [&settings](std::string_view v) { return take_verdict(settings.verdict, v); }},
          {"score", "N", "the score, 0 to 65535 (default 0)", simulator::number(settings.score)},
          {"hold-seconds", "N", "the hold period in seconds (default none)",
           simulator::number(settings.hold_seconds)},
          {"reason", "TEXT", "a verdict reason's text", simulator::text(settings.reason)},
          {"reason-code", "N", "a verdict reason's code", simulator::number(settings.reason_code)},
          {"extra-code", "N", "an extra code; repeat for more",
           simulator::append(settings.extra_codes)},
      }};
  return simulator::run(
      program, {argv + 1, argv + argc},
      {.probe = [](const Request& request) -> std::optional<simulator::Reply> {
         // Only POST is scored. Any other method gets the probe's empty Reply, which run answers
         // with 200, with no delay and no request line.
         if (request.method == "POST") return std::nullopt;
         return simulator::Reply{};
       },
       .score =
           [&settings](const Request& request) {
             // Sent with the --status code only when that code is a 2xx other than 204; otherwise
             // this is not called.
             return simulator::Reply{"application/json", answer(settings, request)};
           }});
}
