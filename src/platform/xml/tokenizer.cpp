/*
 * Turns an XML byte string into a stream of events whose names and texts are views into the input.
 * Tokenizer::next builds a fresh Cursor at its saved offset, lets it read one event, and takes
 * back the advanced offset. It then optionally trims text and runs track_nesting, which keeps the
 * stack of open element names and enforces the depth limit and end-tag matching. An error is
 * stored in failure_ and returned by every later call. skip_element drives next and that stack to
 * return an element's raw content.
 */
#include "platform/xml/tokenizer.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "platform/text/utf8.hpp"

namespace platform::xml {
namespace {

using Result = std::expected<Event, Error>;

std::unexpected<Error> fail(std::size_t position, std::string message) {
  return std::unexpected(Error{std::move(message), position});
}

std::string quoted(std::string_view name) {
  std::string text = "`";
  text += name;
  text += '`';
  return text;
}

std::string unclosed(std::string_view name) {
  return "unexpected end of input: element " + quoted(name) + " is not closed";
}

// These four ASCII bytes are the only white space in markup, narrower than text::is_white_space.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim_start(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  return text;
}

std::string_view trim(std::string_view text) {
  text = trim_start(text);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// upper_prefix must already be upper case; only the text side is folded, and only for ASCII
// letters.
bool starts_with_ignoring_case(std::string_view text, std::string_view upper_prefix) {
  if (text.size() < upper_prefix.size()) return false;
  for (std::size_t i = 0; i < upper_prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != upper_prefix[i]) return false;
  }
  return true;
}

// Whether `rest`, the end of the input, is a beginning of `upper_keyword`.
bool is_cut_short(std::string_view rest, std::string_view upper_keyword) {
  // For example, rest "<!-" against "<!--" is shorter and matches, so the input ended inside the
  // keyword rather than holding bad markup.
  return rest.size() < upper_keyword.size() &&
         starts_with_ignoring_case(rest, upper_keyword.substr(0, rest.size()));
}

struct CodePoint {
  char32_t value;
  std::size_t length;  // 0 when the bytes are not valid UTF-8
};

CodePoint decode_utf8(std::string_view s, std::size_t at) {
  const text::Utf8Step step = text::utf8_step(s.substr(at));
  return step.valid ? CodePoint{step.code_point, step.length} : CodePoint{0, 0};
}

// The offset of the first byte that does not start a valid UTF-8 sequence, if any.
std::optional<std::size_t> find_invalid_utf8(std::string_view s) {
  const std::size_t at = text::first_invalid_utf8(s);
  return at == std::string_view::npos ? std::nullopt : std::optional(at);
}

// Names are nearly always ASCII, so those characters are looked up in a table of these bits
// (a name start character is also a name character); the functions below cover the rest.
enum NameClass : std::uint8_t { NAME_CHAR = 1, NAME_START = 2 };

// Letters, '_' and ':' may start a name; digits, '-' and '.' may only continue one. Every other
// ASCII byte is 0 and ends a name.
constexpr std::array<std::uint8_t, 128> ASCII_NAME_CLASS = [] {
  std::array<std::uint8_t, 128> table{};
  for (char c = 'a'; c <= 'z'; ++c) table[c] = table[c - 'a' + 'A'] = NAME_START | NAME_CHAR;
  table['_'] = table[':'] = NAME_START | NAME_CHAR;
  for (char c = '0'; c <= '9'; ++c) table[c] = NAME_CHAR;
  table['-'] = table['.'] = NAME_CHAR;
  return table;
}();

bool is_wide_name_start(char32_t c) {
  return (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) ||
         (c >= 0x370 && c <= 0x37D) || (c >= 0x37F && c <= 0x1FFF) ||
         (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F) ||
         (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) ||
         (c >= 0xF900 && c <= 0xFDCF) || (c >= 0xFDF0 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0xEFFFF);
}

bool is_wide_name_char(char32_t c) {
  return is_wide_name_start(c) || c == 0xB7 || (c >= 0x300 && c <= 0x36F) ||
         (c >= 0x203F && c <= 0x2040);
}

// Reads one event at a position of the input; the nesting of elements is not its concern.
class Cursor {
 public:
  Cursor(std::string_view input, std::size_t pos) : input_(input), pos_(pos) {}

