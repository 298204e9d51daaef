/*
 * Builds the error messages that read_record reports, each carrying the position of the last byte
 * the reader took, and checks the closing bracket of a record read from an array.
 */
#include "platform/json/record.hpp"

namespace platform::json::detail {

Error duplicate_field(const Reader& r, std::string_view name) {
  return r.error("duplicate field `" + std::string(name) + "`");
}

Error missing_field(const Reader& r, std::string_view name) {
  return r.error("missing field `" + std::string(name) + "`");
}

Error invalid_length(const Reader& r, std::size_t length, std::string_view record,
                     std::size_t fields) {
  return r.error("invalid length " + std::to_string(length) + ", expected struct " +
                 std::string(record) + " with " + std::to_string(fields) + " elements");
}

std::expected<void, Error> end_of_record_array(Reader& r) {
  const auto token = r.next();
  if (!token) {
    return std::unexpected(token.error());
  }
  // Any other token means the array holds more elements than the record has fields.
  if (token->kind != Token::Kind::EndArray) {
    return std::unexpected(r.error("trailing characters"));
  }
  return {};
}

}  // namespace platform::json::detail
