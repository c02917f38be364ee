// SPDX-License-Identifier: GPL-2.0-or-later
#include "fileops/resolve_links.h"

#include <sys/stat.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "base/sys.h"

namespace {

// Walks a path one component at a time, keeping the finished part in a stack and the rest as text.
// Each link's text is put in front of that rest and walked in turn, so links inside links need no
// recursion. The link count is what ends a loop.
constexpr int maxLinks = 255;

std::string joinAbsolute(const std::vector<std::string>& parts) {
  if (parts.empty()) return "/";
  std::string path;
  for (const auto& part : parts) path += "/" + part;
  return path;
}

}  // namespace

Result<std::string> resolveLinks(const std::string& path) {
  std::vector<std::string> resolved;  // components already known not links
  std::string pending = path;         // what is left to walk
  size_t pos = 0;
  int links = 0;
  while (pos < pending.size()) {
    while (pos < pending.size() && pending[pos] == '/') ++pos;
    size_t end = pending.find('/', pos);
    if (end == std::string::npos) end = pending.size();
    if (end == pos) break;
    const std::string part = pending.substr(pos, end - pos);
    pos = end;
    if (part == ".") continue;
    if (part == "..") {
      // At the root there is nothing to pop, so "/.." stays "/".
      if (!resolved.empty()) resolved.pop_back();
      continue;
    }

    resolved.push_back(part);
    const std::string current = joinAbsolute(resolved);
    auto st = lstatPath(current);
    if (!st.ok()) return st.error();
    if (!S_ISLNK(st.value().st_mode)) {
      // Even a lone slash left after a regular file fails here, as in "/f/".
      if (!S_ISDIR(st.value().st_mode) && pos < pending.size())
        return pathError("lstat", current + pending.substr(pos), ENOTDIR);
      continue;
    }

    if (++links > maxLinks) return errorf("EvalSymlinks: too many links");
    auto text = readLink(current);
    if (!text.ok()) return text.error();
    // Dropping the link's own name leaves its directory as the base for relative text.
    resolved.pop_back();
    if (!text.value().empty() && text.value()[0] == '/') resolved.clear();
    pending = text.value() + pending.substr(pos);
    pos = 0;
  }
  return joinAbsolute(resolved);
}