  std::size_t position() const { return pos_; }

  // Called only while pos_ is before the end, so input_[pos_] exists; the byte after '<' chooses
  // the reader.
  Result read_event() {
    if (input_[pos_] != '<') return read_text();
    if (input_.size() - pos_ < 2) return fail(pos_, "unexpected end of input after '<'");
    switch (input_[pos_ + 1]) {
      case '/':
        return read_end_tag();
      case '!':
        return read_declaration();
      case '?':
        return read_processing_instruction();
      default:
        return read_start_tag();
    }
  }

 private:
  bool at_end() const { return pos_ >= input_.size(); }

  // Whether any white space was skipped.
  bool skip_space() {
    std::size_t from = pos_;
    while (!at_end() && is_space(input_[pos_])) ++pos_;
    return pos_ != from;
  }

  // The error offset is absolute: the offset found in the slice plus begin.
  std::expected<void, Error> check_utf8(std::size_t begin, std::size_t end) const {
    if (auto bad = find_invalid_utf8(input_.substr(begin, end - begin))) {
      return fail(begin + *bad, "invalid UTF-8");
    }
    return {};
  }

  // The name at the current position, empty when none starts there.
  std::expected<std::string_view, Error> read_name() {
    // Stops at the first byte that cannot continue the name and returns the stretch so far. An
    // empty result means the first byte cannot start a name. Invalid UTF-8 inside a name is an
    // error at that byte.
    std::size_t begin = pos_;
    while (!at_end()) {
      auto byte = static_cast<unsigned char>(input_[pos_]);
      if (byte < 0x80) {
        if ((ASCII_NAME_CLASS[byte] & (pos_ == begin ? NAME_START : NAME_CHAR)) == 0) break;
        ++pos_;
        continue;
      }
      CodePoint cp = decode_utf8(input_, pos_);
      if (cp.length == 0) return fail(pos_, "invalid UTF-8");
      if (!(pos_ == begin ? is_wide_name_start(cp.value) : is_wide_name_char(cp.value))) break;
      pos_ += cp.length;
    }
    return input_.substr(begin, pos_ - begin);
  }

  // The error for a name that is not there; `what` says what it would have named.
  std::unexpected<Error> missing_name(std::size_t markup_begin, std::string_view what) const {
    // At the end of input the error points back at the markup's start; otherwise it points at the
    // unexpected byte.
    if (at_end()) return fail(markup_begin, "unexpected end of input in markup");
    return fail(pos_, "expected " + std::string(what));
  }

  Event event(EventKind kind, std::size_t begin, std::string_view name, std::string_view text,
              Attributes attributes = {}) const {
    // The span ends at the current position, so every reader advances pos_ past its markup before
    // building the event.
    return Event{kind, Span{begin, pos_}, name, text, attributes};
  }

  Result read_text() {
    std::size_t begin = pos_;
    // Text runs up to the next '<' or the end of input. It is never empty, since read_event sends
    // a '<' elsewhere.
    pos_ = std::min(input_.find('<', begin), input_.size());
    if (auto valid = check_utf8(begin, pos_); !valid) return std::unexpected(valid.error());
    return event(EventKind::Text, begin, {}, input_.substr(begin, pos_ - begin));
  }

  Result read_end_tag() {
    std::size_t begin = pos_;
    pos_ += 2;
    auto name = read_name();
    if (!name) return std::unexpected(name.error());
    // White space straight after "</" also lands here, because no name can start with it.
    if (name->empty()) return missing_name(begin, "an element name after '</'");
    skip_space();
    if (at_end()) return fail(begin, "unexpected end of input in end tag " + quoted(*name));
    if (input_[pos_] != '>') return fail(pos_, "expected '>' to end end tag " + quoted(*name));
    ++pos_;
    return event(EventKind::EndTag, begin, *name, {});
  }

