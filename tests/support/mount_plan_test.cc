// SPDX-License-Identifier: GPL-2.0-or-later
// The harness's mounts never hide the tests' own files, wherever the
// checkout lies, and the rule that says so can tell when they would.
#include "support/mount_plan.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/tool.h"

namespace support {
namespace {

using Paths = std::vector<std::string>;

// Checks the mount plan as data, with no mount made. Tables of roots go through harnessMounts and
// hiddenRoots, and hand-written mount lists go to hiddenRoots alone, so that the rule is also
// tried on orders the harness does not produce. This helper picks out the bound points in plan
// order for comparison.
Paths boundBack(const std::vector<Mount>& mounts) {
  Paths points;
  for (const Mount& m : mounts)
    if (m.kind == Mount::Kind::bindBack) points.push_back(m.point);
  return points;
}

TEST(MountPlan, NoMountHidesTheRootsOfThisBuild) {
  // Uses the real source and build roots, so the result depends on where this checkout lies.
  EXPECT_EQ(hiddenRoots(harnessMounts(testRoots()), testRoots()), Paths{});
}

TEST(MountPlan, CheckoutsAnywhere) {
  // Each row gives the roots, the binds expected in order, and the roots expected to stay hidden.
  struct Row {
    const char* where;
    Paths roots, bound, hidden;
  };
  // Being bound is not enough to be visible: "/tmp/device/src" is bound back, but the device root
  // mounted afterwards at "/tmp/device" covers it, so it appears in both lists. "/usr/orvanta" is
  // hidden the other way round, by the boot tmpfs lying within it.
  const std::vector<Row> rows = {
      {"outside /tmp", {"/work/main", "/work/main/build"}, {}, {}},
      {"under /tmp, built inside", {"/tmp/x", "/tmp/x/build"}, {"/tmp/x"}, {}},
      {"under /tmp, the build listed first", {"/tmp/x/build", "/tmp/x"}, {"/tmp/x"}, {}},
      {"source and build apart under /tmp", {"/tmp/src", "/tmp/out/build"},
       {"/tmp/src", "/tmp/out/build"}, {}},
      {"source elsewhere, build under /tmp", {"/work/src", "/tmp/build"}, {"/tmp/build"}, {}},
      {"a name that only starts like /tmp", {"/tmpfiles/x"}, {}, {}},
      {"a root listed twice", {"/tmp/x", "/tmp/x"}, {"/tmp/x"}, {}},
      {"/tmp itself", {"/tmp"}, {}, {"/tmp"}},
      {"the whole file system", {"/"}, {}, {"/"}},
      {"a folder that holds the boot directory", {"/usr/orvanta"}, {}, {"/usr/orvanta"}},
      {"inside the boot directory", {"/usr/orvanta/boot/src"}, {}, {"/usr/orvanta/boot/src"}},
      {"inside the device root", {"/tmp/device/src"}, {"/tmp/device/src"}, {"/tmp/device/src"}},
      {"the device root's own folder", {"/tmp/device"}, {"/tmp/device"}, {"/tmp/device"}},
  };
  for (const Row& row : rows) {
    // Names the row in a failure message, as all rows share the same two checks.
    SCOPED_TRACE(row.where);
    const std::vector<Mount> mounts = harnessMounts(row.roots);
    EXPECT_EQ(boundBack(mounts), row.bound);
    EXPECT_EQ(hiddenRoots(mounts, row.roots), row.hidden);
  }
}

// The rule itself, on mounts the harness does not make: what would go
// wrong without the binds, or with them in the wrong order.
TEST(MountPlan, TellsWhatAMountHides) {
  using K = Mount::Kind;
  // Here the mounts are given by hand, in the order they are made, instead of being derived from
  // the roots.
  struct Row {
    const char* what;
    std::vector<Mount> mounts;
    Paths roots, hidden;
  };
  // The second and third rows hold the same two mounts in opposite order, and only the bind made
  // last keeps "/tmp/x" visible. A tmpfs inside "/work/y" hides that root because part of its
  // content is gone, whereas a bind at the same place shows the same files and does not. "/tmp/xy"
  // checks that a shared beginning of a name is not taken for containment.
  const std::vector<Row> rows = {
      {"a tmpfs over the checkout", {{K::tmpfs, "/tmp"}}, {"/tmp/x", "/work/y"}, {"/tmp/x"}},
      {"bound back after it", {{K::tmpfs, "/tmp"}, {K::bindBack, "/tmp/x"}},
       {"/tmp/x", "/tmp/x/build"}, {}},
      {"bound back before it", {{K::bindBack, "/tmp/x"}, {K::tmpfs, "/tmp"}}, {"/tmp/x"},
       {"/tmp/x"}},
      {"a tmpfs at the root after its bind", {{K::bindBack, "/tmp/x"}, {K::tmpfs, "/tmp/x"}},
       {"/tmp/x"}, {"/tmp/x"}},
      {"a tmpfs within a root", {{K::tmpfs, "/work/y/build"}}, {"/work/y"}, {"/work/y"}},
      {"a bind of the root's part within it", {{K::bindBack, "/work/y/build"}}, {"/work/y"}, {}},
      {"a mount beside the root", {{K::tmpfs, "/tmp/xy"}}, {"/tmp/x"}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(hiddenRoots(row.mounts, row.roots), row.hidden);
  }
}

}  // namespace
}  // namespace support
