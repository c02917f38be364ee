// SPDX-License-Identifier: GPL-2.0-or-later
// Faults a device meets in the field, made for real rather than injected:
// a boot directory out of inodes or out of space, a directory or a link
// loop where a slot should be, a record that is a dangling link or full of
// garbage, a read-only mount. Each run must say what failed, or get on
// with its job, and leave a bootable directory without staging names.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/boot_snapshot.h"
#include "e2e/files.h"
#include "e2e/runner.h"
#include "e2e/sandbox.h"
#include "e2e/snapshot.h"

namespace e2e {
namespace {

const std::string kActiveInit = "#!/bin/sh\n# init 1.0\nexit 0\n";
const std::string kOlderInit = "#!/bin/sh\n# init 0.9\nexit 0\n";
const std::string kGoodBuild = "#!/bin/sh\n# init 2.0\nexit 0\n";
const std::string kRejectedBuild = "#!/bin/sh\n# init 3.0\nexit 1\n";
// An init program of 200 KB, where copying it once more no longer fits.
const std::string kLargeInit =
    "#!/bin/sh\nexit 0\n" + std::string(200000, '#') + "\n";

const std::string kRollbackAToB =
    "=== Init Rollback ===\nActive slot:    a\nRollback to:    b\n";

std::string updateHeading(std::string_view build) {
  return "=== Init Update: " + std::string(build) +
         " ===\n"
         "Active slot:   a (/usr/orvanta/boot/init-a)\n"
         "Inactive slot: b (/usr/orvanta/boot/init-b)\n";
}

// The whole dialogue of /tmp/init-2.0 installed and activated in slot b.
const std::string kGoodUpdateToB = updateHeading("/tmp/init-2.0") +
                                   "1. Writing to slot b... ✓\n"
                                   "2. Verifying new binary (-test)... ✓\n"
                                   "3. Activating slot b... ✓\n"
                                   "✓ Init updated — active slot: b\n";

// Fills the boot directory's file system to the last page.
void fillBootDir() {
  ASSERT_TRUE(sandboxReady());
  int fd = open(bootPath("filler").c_str(),
                O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  const std::string block(4096, 'x');
  while (write(fd, block.data(), block.size()) > 0) {
  }
  EXPECT_EQ(errno, ENOSPC);
  close(fd);
}

void arrangeA() { arrangeSlots("a", kActiveInit, kOlderInit); }

BootSnapshot arrangedA() {
  return {{"init", linkEntry("init-a")},
          {"init-a", fileEntry(kActiveInit, 0755)},
          {"init-b", fileEntry(kOlderInit, 0755)},
          {"init.slot", fileEntry("a", 0644)}};
}

template <typename Edit>
BootSnapshot arrangedAWith(Edit edit) {
  BootSnapshot s = arrangedA();
  edit(s);
  return s;
}

struct FaultCase {
  std::string name;
  void (*prepare)();
  std::vector<std::string> args;
  RunResult expected;  // ".init-tmp-N" for a staging file's number
  BootSnapshot after;  // "filler", when there is one, is left out
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

std::vector<FaultCase> faultCases() {
  return {
      // --- Out of inodes: nothing new can be named. ------------------------
      {"rollback_without_free_inodes",
       [] {
         arrangeA();
         remountBoot("nr_inodes=5");
       },
       {"-rollback"},
       {1, kRollbackAToB,
        "ERROR: failed to swap symlink: failed to create temp symlink: "
        "symlink init-b /usr/orvanta/boot/.init-link-tmp: no space left on "
        "device\n",
        ""},
       arrangedA()},
      {"update_without_free_inodes",
       [] {
         arrangeA();
         writeFile(scratchPath("init-2.0"), kGoodBuild, 0755);
         remountBoot("nr_inodes=5");
       },
       {"-update", "/tmp/init-2.0"},
       {1, updateHeading("/tmp/init-2.0") + "1. Writing to slot b... ",
        "ERROR: failed to write slot b: open /usr/orvanta/boot/.init-tmp-N: "
        "no space left on device\n",
        ""},
       arrangedA()},

      // --- Out of space. ----------------------------------------------------
      // The link needs no data page; the record does. The switch stands.
      {"rollback_on_full_disk",
       [] {
         arrangeA();
         remountBoot("size=64k");
         fillBootDir();
       },
       {"-rollback"},
       {0, kRollbackAToB + "✓ Rollback complete — active slot: b\n",
        "WARNING: failed to update slot file: write "
        "/usr/orvanta/boot/init.slot.tmp: no space left on device\n",
        ""},
       arrangedAWith([](BootSnapshot& s) {
         s["init"] = linkEntry("init-b");
         s["init.slot.tmp"] = fileEntry("", 0644);
       })},
      // The rejected build fits where the old one was, but a third copy of
      // the large active slot does not: slot b keeps the rejected build and
      // the link never leaves slot a.
      {"restore_on_full_disk",
       [] {
         arrangeSlots("a", kLargeInit, kOlderInit);
         writeFile(scratchPath("init-3.0"), kRejectedBuild, 0755);
         remountBoot("size=256k");
       },
       {"-update", "/tmp/init-3.0"},
       {1,
        updateHeading("/tmp/init-3.0") +
            "1. Writing to slot b... ✓\n"
            "2. Verifying new binary (-test)... FAILED\n"
            "   Reverting slot b...",
        "\n   WARNING: failed to restore slot b: write "
        "/usr/orvanta/boot/.init-tmp-N: copy_file_range: no space left on "
        "device\n"
        "ERROR: verification failed: exit status 1\n",
        ""},
       {{"init", linkEntry("init-a")},
        {"init-a", fileEntry(kLargeInit, 0755)},
        {"init-b", fileEntry(kRejectedBuild, 0755)},
        {"init.slot", fileEntry("a", 0644)}}},

      // --- A directory where a slot should be. ------------------------------
      {"setup_slot_a_is_directory",
       [] {
         writeFile(bootPath("init"), kActiveInit, 0755);
         makeDir(bootPath("init-a"));
       },
       {"-setup"},
       {1,
        "=== A/B Slot Setup ===\nSource: /usr/orvanta/boot/init\n"
        "Creating slot A... ",
        "ERROR: failed to create slot A: rename /usr/orvanta/boot/.init-tmp-N "
        "/usr/orvanta/boot/init-a: file exists\n",
        ""},
       {{"init", fileEntry(kActiveInit, 0755)}, {"init-a", {"dir", "", 0755}}}},
      {"update_inactive_slot_is_directory",
       [] {
         arrangeA();
         removeEntry(bootPath("init-b"));
         makeDir(bootPath("init-b"));
         writeFile(scratchPath("init-2.0"), kGoodBuild, 0755);
       },
       {"-update", "/tmp/init-2.0"},
       {1, updateHeading("/tmp/init-2.0") + "1. Writing to slot b... ",
        "ERROR: failed to write slot b: rename /usr/orvanta/boot/.init-tmp-N "
        "/usr/orvanta/boot/init-b: file exists\n",
        ""},
       arrangedAWith([](BootSnapshot& s) { s["init-b"] = {"dir", "", 0755}; })},

      // --- A slot that is a link loop. ---------------------------------------
      // The active slot cannot be read, so it cannot equal the build; the
      // build goes into slot b and the device boots again.
      {"update_away_from_looping_slot",
       [] {
         arrangeA();
         removeEntry(bootPath("init-a"));
         makeSymlink("init-a", bootPath("init-a"));
         writeFile(scratchPath("init-2.0"), kGoodBuild, 0755);
       },
       {"-update", "/tmp/init-2.0"},
       {0,
        kGoodUpdateToB,
        "", ""},
       {{"init", linkEntry("init-b")},
        {"init-a", linkEntry("init-a")},
        {"init-b", fileEntry(kGoodBuild, 0755)},
        {"init.slot", fileEntry("b", 0644)}}},
      {"rollback_refuses_looping_slot",
       [] {
         arrangeA();
         removeEntry(bootPath("init-b"));
         makeSymlink("init-b", bootPath("init-b"));
       },
       {"-rollback"},
       {1, "=== Init Rollback ===\n",
        "ERROR: rollback binary not found: /usr/orvanta/boot/init-b\n", ""},
       arrangedAWith([](BootSnapshot& s) { s["init-b"] = linkEntry("init-b"); })},

      // --- A broken record. ---------------------------------------------------
      // Larger than one read, none of it a letter; with no link the record is
      // all there is, and all of it is shown.
      {"update_with_garbage_record_and_no_link",
       [] {
         arrangeA();
         removeEntry(bootPath("init"));
         writeFile(bootPath("init.slot"), std::string(5000, '\xff'));
         writeFile(scratchPath("init-2.0"), kGoodBuild, 0755);
       },
       {"-update", "/tmp/init-2.0"},
       {1, "=== Init Update: /tmp/init-2.0 ===\n",
        "ERROR: symlink and slot file both invalid: symlink=readlink "
        "/usr/orvanta/boot/init: no such file or directory, slot=invalid slot "
        "file content: \"" +
            [] {
              std::string escaped;
              for (int i = 0; i < 5000; ++i) escaped += "\\xff";
              return escaped;
            }() +
            "\"\n",
        ""},
       arrangedAWith([](BootSnapshot& s) {
         s.erase("init");
         s["init.slot"] = fileEntry(std::string(5000, '\xff'), 0644);
       })},
      // With the link readable the garbage is simply replaced.
      {"rollback_repairs_garbage_record",
       [] {
         arrangeA();
         std::string garbage;
         for (int i = 0; i < 6000; ++i) garbage += static_cast<char>(i * 167 % 256);
         writeFile(bootPath("init.slot"), garbage);
       },
       {"-rollback"},
       {0, kRollbackAToB + "✓ Rollback complete — active slot: b\n", "", ""},
       arrangedAWith([](BootSnapshot& s) {
         s["init"] = linkEntry("init-b");
         s["init.slot"] = fileEntry("b", 0644);
       })},
      // A record that is a dangling link is replaced by a real one.
      {"update_with_dangling_record_link",
       [] {
         arrangeA();
         removeEntry(bootPath("init.slot"));
         makeSymlink("/nowhere/init.slot", bootPath("init.slot"));
         writeFile(scratchPath("init-2.0"), kGoodBuild, 0755);
       },
       {"-update", "/tmp/init-2.0"},
       {0,
        kGoodUpdateToB,
        "", ""},
       arrangedAWith([](BootSnapshot& s) {
         s["init"] = linkEntry("init-b");
         s["init-b"] = fileEntry(kGoodBuild, 0755);
         s["init.slot"] = fileEntry("b", 0644);
       })},

      // --- Read-only: the stale record cannot be repaired, and need not be. ---
      {"identical_update_read_only_with_stale_record",
       [] {
         arrangeA();
         writeFile(bootPath("init.slot"), "b");
         writeFile(scratchPath("init-1.0"), kActiveInit, 0644);
         remountBootReadOnly();
       },
       {"-update", "/tmp/init-1.0"},
       {0,
        updateHeading("/tmp/init-1.0") +
            "✓ Binary identical to active slot — nothing to do\n",
        "", ""},
       arrangedAWith([](BootSnapshot& s) { s["init.slot"] = fileEntry("b", 0644); })},
  };
}

class RealFault : public BootDir, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(RealFault, ReportedOrOutlivedAndTheDirectoryStaysBootable) {
  const FaultCase& c = GetParam();
  c.prepare();
  ASSERT_FALSE(HasFailure());

  RunResult result = run(c.args);
  result.err = hideStagingNumbers(result.err);
  EXPECT_EQ(result, c.expected);
  BootSnapshot after = snapshotBoot();
  after.erase("filler");
  EXPECT_EQ(after, c.after);
}

INSTANTIATE_TEST_SUITE_P(Cases, RealFault, ::testing::ValuesIn(faultCases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace e2e
