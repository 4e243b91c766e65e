/*
 * Turns an errno value into the message of std::system_category.
 */
#include "base/os_error.h"

#include <system_error>

namespace nyvalo::base {

std::string os_error_text(int code) { return std::error_code(code, std::system_category()).message(); }

}  // namespace nyvalo::base
