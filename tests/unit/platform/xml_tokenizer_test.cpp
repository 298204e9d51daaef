/*
 * Drives the XML pull tokenizer. A Tokenizer built over a string_view and Options returns one
 * Event per next() call, each with a kind, name, attributes, text and byte span, until EndOfInput
 * or an Error that carries a byte offset. The walk helper collects rendered events and spans, so
 * the table-driven suites can compare event sequences and describe() error text, and can check
 * that spans tile the input. Further tests cover what next() returns after an error or the end,
 * the nesting limit, lazy attribute unescaping, skip_element's raw content, and unescape and
 * unescape_lenient.
 */
#include <gtest/gtest.h>

#include <optional>
#include <ranges>
#include <string>
#include <vector>

#include "platform/xml/tokenizer.hpp"
#include "platform/xml/unescape.hpp"

namespace platform::xml {
namespace {

// One line per event: the kind, the name, attributes as name=raw, and the text in brackets.
std::string render(const Event& event) {
  std::string out;
  switch (event.kind) {
    case EventKind::StartTag:
      out = "start";
      break;
    case EventKind::EndTag:
      out = "end";
      break;
    case EventKind::EmptyElement:
      out = "empty";
      break;
    case EventKind::Text:
      out = "text";
      break;
    case EventKind::CData:
      out = "cdata";
      break;
    case EventKind::Comment:
      out = "comment";
      break;
    case EventKind::ProcessingInstruction:
      out = "pi";
      break;
    case EventKind::XmlDeclaration:
      out = "decl";
      break;
    case EventKind::Doctype:
      out = "doctype";
      break;
    case EventKind::EndOfInput:
      out = "eof";
      break;
  }
  // Kinds without a name, such as text, print no name. A processing instruction prints its target
  // as the name and the rest as text, as in "pi go[now ]".
  if (!event.name.empty()) out += " " + std::string(event.name);
  for (const Attribute& attribute : event.attributes) {
    // raw_value is printed without quotes and without decoding references, so e="&foo;" renders as
    // e=&foo;.
    out += " " + std::string(attribute.name) + "=" + std::string(attribute.raw_value);
  }
  if (!event.text.empty()) out += "[" + std::string(event.text) + "]";
  return out;
}

// events and spans run in parallel: index i of each describes the same event.
struct Walk {
  std::vector<std::string> events;
  std::vector<Span> spans;
};

// Every event up to the end of input, or the first error.
std::expected<Walk, Error> walk(std::string_view input, Options options = {}) {
  Tokenizer tokenizer(input, options);
  Walk walk;
  // More events than bytes would mean the tokenizer does not advance.
  for (std::size_t i = 0; i <= input.size() + 1; ++i) {
    // The loop allows input.size() + 2 calls, so every byte may yield an event and EndOfInput
    // still arrives, even for empty input.
    auto event = tokenizer.next();
    // The first error ends the walk, and the events read before it are dropped.
    if (!event) return std::unexpected(event.error());
    if (event->kind == EventKind::EndOfInput) return walk;
    walk.events.push_back(render(*event));
    walk.spans.push_back(event->span);
  }
  // Reached only when the call bound runs out without EndOfInput. The partial walk is still
  // returned so the caller's own checks also run.
  ADD_FAILURE() << "no end of input for " << input;
  return walk;
}

// Options with trim_text on and every other field left at its default.
Options trimming() {
  Options options;
  options.trim_text = true;
  return options;
}

// Options with check_end_names off and every other field left at its default.
Options unchecked() {
  Options options;
  options.check_end_names = false;
  return options;
}

struct EventCase {
  const char* label;
  std::string_view input;
  std::vector<std::string> events;
  // Default options keep text as written and check end tag names, as the cases without options
  // show.
  Options options = {};
};

// The DOCTYPE text runs from after the keyword to its last '>', so a '>' or ']' inside quoted
// literals, comments and PIs of the internal subset does not end it; the keyword may be lower case
// and trailing white space is dropped. Attributes keep document order, repeats and case. With
// trimming, white-space-only text disappears while CDATA stays as written. Unchecked mode accepts
// a leading stray end tag and an element still open at the end.
const EventCase EVENT_CASES[] = {
    {"nested elements with text",
     "<r><a>1</a><b>two</b></r>",
     {"start r", "start a", "text[1]", "end a", "start b", "text[two]", "end b", "end r"}},
    {"prolog with an internal subset holding '>' and ']' in literals, comments and PIs",
     "<?xml version=\"1.0\"?>\n<!DOCTYPE r [<!ENTITY e \"a]>b\"><!-- ']> --><?p ]>?>]><r/>",
     {"decl xml[version=\"1.0\"]", "text[\n]",
      "doctype[r [<!ENTITY e \"a]>b\"><!-- ']> --><?p ]>?>]]", "empty r"}},
    {"lower-case doctype", "<!doctype html ><a/>", {"doctype[html]", "empty a"}},
    {"comment and CDATA inside text",
     "<a>x<!--c-->y<![CDATA[<b>&amp;]]>z</a>",
     {"start a", "text[x]", "comment[c]", "text[y]", "cdata[<b>&amp;]", "text[z]", "end a"}},
    {"processing instructions",
     "<a><?go  now ?><?stop?><?xml-stylesheet href=\"s\"?></a>",
     {"start a", "pi go[now ]", "pi stop", "pi xml-stylesheet[href=\"s\"]", "end a"}},
    {"attributes in document order with repeats and both quotes",
     "<a x=\"1\" X='2' x = \"3\" e=\"&foo;\" q='\"' empty=\"\"/>",
     {"empty a x=1 X=2 x=3 e=&foo; q=\" empty="}},
    {"white space inside tags", "<a\n>t</a\t><b  />", {"start a", "text[t]", "end a", "empty b"}},
    {"'>' in text and attribute values",
     "<a v=\"x>y\">1 > 0</a>",
     {"start a v=x>y", "text[1 > 0]", "end a"}},
    {"multi-byte names, values and text",
     "<Grüße ä=\"ö\">€ 😀</Grüße>",
     {"start Grüße ä=ö", "text[€ 😀]", "end Grüße"}},
    {"names with namespace prefixes, digits, dots and dashes",
     "<ns:a-1.b xml:lang=\"en\"/>",
     {"empty ns:a-1.b xml:lang=en"}},
    {"text outside elements and several top-level elements",
     "x<a/>y<b></b>",
     {"text[x]", "empty a", "text[y]", "start b", "end b"}},
    {"white space kept when not trimming",
     "<a> x </a><b> </b>",
     {"start a", "text[ x ]", "end a", "start b", "text[ ]", "end b"}},
    {"trimming strips text and drops white space, not CDATA",
     "<a>  x y \n</a>\n<b> \t\r\n </b><c><![CDATA[ c ]]></c>",
     {"start a", "text[x y]", "end a", "start b", "end b", "start c", "cdata[ c ]", "end c"},
     trimming()},
    {"unchecked end tags close the innermost element whatever their name",
     "</x><a><b></a></c><d>",
     {"end x", "start a", "start b", "end a", "end c", "start d"},
     unchecked()},
};

class XmlTokenizerEvents : public testing::TestWithParam<EventCase> {};

TEST_P(XmlTokenizerEvents, YieldsEventsInOrder) {
  const EventCase& c = GetParam();
  SCOPED_TRACE(c.label);
  auto result = walk(c.input, c.options);
  ASSERT_TRUE(result) << describe(result.error());
  EXPECT_EQ(result->events, c.events);
  // Unless trimming drops text, the spans of the events tile the input exactly.
  if (c.options.trim_text) return;
  // Each span must begin where the previous one ended, and the last must end at the input size, so
  // no byte is skipped or covered twice.
  std::size_t next = 0;
  for (const Span& span : result->spans) {
    EXPECT_EQ(span.begin, next);
    next = span.end;
  }
  EXPECT_EQ(next, c.input.size());
}

INSTANTIATE_TEST_SUITE_P(Cases, XmlTokenizerEvents, testing::ValuesIn(EVENT_CASES));

struct MalformedCase {
  std::string_view input;
  std::string error;
  Options options = {};
};

// End-of-input errors inside a tag, attribute, comment, CDATA section, DOCTYPE or PI report the
// byte where the enclosing tag or markup begins, such as byte 0 for `<a x=`; the other errors
// report the offending byte. The options in the nesting case lower the limit to 3, so the fourth
// `<a>`, at byte 9, fails. UTF-8 is checked in text, names, attribute values and each kind of
// markup.
const MalformedCase MALFORMED_CASES[] = {
    // Nesting.
    {"<a></b>", "end tag `b` does not match start tag `a` at byte 3"},
    {"<a><b></a></b>", "end tag `a` does not match start tag `b` at byte 6"},
    {"<a><b></b>", "unexpected end of input: element `a` is not closed at byte 10"},
    {"</a>", "end tag `a` has no start tag at byte 0"},
    {"<a><a><a><a>", "elements nested deeper than 3 at byte 9", Options{true, false, 3}},
    // Tags.
    {"<", "unexpected end of input after '<' at byte 0"},
    {"<a>x<", "unexpected end of input after '<' at byte 4"},
    {"< a>", "expected an element name after '<' at byte 1"},
    {"<1a>", "expected an element name after '<' at byte 1"},
    {"<a×>", "expected white space, '>' or '/>' in start tag `a` at byte 2"},
    {"<a", "unexpected end of input in start tag `a` at byte 0"},
    {"<a/", "unexpected end of input in tag `a` at byte 0"},
    {"<a/ >", "expected '>' after '/' in tag `a` at byte 3"},
    {"<a\"x\">", "expected white space, '>' or '/>' in start tag `a` at byte 2"},
    {"<a></", "unexpected end of input in markup at byte 3"},
    {"<a></ a>", "expected an element name after '</' at byte 5"},
    {"<a></a", "unexpected end of input in end tag `a` at byte 3"},
    {"<a></a b>", "expected '>' to end end tag `a` at byte 7"},
    // Attributes.
    {"<a x>", "expected '=' after attribute `x` at byte 4"},
    {"<a x y=\"1\">", "expected '=' after attribute `x` at byte 5"},
    {"<a x=1>", "value of attribute `x` is not in quotes at byte 5"},
    {"<a x=\"1'>", "unexpected end of input in attribute `x` at byte 0"},
    {"<a x=", "unexpected end of input in attribute `x` at byte 0"},
    {"<a x=\"1\"y=\"2\">", "expected white space, '>' or '/>' in start tag `a` at byte 8"},
    {"<a =\"1\">", "expected an attribute name in start tag `a` at byte 3"},
    // Other markup.
    {"<!-- x", "unexpected end of input in comment at byte 0"},
    {"<!-", "unexpected end of input in markup at byte 0"},
    {"<a><![CDATA[x]]</a>", "unexpected end of input in CDATA section at byte 3"},
    {"<!DOCTYPE r [<!ENTITY e \"]>\">", "unexpected end of input in DOCTYPE at byte 0"},
    {"<!DOCTYPE r [<!-- ]> -->", "unexpected end of input in DOCTYPE at byte 0"},
    {"<!ELEMENT a>", "malformed markup after '<!' at byte 0"},
    {"<?pi x", "unexpected end of input in processing instruction `pi` at byte 0"},
    {"<?pi?x?>", "expected white space after processing instruction `pi` at byte 4"},
    {"<? x?>", "expected a target name after '<?' at byte 2"},
    // UTF-8: stray continuation, overlong, surrogate, beyond U+10FFFF, cut short.
    {"<a>\x80</a>", "invalid UTF-8 at byte 3"},
    {"<a>ok \xC0\xAF</a>", "invalid UTF-8 at byte 6"},
    {"<a>\xED\xA0\x80</a>", "invalid UTF-8 at byte 3"},
    {"<a>\xF4\x90\x80\x80</a>", "invalid UTF-8 at byte 3"},
    {"<a>\xE2\x82</a>", "invalid UTF-8 at byte 3"},
    {"\xE2\x82", "invalid UTF-8 at byte 0"},
    {"<ab\xC3>", "invalid UTF-8 at byte 3"},
    {"<a x\xFF=\"1\"/>", "invalid UTF-8 at byte 4"},
    {"<a x=\"ok \xFE\"/>", "invalid UTF-8 at byte 9"},
    {"<!--\xFF-->", "invalid UTF-8 at byte 4"},
    {"<![CDATA[\xFF]]>", "invalid UTF-8 at byte 9"},
    {"<?pi \xFF?>", "invalid UTF-8 at byte 5"},
    {"<!DOCTYPE \xFF>", "invalid UTF-8 at byte 10"},
};

class XmlTokenizerMalformed : public testing::TestWithParam<MalformedCase> {};

TEST_P(XmlTokenizerMalformed, FailsWithPosition) {
  const MalformedCase& c = GetParam();
  auto result = walk(c.input, c.options);
  ASSERT_FALSE(result) << "accepted " << c.input;
  // describe renders the Error as its message followed by " at byte N".
  EXPECT_EQ(describe(result.error()), c.error);
}

INSTANTIATE_TEST_SUITE_P(Cases, XmlTokenizerMalformed, testing::ValuesIn(MALFORMED_CASES));

TEST(XmlTokenizer, ErrorAndEndOfInputRepeat) {
  Tokenizer failed("<a></b><c/>");
  ASSERT_TRUE(failed.next());
  // The first call yields `start a`; the mismatched `</b>` fails on this second call.
  auto first = failed.next();
  ASSERT_FALSE(first);
  // A failed tokenizer stays failed: the next call returns an equal error instead of resuming at
  // `<c/>`.
  auto again = failed.next();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), first.error());

