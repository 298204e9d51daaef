/*
 * Turns a captured exception into log text by rethrowing it and catching it by type.
 */
#include "platform/runtime/failure.hpp"

namespace platform::runtime {

std::string describe(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace platform::runtime
