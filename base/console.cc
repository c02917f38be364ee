// SPDX-License-Identifier: GPL-2.0-or-later
#include "base/console.h"

#include <cerrno>
#include <unistd.h>

namespace {

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a broken console
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void printOut(std::string_view text) { writeAll(STDOUT_FILENO, text); }
void printErr(std::string_view text) { writeAll(STDERR_FILENO, text); }
