#include "platform/json/read.hpp"

namespace platform::json {
namespace detail {

std::expected<std::uint64_t, Error> read_unsigned(Reader& r, std::uint64_t max,
                                                  std::string_view type_name) {
  const auto token = r.next();
  if (!token) {
    return std::unexpected(token.error());
  }
  switch (token->kind) {
    case Token::Kind::UnsignedInt:
      if (token->unsigned_int <= max) {
        return token->unsigned_int;
      }
      [[fallthrough]];
    case Token::Kind::NegativeInt:
      return std::unexpected(r.invalid_value(*token, type_name));
    default:
      return std::unexpected(r.invalid_type(*token, type_name));
  }
}

std::expected<std::int64_t, Error> read_signed(Reader& r, std::int64_t min, std::int64_t max,
                                               std::string_view type_name) {
  const auto token = r.next();
  if (!token) {
    return std::unexpected(token.error());
  }
  switch (token->kind) {
    case Token::Kind::UnsignedInt:
      if (token->unsigned_int <= static_cast<std::uint64_t>(max)) {
        return static_cast<std::int64_t>(token->unsigned_int);
      }
      return std::unexpected(r.invalid_value(*token, type_name));
    case Token::Kind::NegativeInt:
      if (token->negative >= min) {
        return token->negative;
      }
      return std::unexpected(r.invalid_value(*token, type_name));
    default:
      return std::unexpected(r.invalid_type(*token, type_name));
  }
}

namespace {

std::expected<void, Error> begin(Reader& r, Token::Kind kind, std::string_view expected) {
  const auto token = r.next();
  if (!token) {
    return std::unexpected(token.error());
  }
  if (token->kind != kind) {
    return std::unexpected(r.invalid_type(*token, expected));
  }
  return {};
}

}  // namespace

std::expected<void, Error> begin_array(Reader& r, std::string_view expected) {
  return begin(r, Token::Kind::BeginArray, expected);
}

std::expected<void, Error> begin_object(Reader& r, std::string_view expected) {
  return begin(r, Token::Kind::BeginObject, expected);
}

std::expected<bool, Error> end_of_array(Reader& r) {
  const auto token = r.peek();
  if (!token) {
    return std::unexpected(token.error());
  }
  if (token->kind != Token::Kind::EndArray) {
    return false;
  }
  (void)r.next();
  return true;
}

std::expected<std::optional<std::string_view>, Error> next_key(Reader& r) {
  // Inside an object the tokenizer yields only names and the closing brace.
  const auto token = r.next();
  if (!token) {
    return std::unexpected(token.error());
  }
  if (token->kind == Token::Kind::Key) {
    return token->text();
  }
  return std::nullopt;
}

}  // namespace detail

std::expected<bool, Error> Read<bool>::from(Reader& r) {
  const auto token = r.next();
  if (!token) {
    return std::unexpected(token.error());
  }
  if (token->kind != Token::Kind::Bool) {
    return std::unexpected(r.invalid_type(*token, "a boolean"));
  }
  return token->boolean;
}

std::expected<std::string, Error> Read<std::string>::from(Reader& r) {
  const auto token = r.next();
  if (!token) {
    return std::unexpected(token.error());
  }
  if (token->kind != Token::Kind::String) {
    return std::unexpected(r.invalid_type(*token, "a string"));
  }
  return std::string(token->text());
}

std::expected<double, Error> Read<double>::from(Reader& r) {
  const auto token = r.next();
  if (!token) {
    return std::unexpected(token.error());
  }
  switch (token->kind) {
    case Token::Kind::Double:
      return token->real;
    case Token::Kind::UnsignedInt:
      return static_cast<double>(token->unsigned_int);
    case Token::Kind::NegativeInt:
      return static_cast<double>(token->negative);
    default:
      return std::unexpected(r.invalid_type(*token, "f64"));
  }
}

namespace {

// The value that starts with `token`, already taken. Payloads are read through here, so it
// takes each token once, without peeking.
std::expected<Value, Error> read_value(Reader& r, const Token& token) {
  switch (token.kind) {
    case Token::Kind::Null:
      return Value();
    case Token::Kind::Bool:
      return Value(token.boolean);
    case Token::Kind::NegativeInt:
      return Value(token.negative);
    case Token::Kind::UnsignedInt:
      return Value(token.unsigned_int);
    case Token::Kind::Double:
      return Value(token.real);
    case Token::Kind::String:
      return Value(token.text());
    case Token::Kind::BeginObject: {
      std::expected<Value, Error> result(std::in_place, Object());
      Object& object = *result->get_if<Object>();
      for (;;) {
        const auto key = r.next();  // a name or the closing brace
        if (!key) {
          return std::unexpected(key.error());
        }
        if (key->kind != Token::Kind::Key) {
          return result;
        }
        const auto first = r.next();
        if (!first) {
          return std::unexpected(first.error());
        }
        auto member = read_value(r, *first);
        if (!member) {
          return member;
        }
        object.insert_or_assign(std::string(key->text()), std::move(*member));
      }
    }
    case Token::Kind::BeginArray: {
      std::expected<Value, Error> result(std::in_place, Array());
      Array& array = *result->get_if<Array>();
      for (;;) {
        const auto first = r.next();
        if (!first) {
          return std::unexpected(first.error());
        }
        if (first->kind == Token::Kind::EndArray) {
          return result;
        }
        auto element = read_value(r, *first);
        if (!element) {
          return element;
        }
        array.push_back(std::move(*element));
      }
    }
    default:
      return std::unexpected(r.invalid_type(token, "any valid JSON value"));
  }
}

}  // namespace

std::expected<Value, Error> Read<Value>::from(Reader& r) {
  const auto token = r.next();
  if (!token) {
    return std::unexpected(token.error());
  }
  return read_value(r, *token);
}

std::expected<std::size_t, Error> read_unit_variant(Reader& r, std::string_view enum_name,
                                                    std::span<const std::string_view> names) {
  const auto token = r.next();
  if (!token) {
    return std::unexpected(token.error());
  }
  const bool object_form = token->kind == Token::Kind::BeginObject;
  std::string_view name;
  if (object_form) {
    const auto key = detail::next_key(r);
    if (!key) {
      return std::unexpected(key.error());
    }
    if (!*key) {
      return std::unexpected(r.error("invalid length 0, expected map with a single key"));
    }
    name = **key;
  } else if (token->kind == Token::Kind::String) {
    name = token->text();
  } else {
    return std::unexpected(r.invalid_type(*token, "enum " + std::string(enum_name)));
  }

  std::size_t index = 0;
  while (index < names.size() && names[index] != name) {
    ++index;
  }
  if (index == names.size()) {
    std::string message = "unknown variant `" + std::string(name) + "`, expected one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      message += i == 0 ? "`" : ", `";
      message += names[i];
      message += '`';
    }
    return std::unexpected(r.error(message));
  }

  if (object_form) {
    const auto value = r.next();
    if (!value) {
      return std::unexpected(value.error());
    }
    if (value->kind != Token::Kind::Null) {
      return std::unexpected(r.invalid_type(*value, "unit"));
    }
    const auto end = detail::next_key(r);
    if (!end) {
      return std::unexpected(end.error());
    }
    if (*end) {
      return std::unexpected(r.error("invalid length 2, expected map with a single key"));
    }
  }
  return index;
}

}  // namespace platform::json
