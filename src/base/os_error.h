// The operating system's own text for an error number, as every file operation reports it.
#pragma once

#include <string>

namespace nyvalo::base {

// Text of `code` (an errno value) in the system's words, e.g. "No such file or directory".
std::string os_error_text(int code);

}  // namespace nyvalo::base