  Result read_start_tag() {
    std::size_t begin = pos_;
    ++pos_;
    auto name = read_name();
    if (!name) return std::unexpected(name.error());
    if (name->empty()) return missing_name(begin, "an element name after '<'");
    // Attributes are validated one by one below but kept as this raw stretch. It ends just before
    // '>' or '/' and is split again, lazily, by Attributes::Iterator.
    std::size_t attributes_begin = pos_;
    while (true) {
      bool spaced = skip_space();
      if (at_end()) return fail(begin, "unexpected end of input in start tag " + quoted(*name));
      char c = input_[pos_];
      if (c == '>' || c == '/') {
        Attributes attributes(input_.substr(attributes_begin, pos_ - attributes_begin));
        ++pos_;
        if (c == '>') return event(EventKind::StartTag, begin, *name, {}, attributes);
        if (at_end()) return fail(begin, "unexpected end of input in tag " + quoted(*name));
        if (input_[pos_] != '>') {
          return fail(pos_, "expected '>' after '/' in tag " + quoted(*name));
        }
        ++pos_;
        return event(EventKind::EmptyElement, begin, *name, {}, attributes);
      }
      // Each attribute must follow white space, so <a b="1"c="2"> fails at c.
      if (!spaced) {
        return fail(pos_, "expected white space, '>' or '/>' in start tag " + quoted(*name));
      }
      if (auto read = read_attribute(begin, *name); !read) return std::unexpected(read.error());
    }
  }

  std::expected<void, Error> read_attribute(std::size_t tag_begin, std::string_view tag) {
    auto name = read_name();
    if (!name) return std::unexpected(name.error());
    if (name->empty()) {
      return missing_name(tag_begin, "an attribute name in start tag " + quoted(tag));
    }
    auto unexpected_end = [&] {
      return fail(tag_begin, "unexpected end of input in attribute " + quoted(*name));
    };
    skip_space();
    if (at_end()) return unexpected_end();
    if (input_[pos_] != '=') return fail(pos_, "expected '=' after attribute " + quoted(*name));
    ++pos_;
    skip_space();
    if (at_end()) return unexpected_end();
    char quote = input_[pos_];
    if (quote != '"' && quote != '\'') {
      return fail(pos_, "value of attribute " + quoted(*name) + " is not in quotes");
    }
    // The value runs to the next matching quote. It may hold the other quote or '>', and is
    // checked only as UTF-8.
    std::size_t close = input_.find(quote, pos_ + 1);
    if (close == std::string_view::npos) return unexpected_end();
    if (auto valid = check_utf8(pos_ + 1, close); !valid) return valid;
    pos_ = close + 1;
    return {};
  }

  // Markup that starts with "<!".
  Result read_declaration() {
    std::string_view rest = input_.substr(pos_);
    if (rest.starts_with("<!--")) return read_delimited(EventKind::Comment, 4, "-->", "comment");
    if (rest.starts_with("<![CDATA[")) {
      return read_delimited(EventKind::CData, 9, "]]>", "CDATA section");
    }
    if (starts_with_ignoring_case(rest, "<!DOCTYPE")) return read_doctype();
    // Input that ends partway through one of the three openers is reported as truncated; anything
    // else after '<!' is malformed.
    bool cut_short = is_cut_short(rest, "<!--") || is_cut_short(rest, "<![CDATA[") ||
                     is_cut_short(rest, "<!DOCTYPE");
    if (cut_short) return fail(pos_, "unexpected end of input in markup");
    return fail(pos_, "malformed markup after '<!'");
  }

  Result read_delimited(EventKind kind, std::size_t open_length, std::string_view close,
                        std::string_view what) {
    std::size_t begin = pos_;
    std::size_t body = begin + open_length;
    // The search for close starts after the opener, so "<!-->" is not closed by its own dashes.
    std::size_t end = input_.find(close, body);
    if (end == std::string_view::npos) {
      return fail(begin, "unexpected end of input in " + std::string(what));
    }
    if (auto valid = check_utf8(body, end); !valid) return std::unexpected(valid.error());
    pos_ = end + close.size();
    return event(kind, begin, {}, input_.substr(body, end - body));
  }

