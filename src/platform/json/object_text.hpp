#pragma once
// A JSON object kept as text, for carrying one through unchanged without building its members.

#include <string>
#include <utility>

namespace platform::json {

// The compact text that Writer makes of an object. Read<ObjectText> copies an object that
// arrives in that form, but for the order of members, as it lies (objects out of order member
// by member) and writes any other through its tree; Writer::value(const ObjectText&) writes it
// back as it stands.
class ObjectText {
 public:
  ObjectText() = default;
  explicit ObjectText(std::string compact) : text_(std::move(compact)) {}

  const std::string& text() const { return text_; }

  bool operator==(const ObjectText&) const = default;

 private:
  std::string text_ = "{}";
};

}  // namespace platform::json
