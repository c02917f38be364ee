// SPDX-License-Identifier: GPL-2.0-or-later
#include "guard/unusable_names.h"

#include <sys/stat.h>

#include "base/sys.h"
#include "guard/layout.h"

namespace {

// Enough for every boot of a device's life to have left one.
constexpr int mostMovedAside = 10000;

// Tries path.unusable.1, then .2 and so on: with .1 present and .2 absent it returns the name
// ending in .2. Only ENOENT counts as free, so a name that fails to be looked at for another
// reason is passed over. An empty string means no number up to the limit was free.
std::string freeNameBeside(const std::string& path) {
  for (int n = 1; n <= mostMovedAside; ++n) {
    std::string name = path + ".unusable." + std::to_string(n);
    auto st = lstatPath(name);
    if (!st.ok() && st.error().code == ENOENT) return name;
  }
  return "";
}

}  // namespace

std::vector<UnusableName> findUnusableNames(const GuardFile& file) {
  std::vector<UnusableName> found;
  for (std::string_view name : {file.path, file.tmpPath}) {
    const std::string path(name);
    // What cannot be looked at is left to the write, which says why.
    auto st = lstatPath(path);
    // A name that does not exist also ends here, as there is nothing to move.
    if (!st.ok() || S_ISREG(st.value().st_mode)) continue;
    const std::string holds(file.holds);
    found.push_back({path, fileKindOf(st.value().st_mode), freeNameBeside(path),
                     name == file.path ? "the " + holds + " must be a regular file"
                                       : "it blocks the staging of the " + holds});
  }
  return found;
}

std::string describeMove(const UnusableName& name) {
  return name.path + ", " + name.what + ", aside to " + name.movedTo + ": " + name.why;
}

// Stops at the first name that cannot be moved; a move made before it stays made and has been
// reported.
Status moveAsideUnusableNames(const std::function<void(const std::string&)>& report,
                              const GuardFile& file) {
  for (const UnusableName& name : findUnusableNames(file)) {
    // Empty is how freeNameBeside says it ran out of numbers.
    if (name.movedTo.empty())
      return errorf("cannot move " + name.path + " aside: every name for it is taken");
    if (Status moved = renamePath(name.path, name.movedTo); !moved.ok())
      return wrap("cannot move " + name.path + " aside", moved.error());
    report("moved " + describeMove(name));
  }
  return success();
}
