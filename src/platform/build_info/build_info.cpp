// The build system defines the three values for this file alone, so that a new commit
// recompiles nothing else.

#include "platform/build_info/build_info.hpp"

namespace platform::build_info {

std::string_view version() { return BUILD_VERSION; }
std::string_view commit() { return BUILD_COMMIT; }
std::string_view build_type() { return BUILD_TYPE; }

}  // namespace platform::build_info
