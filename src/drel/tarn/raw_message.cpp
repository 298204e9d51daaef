/*
 * Turns a transaction into the TARN request and writes that request as one string. to_raw_message
 * moves the message's attributes, type and id into the attribute map and turns each payload member
 * into a field's text. make_tarn_xml then writes the root's attributes and fields in the maps'
 * iteration order, passing every value and text through append_escaped. append_escaped copies each
 * run of plain bytes with one append and writes an entity for each of the five special bytes.
 */
#include "drel/tarn/raw_message.hpp"

#include <array>
#include <string_view>
#include <utility>

#include "platform/json/writer.hpp"

namespace drel::tarn {
namespace {

// The text each byte is written as, empty for the bytes written as they are. A table walk is
// several times faster here than find_first_of, which searches the set for every byte.
constexpr std::array<std::string_view, 256> ESCAPES = [] {
  std::array<std::string_view, 256> table{};
  table['&'] = "&amp;";
  table['<'] = "&lt;";
  table['>'] = "&gt;";
  table['\''] = "&apos;";
  table['"'] = "&quot;";
  return table;
}();

void append_escaped(std::string& out, std::string_view text) {
  std::size_t plain = 0;  // start of the bytes not yet appended
  // Walks byte by byte and flushes the pending plain run only when an escape is met; for "a<b" it
  // appends "a" at i = 1, then "&lt;", sets plain to 2, and the final append after the loop adds
  // "b".
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::string_view escape = ESCAPES[static_cast<unsigned char>(text[i])];
    if (escape.empty()) continue;
    out.append(text.substr(plain, i - plain));
    out.append(escape);
    plain = i + 1;
  }
  out.append(text.substr(plain));
}

}  // namespace

std::string make_tarn_xml(const TarnRawMessage& message) {
  // Each attribute adds its name and value plus space, '=' and two quotes (4); each field adds its
  // name twice plus "<", ">", "</" and ">" (5); the extra eighth at the reserve leaves room for
  // entities that lengthen the text.
  std::size_t estimate = 13;  // <TARN></TARN>
  for (const auto& [name, value] : message.attributes) estimate += name.size() + value.size() + 4;
  for (const auto& [name, text] : message.fields) estimate += 2 * name.size() + text.size() + 5;
  std::string out;
  out.reserve(estimate + estimate / 8);
  out += "<TARN";
  for (const auto& [name, value] : message.attributes) {
    out += ' ';
    out += name;
    out += "=\"";
    append_escaped(out, value);
    out += '"';
  }
  out += '>';
  for (const auto& [name, text] : message.fields) {
    out += '<';
    out += name;
    out += '>';
    append_escaped(out, text);
    out += "</";
    out += name;
    out += '>';
  }
  out += "</TARN>";
  return out;
}

TarnRawMessage to_raw_message(message::InnerMessage message) {
  TarnRawMessage raw{std::move(message.attributes), {}};
  // insert_or_assign lets these two override any same-named entry carried in the message's own
  // attributes.
  raw.attributes.insert_or_assign("MessageTypeId", std::move(message.message_type_id));
  raw.attributes.insert_or_assign("MessageId", std::move(message.message_id));
  auto& payload = message.payload.members();
  raw.fields.reserve(payload.size());
  for (auto& [name, value] : payload) {
    std::string text;
    // A string payload goes in as its bare text, without JSON quotes.
    if (auto* string = value.get_if<std::string>()) {
      text = std::move(*string);
    } else if (!value.is<std::nullptr_t>()) {
      text = platform::json::to_string(value);
    }
    raw.fields.insert_or_assign(name, std::move(text));
  }
  return raw;
}

}  // namespace drel::tarn