  Tokenizer finished("<a/>");
  ASSERT_TRUE(finished.next());
  // After the end, each further call returns EndOfInput again, with the empty span {4, 4} at the
  // end of the input.
  for (int i = 0; i < 2; ++i) {
    auto event = finished.next();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->kind, EventKind::EndOfInput);
    EXPECT_EQ(event->span, (Span{4, 4}));
  }
}

TEST(XmlTokenizer, DeepNestingStopsAtTheDefaultLimit) {
  std::string deep;
  // The 1025th `<a>` starts at byte 1024 * 3 = 3072, where the default limit rejects it, well
  // before the input runs out.
  for (int i = 0; i < 100000; ++i) deep += "<a>";
  auto result = walk(deep);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), (Error{"elements nested deeper than 1024", 1024 * 3}));

  std::string allowed;
  // Exactly 1024 levels pass: 1024 start events and 1024 end events give 2048.
  for (int i = 0; i < 1024; ++i) allowed += "<a>";
  for (int i = 0; i < 1024; ++i) allowed += "</a>";
  auto walked = walk(allowed);
  ASSERT_TRUE(walked) << describe(walked.error());
  EXPECT_EQ(walked->events.size(), 2048u);
}

// Callers may run range algorithms over the attributes.
static_assert(std::ranges::input_range<Attributes>);

