/*
 * Wraps PCRE2 so that a Pattern owns its compiled code and match data, and PatternCache keeps
 * patterns in a most-recently-used list indexed by views of each node's own text. A hit moves its
 * node to the front; a miss compiles, trims the tail and inserts at the front.
 */
#include "drel/lua/pattern_cache.hpp"

namespace drel::lua {
namespace {

std::string error_message(int code) {
  PCRE2_UCHAR text[256];
  const int length = pcre2_get_error_message(code, text, sizeof text);
  // A negative length means the code is unknown or the text did not fit, so the number stands in.
  return length < 0 ? "error " + std::to_string(code)
                    : std::string(reinterpret_cast<const char*>(text), length);
}

// Only the line feed ends a line, whatever the library was built with.
const pcre2_compile_context* compile_context() {
  // If the context cannot be created, null is kept and compiling uses the library's default
  // newline.
  static const pcre2_compile_context* context = [] {
    pcre2_compile_context* c = pcre2_compile_context_create(nullptr);
    if (c != nullptr) pcre2_set_newline(c, PCRE2_NEWLINE_LF);
    return c;
  }();
  return context;
}

}  // namespace

std::expected<Pattern, std::string> Pattern::compile(std::string_view pattern) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                    PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY | PCRE2_NO_UTF_CHECK, &error,
                    &offset, const_cast<pcre2_compile_context*>(compile_context()));
  if (code == nullptr)
    return std::unexpected(error_message(error) + " at offset " + std::to_string(offset));
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // without the JIT, matching interprets
  // Sized from the pattern, so the offsets have room for every group; the code is freed if this
  // fails.
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(code, nullptr);
  if (data == nullptr) {
    pcre2_code_free(code);
    return std::unexpected("out of memory");
  }
  return Pattern(code, data);
}

std::expected<bool, std::string> Pattern::match(std::string_view subject, std::size_t start,
                                                std::uint32_t options,
                                                pcre2_match_context* context) {
  const int rc =
      pcre2_match(code_.get(), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start,
                  options | PCRE2_NO_UTF_CHECK, data_.get(), context);
  // No match is a result; other negative codes, such as hitting a match limit, are errors.
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  if (rc < 0) return std::unexpected(error_message(rc));
  return true;
}

PatternCache::PatternCache(std::size_t capacity)
    : capacity_(capacity),
      jit_stack_(pcre2_jit_stack_create(32 * 1024, 1024 * 1024, nullptr)),
      context_(pcre2_match_context_create(nullptr)) {
  // Without its own stack the JIT has 32 KiB of the machine stack, too little for some
  // patterns; without a context the engine's defaults hold.
  if (context_ && jit_stack_) pcre2_jit_stack_assign(context_.get(), nullptr, jit_stack_.get());
}

std::expected<Pattern*, std::string> PatternCache::get(std::string_view pattern) {
  if (const auto found = index_.find(pattern); found != index_.end()) {
    // Splicing keeps nodes in place, so the index's string views and iterators stay valid.
    entries_.splice(entries_.begin(), entries_, found->second);
    return &found->second->second;
  }
  auto compiled = Pattern::compile(pattern);
  if (!compiled) return std::unexpected(std::move(compiled.error()));
  if (capacity_ == 0) {
    // Replaces the previous uncached pattern, so a pointer from an earlier call no longer holds.
    uncached_.emplace(std::move(*compiled));
    return &*uncached_;
  }
  // One slot is freed first: with capacity 64 and 64 entries, one leaves and the insert brings it
  // back to 64.
  trim_to(capacity_ - 1);
  entries_.emplace_front(std::string(pattern), std::move(*compiled));
  // The key views the string stored in the node, not the caller's pattern.
  index_.emplace(entries_.front().first, entries_.begin());
  return &entries_.front().second;
}

void PatternCache::set_capacity(std::size_t capacity) {
  capacity_ = capacity;
  // Shrinking evicts the least recently used entries at once; growing evicts nothing.
  trim_to(capacity);
}

void PatternCache::trim_to(std::size_t size) {
  while (entries_.size() > size) {
    // The index entry goes first, since its key views the string of the node being removed.
    index_.erase(entries_.back().first);
    entries_.pop_back();
  }
}

}  // namespace drel::lua
