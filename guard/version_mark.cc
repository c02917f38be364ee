// SPDX-License-Identifier: GPL-2.0-or-later
#include "guard/version_mark.h"

#include <fcntl.h>

#include "base/sys.h"

namespace {

constexpr char separator = '\x01';
// The one place the marker's start and the version stand together: the
// reader below builds its pattern from two pieces, so that it does not
// find itself.
[[gnu::used]] constexpr char mark[] = "\x01slotflip-guard-version slotflip-guard " SLOTFLIP_VERSION "\x01";
constexpr size_t versionLimit = 64;

}  // namespace

std::string_view guardVersion() {
  const std::string_view text(mark + 1, sizeof mark - 3);
  return text.substr(text.find(' ') + 1);
}

Result<std::string> markedVersion(const std::string& path) {
  const std::string pattern = std::string(1, separator) + "slotflip-guard" + "-version ";
  auto file = openPath(path, O_RDONLY);
  if (!file.ok()) return file.error();
  // A window over the file, kept a pattern and a version long across reads.
  std::string window;
  char buf[ioBlockSize];
  for (;;) {
    auto n = readSome(file.value().get(), buf, sizeof buf, path);
    if (!n.ok()) return n.error();
    window.append(buf, n.value());
    for (size_t at = window.find(pattern); at != std::string::npos;
         at = window.find(pattern, at + 1)) {
      const size_t start = at + pattern.size();
      const size_t end = window.find(separator, start);
      if (end == std::string::npos) break;
      if (end > start && end - start <= versionLimit) return window.substr(start, end - start);
    }
    if (n.value() == 0) return std::string("-");
    const size_t keep = pattern.size() + versionLimit + 1;
    if (window.size() > keep) window.erase(0, window.size() - keep);
  }
}
