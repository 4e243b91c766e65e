// Diagnostic lines on standard error: a problem that does not stop an operation is reported as
// one line beginning "nyvalo: ", written in one write so lines of concurrent tasks never
// interleave.
#pragma once

#include <string_view>

namespace nyvalo::base {

// Writes `line` and a line feed to standard error in one write (retried on interruption).
void write_diagnostic_line(std::string_view line);

}  // namespace nyvalo::base
