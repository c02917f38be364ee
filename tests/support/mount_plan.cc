// SPDX-License-Identifier: GPL-2.0-or-later
#include "support/mount_plan.h"

#include <algorithm>

#include "support/device_root.h"
#include "support/sandbox.h"

namespace support {

// Plans the harness's mounts as plain values and works out which roots they would hide, without
// mounting anything. harnessMounts turns the test's roots into an ordered list, and hiddenRoots
// replays such a list to judge the outcome. Both rest on this path comparison, which works on
// whole components and treats "/" apart because it already ends in a slash.
bool isWithin(const std::string& path, const std::string& dir) {
  if (dir == "/") return path.starts_with("/");
  return path == dir || (path.starts_with(dir) && path.size() > dir.size() &&
                         path[dir.size()] == '/');
}

std::vector<Mount> harnessMounts(const std::vector<std::string>& roots) {
  std::vector<Mount> mounts = {{Mount::Kind::tmpfs, kBootDir},
                               {Mount::Kind::tmpfs, kScratchDir}};
  for (const std::string& root : roots) {
    // A root outside the scratch directory needs no bind, and the scratch directory itself gets
    // none, as a bind there would undo the fresh tmpfs.
    if (root == kScratchDir || !isWithin(root, kScratchDir)) continue;
    // Only a root that is itself below the scratch directory can bring another along. With
    // "/tmp/x" and "/tmp/x/build" just the first is bound; "/tmp" or "/" in the list would not
    // count.
    const bool inAnother = std::any_of(roots.begin(), roots.end(), [&](const std::string& other) {
      return other != root && other != kScratchDir && isWithin(root, other) &&
             isWithin(other, kScratchDir);
    });
    // Catches a root given twice, which the test above skips because it ignores equal paths.
    const bool listed = std::any_of(mounts.begin(), mounts.end(),
                                    [&](const Mount& m) { return m.point == root; });
    if (!inAnother && !listed) mounts.push_back({Mount::Kind::bindBack, root});
  }
  mounts.push_back({Mount::Kind::deviceRoot, devicePath("")});
  return mounts;
}

std::vector<std::string> hiddenRoots(const std::vector<Mount>& mounts,
                                     const std::vector<std::string>& roots) {
  // A mount covers every mount made before it at or below its point.
  std::vector<const Mount*> visible;
  for (const Mount& m : mounts) {
    // Order matters here: a tmpfs at "/tmp" drops an earlier bind at "/tmp/x", while a later bind
    // stays visible.
    std::erase_if(visible, [&](const Mount* earlier) { return isWithin(earlier->point, m.point); });
    visible.push_back(&m);
  }
  std::vector<std::string> hidden;
  for (const std::string& root : roots) {
    const Mount* shown = nullptr;
    bool coveredWithin = false;
    for (const Mount* m : visible) {
      if (isWithin(root, m->point)) {
        // The longest point at or above the root is the deepest mount, the one whose content shows
        // there.
        if (shown == nullptr || m->point.size() > shown->point.size()) shown = m;
      } else if (isWithin(m->point, root) && m->kind != Mount::Kind::bindBack) {
        coveredWithin = true;
      }
    }
    // With no mount at or above it, the root still shows its original files, just as under a bind.
    const bool asItWas = shown == nullptr || shown->kind == Mount::Kind::bindBack;
    if (!asItWas || coveredWithin) hidden.push_back(root);
  }
  return hidden;
}

}  // namespace support
