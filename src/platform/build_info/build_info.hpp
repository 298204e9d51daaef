#pragma once
// What the binary knows of its own build: the release version, the commit it was built from and
// the build type.

#include <string_view>

namespace platform::build_info {

std::string_view version();     // "1.45.0"
std::string_view commit();      // the short commit hash, "unknown" when built outside git
std::string_view build_type();  // "Release", "Debug", ...

}  // namespace platform::build_info
