#pragma once
// The text of an exception caught where a task or a handler ends, for its log record.

#include <exception>
#include <string>

namespace platform::runtime {

// what() of a std::exception, else "unknown exception".
std::string describe(const std::exception_ptr& failure);

}  // namespace platform::runtime
