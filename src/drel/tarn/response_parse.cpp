/*
 * Parses the TARN answer in two passes. read_elements walks the tokenizer's events and passes over
 * root tags. For each other start tag it takes the element's content as written through
 * skip_element, and keeps the five recognised names as views in a Recognised array and the rest in
 * additional_fields; a later element of the same name replaces the earlier. convert_values then
 * turns the kept views into numbers, the reason and the extra codes, logging each value that
 * fails. The views point into the input text, so conversion finishes inside tarn_response_parse
 * before it returns.
 */
#include "drel/tarn/response_parse.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "drel/tarn/names.hpp"
#include "platform/log/log.hpp"
#include "platform/text/debug.hpp"
#include "platform/text/integer.hpp"
#include "platform/text/utf8.hpp"
#include "platform/xml/tokenizer.hpp"

namespace drel::tarn {
namespace {

constexpr std::string_view TARGET = "drel::tarn";

// The enumerators index both ELEMENT_NAMES and Recognised, so their order has to match the names'
// order.
enum Element : std::size_t { INTERCEPT, HOLD_PERIOD, CASE_SCORE, CASE_SCORE_VALUE, EXTRA_CODES };
constexpr std::array<std::string_view, 5> ELEMENT_NAMES{"INTERCEPT", "HOLD_PERIOD", "CASE_SCORE",
                                                        "CASE_SCORE_VALUE", "EXTRA_CODES"};

// The contents of the recognised elements, as written; views into the answer.
using Recognised = std::array<std::optional<std::string_view>, ELEMENT_NAMES.size()>;

// Names are compared after full Unicode upper-casing, so that for instance "caſe_score" (long
// s) and "CASE_SCORE" are one element. Nearly every name is ASCII, which needs no ICU.
std::optional<Element> recognise(std::string_view name) {
  // Only names with a byte of 0x80 or above go through ICU's root-locale upper-casing; an ASCII
  // name such as "Hold_Period" reaches HOLD_PERIOD through the case-insensitive comparison alone.
  const bool ascii =
      std::ranges::all_of(name, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::string upper;
  if (!ascii) {
    icu::UnicodeString::fromUTF8(
        icu::StringPiece(name.data(), static_cast<std::int32_t>(name.size())))
        .toUpper(icu::Locale::getRoot())
        .toUTF8String(upper);
    name = upper;
  }
  for (std::size_t i = 0; i < ELEMENT_NAMES.size(); ++i) {
    if (equals_ignoring_ascii_case(name, ELEMENT_NAMES[i])) return static_cast<Element>(i);
  }
  return std::nullopt;
}

std::unexpected<MessageStructureError> fail(platform::xml::Error error) {
  return std::unexpected(MessageStructureError{std::move(error)});
}

// Goes through the markup, keeping the recognised elements' contents in `recognised` and the
// other elements in `answer`'s additional fields.
std::expected<void, MessageStructureError> read_elements(std::string_view text,
                                                         Recognised& recognised,
                                                         TarnResponseMsg& answer) {
  platform::xml::Tokenizer reader(text);
  while (true) {
    auto event = reader.next();
    if (!event) return fail(std::move(event.error()));
    if (event->kind == platform::xml::EventKind::EndOfInput) return {};
    // Root start tags are passed over without being skipped, so that their children are still
    // visited; every event other than a start tag, self-closing elements included, is ignored.
    if (event->kind != platform::xml::EventKind::StartTag || is_root_name(event->name)) continue;
    // skip_element consumes everything through the matching end tag, so elements nested inside a
    // field are not read as fields of their own.
    auto content = reader.skip_element();
    if (!content) return fail(std::move(content.error()));
    if (auto element = recognise(event->name)) {
      recognised[*element] = *content;
    } else {
      answer.additional_fields.insert_or_assign(std::string(event->name), std::string(*content));
    }
  }
}

// `digits` is `raw` or its trimmed form; the log shows `raw`.
template <class T>
std::optional<T> convert(Element element, std::string_view raw, std::string_view digits) {
  // INTERCEPT is passed here as written, while HOLD_PERIOD and CASE_SCORE come through
  // convert_trimmed, which trims them first.
  auto parsed = platform::text::parse_unsigned<T>(digits);
  if (parsed) return *parsed;
  platform::log::error(TARGET,
                       "Unable to parse " + std::string(ELEMENT_NAMES[element]) +
                           " in tarn response: Some(" + platform::text::debug_quoted(raw) + ")",
                       {{"error", parsed.error()}, {"stack_trace", platform::log::stack_trace()}});
  return std::nullopt;
}

template <class T>
std::optional<T> convert_trimmed(Element element, std::optional<std::string_view> raw) {
  if (!raw) return std::nullopt;
  return convert<T>(element, *raw, platform::text::trim_white_space(*raw));
}

void read_extra_codes(std::string_view list, std::unordered_set<std::uint32_t>& codes) {
  std::vector<std::string> discarded;
  while (true) {
    // Splits on '|' and trims each piece; "12| x |7|" gives "12", "x", "7" and "", so 12 and 7 go
    // into the set, "x" is logged in a single record after the loop, and the empty piece is
    // dropped; a repeated code is kept once.
    const std::size_t bar = list.find('|');
    const std::string_view piece = platform::text::trim_white_space(list.substr(0, bar));
    if (!piece.empty()) {
      if (auto code = platform::text::parse_unsigned<std::uint32_t>(piece)) {
        codes.insert(*code);
      } else {
        discarded.emplace_back(piece);
      }
    }
    if (bar == std::string_view::npos) break;
    list.remove_prefix(bar + 1);
  }
  if (!discarded.empty()) {
    platform::log::error(
        TARGET,
        "Discard non Integer Extra codes from TARN: " + platform::text::debug_list(discarded),
        {{"stack_trace", platform::log::stack_trace()}});
  }
}

// MAX / 60 is the largest count of minutes whose product with 60 still fits; anything above it
// saturates to MAX and is logged instead of wrapping.
std::uint64_t hold_seconds(std::uint64_t minutes) {
  constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
  if (minutes <= MAX / 60) return minutes * 60;
  platform::log::error(TARGET,
                       "Unable to convert HOLD_PERIOD: " + std::to_string(minutes) +
                           " to minutes, overflowing, used " + std::to_string(MAX) + " instead",
                       {{"stack_trace", platform::log::stack_trace()}});
  return MAX;
}

// Converts the recognised values in the order in which their failures are logged.
void convert_values(const Recognised& recognised, TarnResponseMsg& answer) {
  if (const auto& intercept = recognised[INTERCEPT]) {
    // A value that does not convert leaves 0, the same as a missing element.
    answer.intercept = convert<std::uint8_t>(INTERCEPT, *intercept, *intercept).value_or(0);
  }
  const auto minutes = convert_trimmed<std::uint64_t>(HOLD_PERIOD, recognised[HOLD_PERIOD]);
  const auto code = convert_trimmed<std::uint32_t>(CASE_SCORE, recognised[CASE_SCORE]);
  if (const auto& list = recognised[EXTRA_CODES]) read_extra_codes(*list, answer.extra_codes);
  std::optional<std::string> reason_text;
  // Text that is empty or only white space counts as no reason text.
  if (const auto& text = recognised[CASE_SCORE_VALUE]) {
    const std::string_view trimmed = platform::text::trim_white_space(*text);
    if (!trimmed.empty()) reason_text = trimmed;
  }
  // A reason is set when either part is present; a lone CASE_SCORE of 17 gives a reason with no
  // text and code 17.
  if (reason_text || code) answer.reason = common::VerdictReason{std::move(reason_text), code};
  if (minutes) answer.hold_seconds = hold_seconds(*minutes);
}

}  // namespace

std::expected<TarnResponseMsg, MessageStructureError> tarn_response_parse(std::string_view text) {
  Recognised recognised;
  TarnResponseMsg answer;
  // A markup error discards everything gathered so far, additional fields included.
  if (auto read = read_elements(text, recognised, answer); !read) {
    return std::unexpected(std::move(read.error()));
  }
  convert_values(recognised, answer);
  return answer;
}

}  // namespace drel::tarn
