#include "platform/json/read.hpp"

#include <cstddef>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "platform/json/member_names.hpp"
#include "platform/json/writer.hpp"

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

// Values are built from the tokens of a whole value, which the reader hands over only once it
// knows the value whole and well formed: building cannot fail.

namespace {

// The index just past the value that begins at tokens[i].
std::size_t after(std::span<const Token> tokens, std::size_t i) {
  const Token& token = tokens[i];
  const bool nested =
      token.kind == Token::Kind::BeginObject || token.kind == Token::Kind::BeginArray;
  return i + (nested ? token.skip : 0) + 1;
}

std::size_t build_value(std::span<const Token> tokens, std::size_t i, Value& out);

// The member names of the objects being built on this thread, those of the innermost object
// last: the vector grows to the names of the largest document and then serves every object
// without an allocation of its own. Freed, once the outermost object is built, when larger
// than MAX_SPARE_BYTES.
class NameStack {
 public:
  NameStack() : names_(stack()), base_(names_.size()) {}
  NameStack(const NameStack&) = delete;
  NameStack& operator=(const NameStack&) = delete;
  ~NameStack() {
    names_.erase(names_.begin() + static_cast<std::ptrdiff_t>(base_), names_.end());
    if (base_ == 0 && names_.capacity() * sizeof(detail::MemberName) > MAX_SPARE_BYTES) {
      names_ = {};
    }
  }

  void push(std::string_view name, std::size_t position) { names_.emplace_back(name, position); }
  // Sorts the names pushed since this scope began and returns the index of the first one
  // kept; those kept end the stack.
  std::size_t sort() {
    const std::span<detail::MemberName> own = std::span(names_).subspan(base_);
    return names_.size() - detail::sort_member_names(own).size();
  }
  // By value: building a nested object pushes names, which may move the vector.
  detail::MemberName operator[](std::size_t index) const { return names_[index]; }
  std::size_t size() const { return names_.size(); }

 private:
  static std::vector<detail::MemberName>& stack() {
    thread_local std::vector<detail::MemberName> names;
    return names;
  }

  std::vector<detail::MemberName>& names_;
  std::size_t base_;
};

// The object that begins at tokens[i]. The names are sorted first, so that each value is
// built in its place in the object.
Object build_object(std::span<const Token> tokens, std::size_t i) {
  NameStack names;  // with the index of each member's value
  const std::size_t end = i + tokens[i].skip;
  for (std::size_t key = i + 1; key < end; key = after(tokens, key + 1)) {
    names.push(tokens[key].text(), key + 1);
  }
  const std::size_t first = names.sort();
  const std::size_t last = names.size();
  std::vector<Object::value_type> members;
  members.reserve(last - first);
  for (std::size_t n = first; n < last; ++n) {
    const detail::MemberName name = names[n];
    build_value(tokens, name.position, members.emplace_back(name.name, nullptr).second);
  }
  return Object(SORTED_UNIQUE, std::move(members));
}

// Builds the value that begins at tokens[i] into `out`, which is null, and returns the index
// just past it.
std::size_t build_value(std::span<const Token> tokens, std::size_t i, Value& out) {
  const Token& token = tokens[i];
  Value::Storage& storage = out.storage();
  switch (token.kind) {
    case Token::Kind::Bool:
      storage.emplace<bool>(token.boolean);
      break;
    case Token::Kind::NegativeInt:
      storage.emplace<std::int64_t>(token.negative);
      break;
    case Token::Kind::UnsignedInt:
      storage.emplace<std::uint64_t>(token.unsigned_int);
      break;
    case Token::Kind::Double:
      storage.emplace<double>(token.real);
      break;
    case Token::Kind::String:
      storage.emplace<std::string>(token.text());
      break;
    case Token::Kind::BeginObject:
      storage.emplace<Object>(build_object(tokens, i));
      break;
    case Token::Kind::BeginArray: {
      Array& array = storage.emplace<Array>();
      array.reserve(token.size);
      for (std::size_t element = i + 1; element < i + token.skip;) {
        element = build_value(tokens, element, array.emplace_back());
      }
      break;
    }
    case Token::Kind::Null:
    case Token::Kind::Key:  // never the first token of a value, as the end tokens
    case Token::Kind::EndObject:
    case Token::Kind::EndArray:
      break;
  }
  return after(tokens, i);
}

}  // namespace

