#pragma once
// Recognising a healthy TARN service by its status page.

#include <string_view>

namespace drel::tarn {

// Whether `text` holds InstanceStatus="Ok" anywhere, with any white space around the "=";
// case-sensitive (the STATUS_OK_RX pattern InstanceStatus\s*=\s*"Ok").
bool status_ok(std::string_view text);

}  // namespace drel::tarn