  // The internal subset may hold quoted literals, comments and processing instructions with
  // a ">" or "]" in them; those are skipped whole so that only the real end counts.
  Result read_doctype() {
    constexpr std::size_t KEYWORD = 9;  // "<!DOCTYPE"
    std::size_t begin = pos_;
    // Counts nested '[' so that a '>' inside the internal subset does not end the declaration.
    std::size_t subset_depth = 0;
    std::size_t i = begin + KEYWORD;
    // The offset just past the next `close` from `from`, or npos.
    auto past = [&](std::string_view close, std::size_t from) {
      std::size_t at = input_.find(close, from);
      return at == std::string_view::npos ? at : at + close.size();
    };
    while (i < input_.size()) {
      char c = input_[i];
      std::size_t next = i + 1;
      if (c == '"' || c == '\'') {
        // A quote jumps past its closing quote, inside or outside the subset. An unclosed quote or
        // comment makes next npos, which ends the loop and reports end of input.
        next = past(std::string_view(&input_[i], 1), i + 1);
      } else if (subset_depth > 0 && input_.substr(i).starts_with("<!--")) {
        next = past("-->", i + 4);
      } else if (subset_depth > 0 && input_.substr(i).starts_with("<?")) {
        next = past("?>", i + 2);
      } else if (c == '[') {
        ++subset_depth;
      } else if (c == ']' && subset_depth > 0) {
        --subset_depth;
      } else if (c == '>' && subset_depth == 0) {
        if (auto valid = check_utf8(begin, i); !valid) return std::unexpected(valid.error());
        pos_ = i + 1;
        std::string_view body = input_.substr(begin + KEYWORD, i - begin - KEYWORD);
        // The event text is what follows the keyword, with outer white space removed: " html "
        // becomes "html".
        return event(EventKind::Doctype, begin, {}, trim(body));
      }
      i = next;
    }
    return fail(begin, "unexpected end of input in DOCTYPE");
  }

  Result read_processing_instruction() {
    std::size_t begin = pos_;
    pos_ += 2;
    auto target = read_name();
    if (!target) return std::unexpected(target.error());
    if (target->empty()) return missing_name(begin, "a target name after '<?'");
    std::size_t end = input_.find("?>", pos_);
    if (end == std::string_view::npos) {
      return fail(begin, "unexpected end of input in processing instruction " + quoted(*target));
    }
    // A body that follows the target directly, as in <?a!b?>, is rejected; an empty body, as in
    // <?a?>, is accepted.
    if (end != pos_ && !is_space(input_[pos_])) {
      return fail(pos_, "expected white space after processing instruction " + quoted(*target));
    }
    if (auto valid = check_utf8(pos_, end); !valid) return std::unexpected(valid.error());
    std::string_view body = trim_start(input_.substr(pos_, end - pos_));
    pos_ = end + 2;
    // Only the exact lower-case target xml marks the XML declaration. The body keeps any trailing
    // white space.
    auto kind = *target == "xml" ? EventKind::XmlDeclaration : EventKind::ProcessingInstruction;
    return event(kind, begin, *target, body);
  }

  std::string_view input_;
  std::size_t pos_;
};

}  // namespace

Attributes::Iterator& Attributes::Iterator::operator++() {
  // The tokenizer has checked the text; still, text that does not parse ends the iteration
  // rather than being read out of bounds.
  done_ = true;
  rest_ = trim_start(rest_);
  std::size_t equals = rest_.find('=');
  if (equals == std::string_view::npos) return *this;
  // The name is everything before '=' with white space trimmed; the value is the text between its
  // quotes.
  std::string_view name = trim(rest_.substr(0, equals));
  rest_ = trim_start(rest_.substr(equals + 1));
  if (rest_.empty() || (rest_.front() != '"' && rest_.front() != '\'')) return *this;
  std::size_t close = rest_.find(rest_.front(), 1);
  if (close == std::string_view::npos) return *this;
  current_ = Attribute{name, rest_.substr(1, close - 1)};
  rest_.remove_prefix(close + 1);
  done_ = false;
  return *this;
}

