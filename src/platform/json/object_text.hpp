#pragma once
// A JSON object kept as text, for carrying one through unchanged without building its members.

#include <string>
#include <utility>

namespace platform::json {

// The compact text that Writer makes of an object, but for the order of its own members, which
// is any: Read<ObjectText> takes an object that arrives in that form as it lies, member by
// member, and writes any other through its tree; Writer::raw writes it back.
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
