// Reads arbitrary input as a TARN service's answer. Besides not failing badly, an answer that
// reads keeps every unrecognised element's content exactly as it stands in the input.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "drel/tarn/response_parse.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto answer = drel::tarn::tarn_response_parse(input);
  if (!answer) return 0;
  for (const auto& [name, content] : answer->additional_fields) {
    if (input.find(content) == std::string_view::npos) std::abort();
  }
  return 0;
}