TEST(XmlTokenizer, AttributeValuesAreUnescapedOnRequest) {
  // Tokenizing does not decode attribute values, so the undefined &foo; fails only when its
  // value() is called.
  Tokenizer tokenizer("<a v=\"a &amp; b\" n='&#x41;' w=\"&foo;\">");
  auto event = tokenizer.next();
  ASSERT_TRUE(event);
  std::vector<std::expected<std::string, UnescapeError>> values;
  for (const Attribute& attribute : event->attributes) values.push_back(attribute.value());
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[0], "a & b");
  EXPECT_EQ(values[1], "A");
  // Offset 0 counts from the start of the attribute's raw value, not from the start of the
  // document.
  EXPECT_EQ(values[2],
            std::unexpected(UnescapeError{UnescapeErrorKind::UndefinedEntity, "&foo;", 0}));
}

struct SkipCase {
  const char* label;
  std::string_view input;
  // The number of events read before skipping the element then open.
  int events_before;
  // Either the raw bytes between the open element's tags or the error that skip_element returns.
  std::expected<std::string_view, Error> content;
  // The event after the skipped element.
  std::string following;
  Options options = {};
};

// skip_element returns the bytes between the end of the innermost open start tag and its matching
// end tag, as written: references stay encoded, trimming is not applied, and an inner element of
// the same name is kept whole. It returns the whole content even when part of it was already read,
// and the next event follows the closing tag. With unchecked names, any end tag closes the
// innermost element, so `</d>` ends `v`.
const SkipCase SKIP_CASES[] = {
    {"nested markup as written", "<r><v>x<b/>y<!--c--></v><n/></r>", 2, "x<b/>y<!--c-->",
     "empty n"},
    {"references not decoded", "<v>a &amp; b</v>", 1, "a &amp; b", "eof"},
    {"empty element content", "<v></v><n/>", 1, "", "empty n"},
    {"an inner element of the same name", "<v><v>in</v></v><n/>", 1, "<v>in</v>", "empty n"},
    {"from inside the content, the whole content", "<v>a<b/>c</v>", 2, "a<b/>c", "eof"},
    {"untrimmed although text is trimmed", "<v>  x  </v>", 1, "  x  ", "eof", trimming()},
    {"unchecked end tag names", "<v><b></c></d>x", 1, "<b></c>", "text[x]", unchecked()},
    {"mismatched end tag inside", "<v><b></v>", 1,
     std::unexpected(Error{"end tag `v` does not match start tag `b`", 6}), ""},
    {"input ends inside, unchecked", "<v>x", 1,
     std::unexpected(Error{"unexpected end of input: element `v` is not closed", 4}), "",
     unchecked()},
    {"no element open", "<v/>", 1, std::unexpected(Error{"no open element to skip", 4}), "eof"},
};

