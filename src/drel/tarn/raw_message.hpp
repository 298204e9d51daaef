#pragma once
// A TARN document before it is written, the one writer of TARN documents, and the request
// built from a transaction.
//
// Documents have no declaration and no white space between tags:
//   <TARN name="value" ...><field>text</field>...</TARN>
// Attributes and fields come out in the maps' order.

#include <string>
#include <unordered_map>

#include "drel/message.hpp"

namespace drel::tarn {

struct TarnRawMessage {
  // Attributes of the root element.
  std::unordered_map<std::string, std::string> attributes;
  // Child elements of the root: name to text content.
  std::unordered_map<std::string, std::string> fields;

  bool operator==(const TarnRawMessage&) const = default;
};

// Values and texts are escaped (& < > ' "); names are written as stored, unchecked.
// Writing into memory cannot fail.
std::string make_tarn_xml(const TarnRawMessage& message);

// The request to the TARN service: the message's attributes plus "MessageTypeId" and
// "MessageId"; each payload member as a field: a string as its text, null as the empty text,
// any other value as its compact JSON. The time, time zone and organisation are not sent.
TarnRawMessage to_raw_message(message::InnerMessage message);

}  // namespace drel::tarn