std::expected<Value, Error> Read<Value>::from(Reader& r) {
  const auto tokens = r.take_value();
  if (!tokens) {
    return std::unexpected(tokens.error());
  }
  std::expected<Value, Error> value;
  build_value(*tokens, 0, *value);
  return value;
}

namespace {

// Where the member or element at tokens[i] of the container at tokens[open] begins in a
// canonical text: just past the bracket, or past the comma after the one before.
std::size_t begin_after(std::span<const Token> tokens, std::size_t i, std::size_t open) {
  return tokens[i - 1].end + (i - 1 == open ? 0 : 1);
}

// Whether the text of the value at `token`, canonical (Token::canonical), is the writer's as it
// lies: a scalar, or a container whose objects have their members in order.
bool as_it_lies(const Token& token) {
  return (token.kind != Token::Kind::BeginObject && token.kind != Token::Kind::BeginArray) ||
         token.ordered;
}

// Writes at `out` what Writer writes of the container that begins at tokens[i], whose text is
// canonical but for the order of some objects' members. Those objects are copied member by
// member in the order of their names, the last of a repeated name kept, and the rest as it
// lies: the copy is never longer than the text. In a canonical text each value begins one byte
// after the token before it. Returns the index just past the container.
std::size_t copy_canonical(std::string_view text, std::span<const Token> tokens, std::size_t i,
                           char*& out) {
  const auto copy = [text, &out](std::size_t from, std::size_t to) {
    std::memcpy(out, text.data() + from, to - from);
    out += to - from;
  };
  // Copies the value at tokens[v], which begins at byte `from` or has a part before it there.
  const auto copy_value = [&](std::size_t from, std::size_t v) {
    const std::size_t end = after(tokens, v);
    if (as_it_lies(tokens[v])) {
      copy(from, tokens[end - 1].end);
    } else {
      copy(from, tokens[v].end - 1);
      copy_canonical(text, tokens, v, out);
    }
    return end;
  };
  const std::size_t end = after(tokens, i);
  if (tokens[i].kind == Token::Kind::BeginObject) {
    NameStack names;  // with the index of each member's name
    for (std::size_t key = i + 1; key + 1 < end; key = after(tokens, key + 1)) {
      names.push(tokens[key].text(), key);
    }
    *out++ = '{';
    const std::size_t first = names.sort();
    for (std::size_t n = first; n < names.size(); ++n) {
      if (n != first) *out++ = ',';
      const std::size_t key = names[n].position;
      copy_value(begin_after(tokens, key, i), key + 1);  // the name and the colon with it
    }
    *out++ = '}';
  } else {
    *out++ = '[';
    for (std::size_t element = i + 1; element + 1 < end;) {
      if (element != i + 1) *out++ = ',';
      element = copy_value(begin_after(tokens, element, i), element);
    }
    *out++ = ']';
  }
  return end;
}

// The tokens of the object that comes next.
std::expected<std::span<const Token>, Error> take_object(Reader& r) {
  const auto first = r.peek();
  if (!first) {
    return std::unexpected(first.error());
  }
  if (first->kind != Token::Kind::BeginObject) {
    (void)r.next();
    return std::unexpected(r.invalid_type(*first, "a map"));
  }
  return r.take_value();
}

}  // namespace

std::expected<Object, Error> Read<Object>::from(Reader& r) {
  const auto tokens = take_object(r);
  if (!tokens) {
    return std::unexpected(tokens.error());
  }
  return build_object(*tokens, 0);
}

std::expected<ObjectText, Error> Read<ObjectText>::from(Reader& r) {
  const auto tokens = take_object(r);
  if (!tokens) {
    return std::unexpected(tokens.error());
  }
  std::string text;
  if (tokens->front().canonical) {
    const std::size_t begin = tokens->front().end - 1;
    const std::string_view source = r.text().substr(begin, tokens->back().end - begin);
    if (as_it_lies(tokens->front())) {
      text = source;
    } else {
      text.resize_and_overwrite(source.size(), [&](char* data, std::size_t) {
        char* out = data;
        copy_canonical(r.text(), *tokens, 0, out);
        return static_cast<std::size_t>(out - data);
      });
    }
  } else {
    Writer(text).value(build_object(*tokens, 0));
  }
  return ObjectText(std::move(text));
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
