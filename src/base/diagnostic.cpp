/*
 * Sends one line to standard error: the text and its line feed are joined first so that they reach
 * write together.
 */
#include "base/diagnostic.h"

#include <errno.h>
#include <unistd.h>

#include <string>

namespace nyvalo::base {

void write_diagnostic_line(std::string_view line) {
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line);
  text.push_back('\n');
  const char* data = text.data();
  size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Any other error drops the rest of the line silently.
      return;
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace nyvalo::base
