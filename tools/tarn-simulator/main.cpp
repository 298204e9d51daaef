// A stand-in for the TARN service (and for a mirroring target) on the local stack and in
// tests: a status request gets a healthy status answer; any other request gets the same
// scripted TARN answer document, echoing the request's MessageId.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/xml/tokenizer.hpp"
#include "simulator.hpp"

namespace {

using platform::http::Request;

// Printed under the usage line by simulator::run for --help or after a bad flag.
constexpr std::string_view SUMMARY =
    "Answers a TARN status request (root attribute Message=\"StatusRequest\") with\n"
    "InstanceStatus=\"Ok\", and any other request, whatever its method and path, with a TARN\n"
    "answer document that echoes the request's MessageId and carries the scripted elements.";

// Fixed text: a status answer echoes nothing from the request.
constexpr std::string_view STATUS_ANSWER =
    R"(<TARN Version="1" Message="StatusResponse" InstanceStatus="Ok"></TARN>)";

// Filled by the flags before serving; each optional member writes its element only when set. A
// uint8_t intercept makes the parser reject values above 255.
struct Settings {
  std::uint8_t intercept = 0;
  std::optional<std::uint64_t> hold_minutes;
  std::optional<std::string> reason;
  std::optional<std::uint32_t> reason_code;
  std::vector<std::uint32_t> extra_codes;
  // Kept in command-line order, duplicates included; each pair becomes one element after the known
  // ones.
  std::vector<std::pair<std::string, std::string>> fields;
};

// A letter or '_' may start a name; digits, '-' and '.' may only follow. "A1" passes and "1A"
// fails.
bool is_name_char(char c, bool first) {
  const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
  const bool other = (c >= '0' && c <= '9') || c == '-' || c == '.';
  return letter || (!first && other);
}

// NAME=VALUE, NAME an XML element name of ASCII letters, digits, '_', '-' and '.'.
std::optional<std::string> take_field(Settings& settings, std::string_view value) {
  // The split is at the first '=', so the value may hold more: "X=a=b" gives the name X and the
  // text "a=b".
  const auto equals = value.find('=');
  if (equals == std::string_view::npos) return "NAME=VALUE expected";
  const std::string_view name = value.substr(0, equals);
  // "=v" has an empty name and is rejected.
  bool valid = !name.empty();
  for (std::size_t i = 0; valid && i < name.size(); ++i) valid = is_name_char(name[i], i == 0);
  if (!valid) return std::string(name).append(" is not an element name");
  std::string text;
  // Reuses the UTF-8 check of simulator::text. The Take refers to the local `text` and is called
  // at once, so that reference never outlives it.
  if (auto error = simulator::text(text)(value.substr(equals + 1))) return error;
  // Stored unescaped; escaping happens when the answer is written.
  settings.fields.emplace_back(name, std::move(text));
  return std::nullopt;
}

// Replaces the five characters special to XML with entities, so the result fits in element text
// and in a double-quoted attribute.
std::string escaped(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\'':
        out += "&apos;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The root element's attribute `name`, decoded; nullopt when the body does not start with a
// readable TARN root holding it.
std::optional<std::string> root_attribute(std::string_view body, std::string_view name) {
  // Skips events that are not tags, such as a declaration or text before the root. The first tag
  // decides, and a tokenizer failure or the end of input gives nullopt.
  platform::xml::Tokenizer tokenizer(body);
  for (;;) {
    const auto event = tokenizer.next();
    if (!event || event->kind == platform::xml::EventKind::EndOfInput) return std::nullopt;
    if (event->kind != platform::xml::EventKind::StartTag &&
        event->kind != platform::xml::EventKind::EmptyElement) {
      continue;
    }
    // Any other root element name means the body is not a TARN document.
    if (event->name != "TARN") return std::nullopt;
    for (const auto& attribute : event->attributes) {
      if (attribute.name != name) continue;
      // The attribute's decoded value; when it cannot be decoded, the result is nullopt and no
      // other attribute is tried.
      auto value = attribute.value();
      return value ? std::optional(std::move(*value)) : std::nullopt;
    }
    return std::nullopt;
  }
}

// The name is written as given: fixed names here, and for --field only names that take_field
// accepted.
void element(std::string& out, std::string_view name, std::string_view text) {
  out.append("<").append(name).append(">").append(escaped(text));
  out.append("</").append(name).append(">");
}

std::string answer(const Settings& settings, const Request& request) {
  // A request without a readable MessageId still gets an answer, with MessageId="".
  const auto message_id = root_attribute(request.body, "MessageId");
  std::string out = R"(<TARN Version="1" Message="ModelResponse" MessageId=")";
  out.append(escaped(message_id.value_or(""))).append(R"(">)");
  // INTERCEPT is always written, and the other elements only when set, in this order. With
  // --intercept 1 --extra-code 3 --extra-code 7, the body holds
  // <INTERCEPT>1</INTERCEPT><EXTRA_CODES>3|7</EXTRA_CODES>.
  element(out, "INTERCEPT", std::to_string(settings.intercept));
  if (settings.hold_minutes) element(out, "HOLD_PERIOD", std::to_string(*settings.hold_minutes));
  if (settings.reason_code) element(out, "CASE_SCORE", std::to_string(*settings.reason_code));
  if (settings.reason) element(out, "CASE_SCORE_VALUE", *settings.reason);
  if (!settings.extra_codes.empty()) {
    std::string codes;
    for (const std::uint32_t code : settings.extra_codes) {
      if (!codes.empty()) codes += '|';
      codes += std::to_string(code);
    }
    element(out, "EXTRA_CODES", codes);
  }
  // The --field elements come last, in the order given, even when a name repeats one written
  // above.
  for (const auto& [name, text] : settings.fields) element(out, name, text);
  return out.append("</TARN>");
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  const simulator::Program program{
      .program = "tarn-simulator",
      .summary = SUMMARY,
      .flags = {
          {"intercept", "N", "the INTERCEPT status, 0 to 255 (default 0)",
           simulator::number(settings.intercept)},
          {"hold-minutes", "N", "HOLD_PERIOD, in minutes (default none)",
           simulator::number(settings.hold_minutes)},
          {"reason", "TEXT", "CASE_SCORE_VALUE, the reason's text",
           simulator::text(settings.reason)},
          {"reason-code", "N", "CASE_SCORE, the reason's code",
           simulator::number(settings.reason_code)},
          {"extra-code", "N", "one of the EXTRA_CODES; repeat for more",
           simulator::append(settings.extra_codes)},
          {"field", "NAME=VALUE", "one more element, written as given; repeat for more",
           [&settings](std::string_view v) { return take_field(settings, v); }},
      }};
  return simulator::run(program, {argv + 1, argv + argc},
                        {.probe = [](const Request& request) -> std::optional<simulator::Reply> {
                           // A body without a readable TARN root compares as nullopt, which
                           // differs from "StatusRequest", so it is scored. The method and path
                           // play no part.
                           if (root_attribute(request.body, "Message") != "StatusRequest")
                             return std::nullopt;
                           // Sent with 200 and no delay, whatever --status and --delay-ms say.
                           return simulator::Reply{"text/xml", std::string(STATUS_ANSWER)};
                         },
                         .score =
                             [&settings](const Request& request) {
                               // Used for every request that is not a status request, and only
                               // when --status is a 2xx other than 204.
                               return simulator::Reply{"text/xml", answer(settings, request)};
                             }});
}
