// SPDX-License-Identifier: GPL-2.0-or-later
#include "guard/unusable_names.h"

#include <sys/stat.h>

#include "base/sys.h"
#include "guard/layout.h"

namespace {

// Enough for every boot of a device's life to have left one.
constexpr int mostMovedAside = 10000;

std::string freeNameBeside(const std::string& path) {
  for (int n = 1; n <= mostMovedAside; ++n) {
    std::string name = path + ".unusable." + std::to_string(n);
    auto st = lstatPath(name);
    if (!st.ok() && st.error().code == ENOENT) return name;
  }
  return "";
}

}  // namespace

std::vector<UnusableName> findUnusableNames() {
  std::vector<UnusableName> found;
  for (std::string_view name : {guardStatePath, guardStateTmpPath}) {
    const std::string path(name);
    // What cannot be looked at is left to the write, which says why.
    auto st = lstatPath(path);
    if (!st.ok() || S_ISREG(st.value().st_mode)) continue;
    found.push_back({path, fileKindOf(st.value().st_mode), freeNameBeside(path)});
  }
  return found;
}

std::string describeMove(const UnusableName& name) {
  const std::string why = name.path == guardStatePath
                              ? "the state must be a regular file"
                              : "it blocks the staging of the state";
  return name.path + ", " + name.what + ", aside to " + name.movedTo + ": " + why;
}

Status moveAsideUnusableNames(const std::function<void(const std::string&)>& report) {
  for (const UnusableName& name : findUnusableNames()) {
    if (name.movedTo.empty())
      return errorf("cannot move " + name.path + " aside: every name for it is taken");
    if (Status moved = renamePath(name.path, name.movedTo); !moved.ok())
      return wrap("cannot move " + name.path + " aside", moved.error());
    report("moved " + describeMove(name));
  }
  return success();
}
