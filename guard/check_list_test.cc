// SPDX-License-Identifier: GPL-2.0-or-later
// Which checks and hooks run: the folders merged, the device maker's over
// the packages', masks, the order, and the names that never run.
#include "guard/check_list.h"

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/scratch_dir.h"

namespace {

using support::makeDir;
using support::makeLink;
using support::putFile;

// Real files in a scratch folder are listed and the whole result compared, so a name too many, a
// wrong path or a wrong order fails just like a missing check.
TEST(CheckList, TheDeviceMakersFoldersOverrideAndMaskThePackages) {
  support::ScratchDir dir;
  const CheckFolders folders{dir / "etc", dir / "lib"};
  for (const char* sub : {"etc", "lib", "etc/required.d", "etc/wanted.d", "lib/required.d",
                          "lib/wanted.d", "etc/green.d", "lib/red.d"})
    makeDir(dir / sub);
  // Each file gets the same content and mode 0755, the settings file and the refused names too, so
  // only the name can keep one of them off the list.
  auto put = [&](const std::string& name) { putFile(dir / name, "#!/bin/sh\n", 0755); };
  put("lib/required.d/10-disk");
  put("etc/required.d/10-disk");  // overrides the package's
  put("lib/required.d/20-net");
  makeLink("/dev/null", dir / "etc/required.d/20-net");  // masks it
  put("lib/wanted.d/15-sensor");
  put("etc/required.d/05_Early");
  put("etc/required.d/50-modem");
  put("etc/required.d/50-modem.conf");  // its settings
  put("etc/wanted.d/50-modem");         // another folder: runs too, after
  for (const char* never : {"30-x.dpkg-old", "30-x~", ".hidden", "30 x", "30-x.sh", "#30#"})
    put(std::string("etc/required.d/") + never);
  put("lib/red.d/notify");
  put("etc/green.d/migrate");

  // The order is by name across all four folders, so 15-sensor from wanted.d stands between two
  // required checks. Where names are equal, required.d comes first. The settings file goes only
  // with the check it lies beside, and the last field is true for required.d.
  const std::vector<ListedCheck> expected = {
      {"05_Early", dir / "etc/required.d/05_Early", "", true},
      {"10-disk", dir / "etc/required.d/10-disk", "", true},
      {"15-sensor", dir / "lib/wanted.d/15-sensor", "", false},
      {"50-modem", dir / "etc/required.d/50-modem", dir / "etc/required.d/50-modem.conf", true},
      {"50-modem", dir / "etc/wanted.d/50-modem", "", false},
  };
  EXPECT_EQ(listChecks(folders), expected);
  // red.d exists only under lib and green.d only under etc, so each hook call also covers a folder
  // missing on one side.
  EXPECT_EQ(listHooks(folders, "red.d"),
            (std::vector<ListedCheck>{{"notify", dir / "lib/red.d/notify", "", true}}));
  EXPECT_EQ(listHooks(folders, "green.d"),
            (std::vector<ListedCheck>{{"migrate", dir / "etc/green.d/migrate", "", true}}));
  // Missing folders hold nothing.
  EXPECT_TRUE(listChecks(CheckFolders{dir / "none", dir / "nothing"}).empty());
}

TEST(CheckList, OnlyLettersDigitsUnderscoresAndDashesRun) {
  for (const char* name : {"a", "50-modem", "Z_9"}) EXPECT_TRUE(isRunnableName(name)) << name;
  // The last name is two bytes above the ASCII range: a letter outside a to z does not count as
  // one.
  for (const char* name : {"", "a.conf", "a~", ".a", "a b", "a/b", "\xc3\xa9"})
    EXPECT_FALSE(isRunnableName(name)) << name;
}

}  // namespace
