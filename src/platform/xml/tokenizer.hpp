#pragma once
// A pull tokenizer for an XML document held in memory. It hands out the document's events
// one at a time as views into the input, each with its byte span, so that a reader can take
// any stretch of the document as written. It checks syntax, UTF-8 and (on request) the
// nesting of end tags, but nothing above that: no single root, no duplicate-attribute check,
// no entity decoding (see unescape.hpp). It never recurses, runs in time linear in the input
// and bounds the nesting it tracks.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/xml/error.hpp"
#include "platform/xml/unescape.hpp"

namespace platform::xml {

enum class EventKind : std::uint8_t {
  StartTag,               // <name attributes>
  EndTag,                 // </name>
  EmptyElement,           // <name attributes/>
  Text,                   // character data between markup
  CData,                  // <![CDATA[text]]>
  Comment,                // <!--text-->
  ProcessingInstruction,  // <?name text?>
  XmlDeclaration,         // <?xml text?>
  Doctype,                // <!DOCTYPE text>
  EndOfInput,
};

// Byte offsets [begin, end) into the tokenized input.
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;

  bool operator==(const Span&) const = default;
};

struct Attribute {
  std::string_view name;
  // As written between the quotes; references are not decoded.
  std::string_view raw_value;

  std::expected<std::string, UnescapeError> value() const { return unescape(raw_value); }
};

// The attributes of a tag in document order, repeated names included. They are read on
// demand from the text the tokenizer has already checked.
class Attributes {
 public:
  class Iterator {
   public:
    using iterator_concept = std::input_iterator_tag;
    using value_type = Attribute;
    using difference_type = std::ptrdiff_t;

    Iterator() = default;
    explicit Iterator(std::string_view rest) : rest_(rest) { ++*this; }

    const Attribute& operator*() const { return current_; }
    const Attribute* operator->() const { return &current_; }
    Iterator& operator++();
    void operator++(int) { ++*this; }
    bool operator==(std::default_sentinel_t) const { return done_; }

   private:
    std::string_view rest_;
    Attribute current_;
    bool done_ = true;
  };

  Attributes() = default;
  // `raw` is the text of a tag between its name and its closing ">" or "/>".
  explicit Attributes(std::string_view raw) : raw_(raw) {}

  Iterator begin() const { return Iterator(raw_); }
  std::default_sentinel_t end() const { return {}; }

 private:
  std::string_view raw_;
};

struct Event {
  EventKind kind = EventKind::EndOfInput;
  // The whole event as written, delimiters included; for text, the whole run between markup.
  Span span;
  // Tags: the element name. Processing instructions: the target. Otherwise empty.
  std::string_view name;
  // Text: the characters as written (trimmed when asked). CDATA, comments, processing
  // instructions, the XML declaration and DOCTYPE: what lies inside the delimiters, after the
  // target or keyword and its white space. Otherwise empty.
  std::string_view text;
  // Start tags and empty elements only.
  Attributes attributes;
};

struct Options {
  // An end tag must name the innermost open element, and the input must not end inside an
  // element. Without the check an end tag closes the innermost element whatever its name.
  bool check_end_names = true;
  // Strip blanks, tabs, carriage returns and line feeds from both ends of text events, and
  // drop text events made only of them.
  bool trim_text = false;
  // Deeper nesting is an error; it bounds the memory the tokenizer spends on open elements.
  std::size_t max_depth = 1024;
};

class Tokenizer {
 public:
  explicit Tokenizer(std::string_view input, Options options = {});

  // The next event. Once the input is consumed this is EndOfInput, on every call; after an
  // error every later call returns the same error.
  std::expected<Event, Error> next();

  // Reads on through the end tag of the innermost open element and returns that element's
  // content exactly as written: everything between its start tag and its end tag.
  std::expected<std::string_view, Error> skip_element();

  // The number of elements open at this point.
  std::size_t depth() const { return open_.size(); }

 private:
  struct OpenElement {
    std::string_view name;
    std::size_t content_begin;
  };

  std::expected<void, Error> track_nesting(const Event& event);

  std::string_view input_;
  Options options_;
  std::size_t pos_ = 0;
  std::vector<OpenElement> open_;
  std::optional<Error> failure_;
};

}  // namespace platform::xml
