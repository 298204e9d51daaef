// Walks every event of arbitrary input under each option set and unescapes every text and
// attribute value, checking the properties callers rely on: spans stay inside the input and
// move forward, and the lenient unescaping agrees with the strict one.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/xml/tokenizer.hpp"
#include "platform/xml/unescape.hpp"

namespace {

using namespace platform::xml;

void check(bool condition) {
  if (!condition) std::abort();
}

void unescape_both(std::string_view text) {
  auto strict = unescape(text);
  auto lenient = unescape_lenient(text);
  check(strict.has_value() == lenient.errors.empty());
  if (strict) check(*strict == lenient.text);
  check(lenient.text.size() <= text.size());
}

bool inside(std::string_view part, std::string_view whole) {
  return part.empty() ||
         (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

// The first byte chooses the options and whether elements are skipped whole.
void walk(std::string_view input, std::uint8_t mode) {
  Options options;
  options.check_end_names = (mode & 1) != 0;
  options.trim_text = (mode & 2) != 0;
  options.max_depth = (mode & 4) != 0 ? 8 : 1024;
  const bool skip = (mode & 8) != 0;
  Tokenizer tokenizer(input, options);
  std::size_t previous_end = 0;
  // Every event but the last consumes at least one byte.
  for (std::size_t i = 0; i <= input.size() + 1; ++i) {
    auto event = tokenizer.next();
    if (!event) {
      check(event.error().position <= input.size());
      return;
    }
    check(event->span.begin >= previous_end && event->span.begin <= event->span.end &&
          event->span.end <= input.size());
    check(inside(event->name, input) && inside(event->text, input));
    previous_end = event->span.end;
    if (event->kind == EventKind::EndOfInput) return;
    for (const Attribute& attribute : event->attributes) {
      check(inside(attribute.name, input) && inside(attribute.raw_value, input));
      unescape_both(attribute.raw_value);
    }
    if (event->kind == EventKind::Text) unescape_both(event->text);
    if (skip && event->kind == EventKind::StartTag) {
      auto content = tokenizer.skip_element();
      if (content) check(inside(*content, input));
    }
  }
  std::abort();  // the tokenizer did not advance
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  walk(input, data[0]);
  return 0;
}