std::string describe(const Error& error) {
  return error.message + " at byte " + std::to_string(error.position);
}

Tokenizer::Tokenizer(std::string_view input, Options options) : input_(input), options_(options) {}

std::expected<Event, Error> Tokenizer::next() {
  // Failures are sticky: once an error is stored, each call repeats it without reading further.
  if (failure_) return std::unexpected(*failure_);
  while (pos_ < input_.size()) {
    Cursor cursor(input_, pos_);
    auto event = cursor.read_event();
    // Taken from the cursor even when the read failed.
    pos_ = cursor.position();
    if (event && event->kind == EventKind::Text && options_.trim_text) {
      event->text = trim(event->text);
      // With trim_text, text that is only white space is dropped and the loop reads on. Such runs
      // never reach the caller or track_nesting.
      if (event->text.empty()) continue;
    }
    if (event) {
      if (auto nested = track_nesting(*event); !nested) failure_ = std::move(nested.error());
    } else {
      failure_ = std::move(event.error());
    }
    if (failure_) return std::unexpected(*failure_);
    return event;
  }
  // End of input is an error only when end names are checked and an element is still open. The
  // message names the innermost one, at the input's size.
  if (options_.check_end_names && !open_.empty()) {
    failure_ = Error{unclosed(open_.back().name), input_.size()};
    return std::unexpected(*failure_);
  }
  // Not stored, so later calls return EndOfInput again.
  return Event{EventKind::EndOfInput, Span{input_.size(), input_.size()}, {}, {}, {}};
}

std::expected<void, Error> Tokenizer::track_nesting(const Event& event) {
  if (event.kind == EventKind::StartTag) {
    // The limit is checked before pushing: with max_depth 2, a third nested start tag fails at its
    // '<'. Empty elements are never pushed, so they never count.
    if (open_.size() >= options_.max_depth) {
      return fail(event.span.begin,
                  "elements nested deeper than " + std::to_string(options_.max_depth));
    }
    // The start tag's span end is where the element's content begins, which skip_element relies
    // on.
    open_.push_back(OpenElement{event.name, event.span.end});
  } else if (event.kind == EventKind::EndTag) {
    // Without check_end_names, an end tag with nothing open is ignored, and a mismatched one still
    // pops the innermost element.
    if (open_.empty()) {
      if (options_.check_end_names) {
        return fail(event.span.begin, "end tag " + quoted(event.name) + " has no start tag");
      }
    } else {
      if (options_.check_end_names && open_.back().name != event.name) {
        return fail(event.span.begin, "end tag " + quoted(event.name) +
                                          " does not match start tag " + quoted(open_.back().name));
      }
      open_.pop_back();
    }
  }
  return {};
}

std::expected<std::string_view, Error> Tokenizer::skip_element() {
  // Skips the innermost open element, so it is called after that element's start tag has been
  // returned.
  if (open_.empty()) return fail(pos_, "no open element to skip");
  const std::size_t depth = open_.size();
  const OpenElement element = open_.back();
  while (true) {
    auto event = next();
    if (!event) return std::unexpected(event.error());
    // EndOfInput reaches here only when end names are not checked; the element is still unclosed,
    // so it is an error here.
    if (event->kind == EventKind::EndOfInput) return fail(input_.size(), unclosed(element.name));
    // Returns when an end tag drops the stack below its depth at the call. For <a><b/></a>, called
    // after <a>, the stack is {a}; <b/> pushes nothing and </a> pops to zero. The result is
    // "<b/>", from the start tag's end to the end tag's start.
    if (event->kind == EventKind::EndTag && open_.size() < depth) {
      return input_.substr(element.content_begin, event->span.begin - element.content_begin);
    }
  }
}

}  // namespace platform::xml