class XmlTokenizerSkip : public testing::TestWithParam<SkipCase> {};

TEST_P(XmlTokenizerSkip, ReturnsRawContent) {
  const SkipCase& c = GetParam();
  SCOPED_TRACE(c.label);
  Tokenizer tokenizer(c.input, c.options);
  for (int i = 0; i < c.events_before; ++i) ASSERT_TRUE(tokenizer.next());
  EXPECT_EQ(tokenizer.skip_element(), c.content);
  // An empty `following` leaves the state after a failed skip unchecked.
  if (c.following.empty()) return;
  auto following = tokenizer.next();
  ASSERT_TRUE(following) << describe(following.error());
  EXPECT_EQ(render(*following), c.following);
}

INSTANTIATE_TEST_SUITE_P(Cases, XmlTokenizerSkip, testing::ValuesIn(SKIP_CASES));

// The content of an element can also be cut from the input by the spans of its tags.
TEST(XmlTokenizer, SpansDelimitRawContent) {
  std::string_view input = "<r><v a='1'>x &lt; <b>y</b></v></r>";
  Tokenizer tokenizer(input);
  std::optional<std::size_t> content_begin;
  std::string_view content;
  while (true) {
    auto event = tokenizer.next();
    ASSERT_TRUE(event);
    if (event->kind == EventKind::EndOfInput) break;
    // Content begins at the end of the start tag's span and stops at the begin of the end tag's
    // span. The input holds only one `v`, so exactly one pair is found.
    if (event->kind == EventKind::StartTag && event->name == "v") content_begin = event->span.end;
    if (event->kind == EventKind::EndTag && event->name == "v") {
      ASSERT_TRUE(content_begin);
      content = input.substr(*content_begin, event->span.begin - *content_begin);
    }
  }
  EXPECT_EQ(content, "x &lt; <b>y</b>");
}

