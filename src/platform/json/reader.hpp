#pragma once
// A pull reader over one JSON document: the typed readers (read.hpp, record.hpp) take its
// tokens one by one, so that reading a record is plain recursive descent, or a whole value's
// tokens at once.
//
// The whole document is tokenized up front, in one pass that stops at the depth limit; a
// syntax error, an over-deep nesting or a number out of range becomes the error that `next()`
// returns once every token before it has been taken. Errors therefore surface in document
// order, whether the malformed part belongs to a member that is read or to one that is
// skipped.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/error.hpp"

namespace platform::json {

// Arrays and objects nested deeper than this fail the read.
inline constexpr std::size_t MAX_DEPTH = 128;

// The most memory a thread keeps, of each kind it keeps, from the documents it has read for
// those it will read.
inline constexpr std::size_t MAX_SPARE_BYTES = 64 * 1024;

struct Token {
  enum class Kind : std::uint8_t {
    Null,
    Bool,
    NegativeInt,  // an integer below zero that fits in int64
    UnsignedInt,  // an integer from zero that fits in uint64
    Double,       // any other number, integers beyond 64 bits included
    String,
    Key,
    BeginObject,
    EndObject,
    BeginArray,
    EndArray,
  };

  Kind kind = Kind::Null;
  // BeginObject and BeginArray: whether the value's text is what Writer writes of it, the
  // order of objects' members aside (canonical: no white space, strings and numbers in the
  // writer's form), and whether every object in it, itself included, has its members in
  // ascending byte order of their names, each name once (ordered).
  bool canonical = false;
  bool ordered = false;
  // String and Key: the length of the text. BeginObject and BeginArray: the number of
  // members or elements, for reserving room for them.
  std::uint32_t size = 0;
  std::size_t end = 0;  // offset just past the token in the document
  union {
    bool boolean;
    std::int64_t negative;
    std::uint64_t unsigned_int;
    double real;
    const char* text_data;  // String and Key: the decoded text, owned by the reader
    // BeginObject and BeginArray: how many tokens further the matching end token is; 0 when
    // the document fails before it.
    std::size_t skip;
  };

  Token() : unsigned_int(0) {}
  std::string_view text() const { return {text_data, size}; }
};

// Holds a copy of the text (strings are decoded in it) and about 24 bytes per token; `text`
// itself must outlive the reader, which returns slices of it (raw_value) and reads it for
// error positions.
//
// Each thread keeps the copy and the token vector of the last reader it destroyed for the next
// reader it makes, so that a document costs no allocation of its own: for a 1 KB message both
// are beyond the sizes malloc caches per thread, and took its slow path for every document. A
// reader made while another one holds them allocates its own; storage larger than
// MAX_SPARE_BYTES is freed rather than kept, so that one large document does not hold its
// memory for the life of the thread.
class Reader {
 public:
  explicit Reader(std::string_view text);
  Reader(Reader&&) noexcept = default;
  Reader& operator=(Reader&&) noexcept = default;
  ~Reader();

  // Takes the next token. String and key texts stay valid as long as the reader.
  std::expected<Token, Error> next() {
    if (next_ == storage_.tokens.size()) [[unlikely]] {
      return std::unexpected(end_error());
    }
    return storage_.tokens[next_++];
  }
  // The next token, without taking it.
  std::expected<Token, Error> peek() const {
    if (next_ == storage_.tokens.size()) [[unlikely]] {
      return std::unexpected(end_error());
    }
    return storage_.tokens[next_];
  }
  // Takes one whole value, however deeply nested, at once, and returns its tokens: a whole,
  // well-formed value, which the caller may walk (jumping over nested values by their `skip`)
  // without further checks.
  std::expected<std::span<const Token>, Error> take_value();
  std::expected<void, Error> skip_value();
  // Takes one whole value and returns its source text (for reading it again in another way).
  std::expected<std::string_view, Error> raw_value();
  // The text read.
  std::string_view text() const { return text_; }
  // Succeeds when the document holds nothing but white space after the value taken.
  std::expected<void, Error> finish() const;

  // `message` with the position of the last byte taken.
  Error error(std::string_view message) const;
  // "invalid type: <token>, expected <expected>", for a value of the wrong JSON type.
  Error invalid_type(const Token& token, std::string_view expected) const;
  // "invalid value: <token>, expected <expected>", for a value of the right type out of range.
  Error invalid_value(const Token& token, std::string_view expected) const;

 private:
  std::size_t position() const { return next_ == 0 ? 0 : storage_.tokens[next_ - 1].end; }
  std::size_t begin_of(const Token& token) const;
  Error end_error() const;

  // What a reader owns beyond its text, and what a thread keeps for its next reader.
  struct Storage {
    std::unique_ptr<char[]> buffer;  // copy of the text in which strings are decoded in place
    std::size_t buffer_size = 0;
    std::vector<Token> tokens;
  };
  // The calling thread's spare storage, which the next reader takes.
  static Storage& spare();

  std::string_view text_;
  Storage storage_;
  std::size_t next_ = 0;
  std::string failure_;          // why tokenizing stopped early, empty when it did not
  std::size_t failure_end_ = 0;  // the position of that failure
};

}  // namespace platform::json
