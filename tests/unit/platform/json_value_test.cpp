// Objects: members kept sorted by name whatever order they come in, the last of equal names
// kept, and the std::map-like interface the code uses on payloads.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/json/value.hpp"
#include "platform/json/writer.hpp"

namespace json = platform::json;

namespace {

// Collects the names in iteration order, so comparing the result with a vector checks the sorted
// order directly.
std::vector<std::string> names(const json::Object& object) {
  std::vector<std::string> out;
  for (const auto& [name, value] : object) {
    out.push_back(name);
  }
  return out;
}

// The expected order compares bytes as unsigned values: "B" (0x42) sorts before "ab", a name sorts
// before any longer name it begins, and "é", whose first byte is above 0x7F, comes last. Of the
// three "b" entries and the two "abcdefgh0" entries, only the last values, 11 and 12, remain.
TEST(JsonObject, SortsNamesByBytesAndKeepsTheLastOfEqualNames) {
  // Names that share their first eight bytes, or differ only past a shorter one's end, or by
  // a byte above 0x7F, or by an embedded zero byte.
  const std::string zero("ab\0", 3);
  json::Object object(std::vector<json::Object::value_type>{{"é", 1},
                                                            {"abcdefgh1", 2},
                                                            {"b", 3},
                                                            {zero, 4},
                                                            {"abcdefgh", 5},
                                                            {"abcdefgh0", 6},
                                                            {"ab", 7},
                                                            {"", 8},
                                                            {"b", 9},
                                                            {"B", 10},
                                                            {"b", 11},
                                                            {"abcdefgh0", 12}});
  EXPECT_EQ(names(object), (std::vector<std::string>{"", "B", "ab", zero, "abcdefgh", "abcdefgh0",
                                                     "abcdefgh1", "b", "é"}));
  EXPECT_EQ(object.at("b"), json::Value(11));
  EXPECT_EQ(object.at("abcdefgh0"), json::Value(12));
  // The initializer-list constructor follows the same rule, so "k" is written once, with 3.
  EXPECT_EQ(json::to_string(json::Object{{"k", 1}, {"a", 2}, {"k", 3}}), R"({"a":2,"k":3})");
}

// try_emplace and emplace report false and keep an existing value, insert_or_assign overwrites it
// and reports whether the name was new, and operator[] inserts a null.
TEST(JsonObject, InsertsAndErasesInPlace) {
  json::Object object{{"m", 1}};
  EXPECT_TRUE(object.try_emplace("z", 2).second);
  EXPECT_FALSE(object.try_emplace("m", 3).second);  // keeps 1
  EXPECT_TRUE(object.emplace("a", 4).second);
  EXPECT_FALSE(object.emplace("a", 5).second);  // keeps 4
  EXPECT_FALSE(object.insert_or_assign("z", "y").second);
  EXPECT_TRUE(object.insert_or_assign("b", true).second);
  object["c"];  // null
  object["m"] = 6;
  EXPECT_EQ(json::to_string(object), R"({"a":4,"b":true,"c":null,"m":6,"z":"y"})");

  EXPECT_EQ(object.erase("b"), 1u);
  EXPECT_EQ(object.erase("b"), 0u);
  // Erasing through an iterator returns the next member in sorted order, here "c", since "b" is
  // already gone.
  EXPECT_EQ(object.erase(object.find("a"))->first, "c");
  EXPECT_EQ(names(object), (std::vector<std::string>{"c", "m", "z"}));
  EXPECT_EQ(object.size(), 3u);
  object.clear();
  EXPECT_TRUE(object.empty());
}

TEST(JsonObject, LooksUpByName) {
  const json::Object object{{"b", 2}, {"a", 1}};
  EXPECT_EQ(object.find("b")->second, json::Value(2));
  EXPECT_EQ(object.find("c"), object.end());
  EXPECT_EQ(object.find(""), object.end());
  EXPECT_TRUE(object.contains("a"));
  EXPECT_FALSE(object.contains("ab"));
  EXPECT_EQ(object.at("a"), json::Value(1));
  // at behaves like std::map::at and throws std::out_of_range for a missing name.
  EXPECT_THROW((void)object.at("c"), std::out_of_range);
  // Equality compares the sorted members, so the order of construction does not matter.
  EXPECT_EQ(object, (json::Object{{"a", 1}, {"b", 2}}));
  EXPECT_NE(object, (json::Object{{"a", 1}, {"b", 3}}));
}

}  // namespace