struct UnescapeCase {
  std::string_view input;
  std::string output;
};

// Covers the five predefined entities and decimal and hex references, with leading zeros or either
// letter case in hex digits. Code points up to U+10FFFF come out as UTF-8. Each reference is
// decoded once, so &amp;lt; yields &lt;.
const UnescapeCase UNESCAPE_CASES[] = {
    {"", ""},
    {"plain text", "plain text"},
    {"&lt;&gt;&amp;&apos;&quot;", "<>&'\""},
    {"&amp;lt;", "&lt;"},
    {"a&#65;&#x42;&#x6a;&#x6A;", "aABjj"},
    {"&#00065;&#1;", "A\x01"},
    {"&#xE9;&#x20AC;&#8364;", "é€€"},
    {"&#x1F600;", "😀"},
    {"&#xD7FF;&#xE000;&#x10FFFF;", "\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF"},
};

TEST(XmlUnescape, DecodesReferences) {
  for (const auto& c : UNESCAPE_CASES) {
    EXPECT_EQ(unescape(c.input), c.output) << c.input;
    // Strict and lenient decoding agree on well-formed input, and lenient then records no errors.
    auto lenient = unescape_lenient(c.input);
    EXPECT_EQ(lenient.text, c.output) << c.input;
    EXPECT_TRUE(lenient.errors.empty()) << c.input;
  }
}

