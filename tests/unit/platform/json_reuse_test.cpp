// Memory that reading keeps from one document to the next on a thread: the reader's copy of
// the text and its tokens, and the member names of the objects being built. A document must
// see nothing of the one before it, and readers alive at once must not share anything.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "platform/json/read.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/writer.hpp"

namespace json = platform::json;

namespace {

// The document as written back, or its error.
std::string reread(std::string_view text) {
  const auto value = json::read_document<json::Value>(text);
  return value ? json::to_string(*value) : value.error().text;
}

// An array of `count` strings of `length` letters.
std::string long_array(std::size_t count, std::size_t length) {
  std::string text = "[";
  for (std::size_t i = 0; i < count; ++i) {
    text += i == 0 ? "\"" : ",\"";
    text.append(length, 'x');
    text += '"';
  }
  return text + "]";
}

// An object of `count` members "m0": 0, "m1": 1, ...
std::string wide_object(std::size_t count) {
  std::string text = "{";
  for (std::size_t i = 0; i < count; ++i) {
    text += (i == 0 ? "\"m" : ",\"m") + std::to_string(i) + "\":" + std::to_string(i);
  }
  return text + "}";
}

struct SequenceCase {
  std::string name;
  std::string before;  // read first, on the same thread
  std::string text;
  std::string expected;  // `text` written back, or its error
};

class JsonAfterAnotherDocument : public testing::TestWithParam<SequenceCase> {};

TEST_P(JsonAfterAnotherDocument, SeesOnlyItsOwnText) {
  (void)reread(GetParam().before);
  EXPECT_EQ(reread(GetParam().text), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, JsonAfterAnotherDocument,
    testing::Values(
        // The rest of the longer text stays in the reused copy, past the end of this one,
        // and would complete it.
        SequenceCase{"CutArray", "[1,2,3]", "[1", "EOF while parsing a list at line 1 column 2"},
        SequenceCase{"CutString", R"(["abc", "def"])", R"(["abc)",
                     "EOF while parsing a string at line 1 column 5"},
        SequenceCase{"CutObject", R"({"a":1,"b":2})", R"({"a":1)",
                     "EOF while parsing an object at line 1 column 6"},
        // Storage too large to keep is freed; the next document gets storage of its own.
        SequenceCase{"AfterLargeDocument", long_array(1000, 100), R"({"b":[true,null]})",
                     R"({"b":[true,null]})"},
        SequenceCase{"AfterManyNames", wide_object(5000), R"({"b":1,"a":{"d":2,"c":3}})",
                     R"({"a":{"c":3,"d":2},"b":1})"}),
    [](const testing::TestParamInfo<SequenceCase>& info) { return info.param.name; });

TEST(JsonReaderReuse, ReadersAliveAtOnceKeepTheirOwnText) {
  json::Reader first(R"(["first", "one"])");
  json::Reader second(R"(["second", "two"])");
  ASSERT_TRUE(first.next().has_value());
  ASSERT_TRUE(second.next().has_value());
  EXPECT_EQ(first.next()->text(), "first");
  EXPECT_EQ(second.next()->text(), "second");
  // A document read whole while both are alive.
  EXPECT_EQ(reread(R"(["third"])"), R"(["third"])");
  EXPECT_EQ(first.next()->text(), "one");
  EXPECT_EQ(second.next()->text(), "two");
}

TEST(JsonReaderReuse, AMovedReaderKeepsItsText) {
  json::Reader moved(R"(["kept", 1])");
  ASSERT_TRUE(moved.next().has_value());
  json::Reader reader(std::move(moved));
  EXPECT_EQ(reader.next()->text(), "kept");
  EXPECT_EQ(reread(R"(["other"])"), R"(["other"])");
  EXPECT_EQ(reader.next()->unsigned_int, 1u);
  ASSERT_TRUE(reader.next().has_value());
  EXPECT_TRUE(reader.finish().has_value());
}

// The storage of a reader is that of the last one destroyed on the thread.
TEST(JsonReaderReuse, ASmallDocumentReusesTheStorageOfTheLastOne) {
  const auto text_address = [](std::string_view text) {
    json::Reader r(text);
    return r.next()->text_data;
  };
  const char* const first = text_address(R"("abc")");
  EXPECT_EQ(text_address(R"("def")"), first);
}

// Building an object with many members grows the names of the objects around it.
TEST(JsonReaderReuse, NamesOfAnOuterObjectSurviveALargeInnerOne) {
  const std::string text = R"({"z":1,"y":)" + wide_object(3000) + R"(,"x":{"w":2},"y2":3})";
  const auto value = json::read_document<json::Object>(text);
  ASSERT_TRUE(value.has_value()) << value.error().text;
  std::string names;
  for (const auto& [name, member] : *value) {
    names += name + ' ';
  }
  EXPECT_EQ(names, "x y y2 z ");
  EXPECT_EQ(value->at("y").get_if<json::Object>()->size(), 3000u);
  EXPECT_EQ(json::to_string(value->at("x")), R"({"w":2})");
}

}  // namespace
