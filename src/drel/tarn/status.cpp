#include "drel/tarn/status.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace drel::tarn {
namespace {

constexpr std::string_view STATUS_OK_RX = R"(InstanceStatus\s*=\s*"Ok")";

struct CodeFree {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct MatchDataFree {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

// Compiled on first use. The pattern is fixed, so a failure is a defect of this build.
const pcre2_code& status_ok_rx() {
  static const std::unique_ptr<pcre2_code, CodeFree> code = [] {
    int error = 0;
    PCRE2_SIZE offset = 0;
    // \s is Unicode white space; a page that is not UTF-8 is searched around its bad bytes.
    pcre2_code* compiled =
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(STATUS_OK_RX.data()), STATUS_OK_RX.size(),
                      PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr);
    if (compiled == nullptr) {
      std::fputs("Invalid TARN status response check regex.\n", stderr);
      std::abort();
    }
    pcre2_jit_compile(compiled, PCRE2_JIT_COMPLETE);
    return std::unique_ptr<pcre2_code, CodeFree>(compiled);
  }();
  return *code;
}

}  // namespace

bool status_ok(std::string_view text) {
  const pcre2_code& code = status_ok_rx();
  std::unique_ptr<pcre2_match_data, MatchDataFree> data(
      pcre2_match_data_create_from_pattern(&code, nullptr));
  return data != nullptr && pcre2_match(&code, reinterpret_cast<PCRE2_SPTR>(text.data()),
                                        text.size(), 0, 0, data.get(), nullptr) >= 0;
}

}  // namespace drel::tarn