struct BadReferenceCase {
  std::string_view input;
  std::string description;
};

// Entity names are case-sensitive. A reference with no ';' before white space, another '&' or the
// end is unterminated, and the error quotes it up to that point. Character references must be
// nonzero and not surrogates (57343 is 0xDFFF). They must also be at most 0x10FFFF and written
// with plain digits after `&#` or lower-case `&#x`. Only the first bad reference is reported, so
// `&worse;` is never named.
const BadReferenceCase BAD_REFERENCE_CASES[] = {
    {"x &foo; y", "undefined entity `&foo;` at byte 2"},
    {"&LT;", "undefined entity `&LT;` at byte 0"},
    {"&;", "undefined entity `&;` at byte 0"},
    {"ok &amp; &bad; &worse;", "undefined entity `&bad;` at byte 9"},
    {"AT&T", "unterminated reference `&T` at byte 2"},
    {"a & b;", "unterminated reference `&` at byte 2"},
    {"&amp", "unterminated reference `&amp` at byte 0"},
    {"&a&amp;", "unterminated reference `&a` at byte 0"},
    {"&#0;", "invalid character reference `&#0;` at byte 0"},
    {"&#x0;", "invalid character reference `&#x0;` at byte 0"},
    {"&#xD800;", "invalid character reference `&#xD800;` at byte 0"},
    {"&#57343;", "invalid character reference `&#57343;` at byte 0"},
    {"&#x110000;", "invalid character reference `&#x110000;` at byte 0"},
    {"&#99999999999999999999;", "invalid character reference `&#99999999999999999999;` at byte 0"},
    {"&#x;", "invalid character reference `&#x;` at byte 0"},
    {"&#;", "invalid character reference `&#;` at byte 0"},
    {"&#12a;", "invalid character reference `&#12a;` at byte 0"},
    {"&#X41;", "invalid character reference `&#X41;` at byte 0"},
    {"&#+65;", "invalid character reference `&#+65;` at byte 0"},
    {"&#-1;", "invalid character reference `&#-1;` at byte 0"},
};

TEST(XmlUnescape, ReportsTheFirstBadReference) {
  for (const auto& c : BAD_REFERENCE_CASES) {
    auto result = unescape(c.input);
    ASSERT_FALSE(result) << c.input;
    EXPECT_EQ(describe(result.error()), c.description) << c.input;
  }
}

TEST(XmlUnescape, LenientKeepsBadReferencesAsWritten) {
  // Lenient decoding copies each bad reference as written and decodes the good ones. It records
  // every error with its byte offset in the input, not the output: `&#0;` starts at 16 and the
  // final lone `&` at 22.
  auto result = unescape_lenient("x &foo; y &amp; &#0; z&");
  EXPECT_EQ(result.text, "x &foo; y & &#0; z&");
  EXPECT_EQ(result.errors, (std::vector<UnescapeError>{
                               {UnescapeErrorKind::UndefinedEntity, "&foo;", 2},
                               {UnescapeErrorKind::InvalidCharacterReference, "&#0;", 16},
                               {UnescapeErrorKind::UnterminatedReference, "&", 22},
                           }));
}

}  // namespace
}  // namespace platform::xml
