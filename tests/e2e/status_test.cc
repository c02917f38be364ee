// SPDX-License-Identifier: GPL-2.0-or-later
// The status dialogue: slot lines with size, local modification time and
// shortened fingerprint, the active marker, and how each problem shows.
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/boot_snapshot.h"
#include "support/builds.h"
#include "support/files.h"
#include "support/messages.h"
#include "support/sandbox.h"
#include "support/sha256.h"
#include "support/tool.h"

namespace e2e {
namespace {

using namespace support;

// The first 16 characters of the digest, then three dots. The digest is taken from the file as it
// stands at the call, so the slot must already hold its final content.
std::string shortDigest(const std::string& path) {
  return sha256sum(path).substr(0, 16) + "...";
}

// The result of a successful run that printed the dialogue; fields not named here keep their
// defaults.
RunResult shows(const std::string& dialogue) {
  return {.exitCode = 0, .out = dialogue};
}

using StatusDialogue = BootDir;

TEST_F(StatusDialogue, HealthyArrangementMarksOnlyTheActiveSlot) {
  arrangeSlots("b", pattern(1 << 20, 1), pattern(1 << 20, 2));
  // The two times lie one hour apart, so a line that showed the other slot's time would fail the
  // comparison.
  setMtime(bootPath("init-a"), kMtime);
  setMtime(bootPath("init-b"), kMtime + 3600);

  // Taken after the times are set and before the run, so the last assertion covers only what
  // -status itself did.
  const BootSnapshot before = snapshotBoot();

  std::string expected =
      statusHead(activeLine("b"), "init-b") +
      slotLine("a", "1024.0", kMtimeShown, shortDigest(bootPath("init-a")),
               false) +
      slotLine("b", "1024.0", "2024-03-05 21:07:09",
               shortDigest(bootPath("init-b")), true);
  EXPECT_EQ(run({"-status"}), shows(expected));
  EXPECT_EQ(snapshotBoot(), before);
}

struct SizeCase {
  size_t bytes;
  const char* shown;
};

// One decimal, an exact half going to the even digit.
TEST_F(StatusDialogue, SizeIsShownInKilobytesWithOneDecimal) {
  // A size is bytes / 1024. 1280 gives exactly 1.25 and goes down to 1.2, while 1792 gives 1.75
  // and goes up to 1.8. 1126 and 1075 are no ties: 1.0996 becomes 1.1 and 1.0498 becomes 1.0.
  const SizeCase cases[] = {{1536, "1.5"}, {1280, "1.2"}, {1792, "1.8"},
                            {256, "0.2"},  {768, "0.8"},  {2304, "2.2"},
                            {1126, "1.1"}, {1075, "1.0"}, {1 << 20, "1024.0"},
                            {1, "0.0"}};
  // Slot b is never created, so each dialogue ends with its "not found" line.
  makeLink("init-a", bootPath("init"));
  putFile(bootPath("init.slot"), "a");
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.bytes) + " bytes");
    putFile(bootPath("init-a"), pattern(c.bytes, 3), 0755);
    // Writing the file renews its modification time, so the fixed time has to be set again after
    // each putFile.
    setMtime(bootPath("init-a"), kMtime);
    std::string expected =
        statusHead(activeLine("a"), "init-a") +
        slotLine("a", c.shown, kMtimeShown, shortDigest(bootPath("init-a")),
                 true) +
        slotNotFound("b");
    EXPECT_EQ(run({"-status"}), shows(expected));
  }
}

TEST_F(StatusDialogue, EmptySlotShowsZeroSizeAndTheDigestOfNothing) {
  arrangeSlots("a", "", "");
  setMtime(bootPath("init-a"), kMtime);
  setMtime(bootPath("init-b"), kMtime);
  EXPECT_EQ(run({"-status"}),
            shows(statusHead(activeLine("a"), "init-a") +
                  emptySlotLine("a", true) + emptySlotLine("b", false)));
}

TEST_F(StatusDialogue, BeforeSetupShowsUnknownAndChangesNothing) {
  // init is a regular file here, so reading it as a link fails with "invalid argument", and there
  // is no record to fall back on.
  putFile(bootPath("init"), kCurrentInit, 0755);
  std::string line =
      unknownActiveLine(bothInvalid("invalid argument", kRecordMissing));
  EXPECT_EQ(run({"-status"}), shows(statusHead(line, "") + slotNotFound("a") +
                                    slotNotFound("b")));
  // Compared with a written-out single entry, so a slot, link or record created by the run would
  // show.
  EXPECT_EQ(snapshotBoot(),
            (BootSnapshot{{"init", fileEntry(kCurrentInit, 0755)}}));
}

// A user who may look at the directory but not read the slots still gets
// every line; only the fingerprints are empty.
TEST_F(StatusDialogue, UnreadableSlotsKeepTheirLinesWithoutFingerprint) {
  arrangeSlots("a", pattern(1024, 4), pattern(2048, 5));
  // Neither mode lets another user read the file. Size and time come from the file's metadata,
  // which needs no read permission on the file itself.
  changeMode(bootPath("init-a"), 0600);
  changeMode(bootPath("init-b"), 0);
  setMtime(bootPath("init-a"), kMtime);
  setMtime(bootPath("init-b"), kMtime);
  RunOptions nobody;
  // Root would read even a file of mode 0, so the case needs an ordinary user.
  nobody.unprivileged = true;
  std::string expected = statusHead(activeLine("a"), "init-a") +
                         slotLine("a", "1.0", kMtimeShown, "", true) +
                         slotLine("b", "2.0", kMtimeShown, "", false);
  EXPECT_EQ(run({"-status"}, nobody), shows(expected));
}

struct ZoneCase {
  std::optional<std::string> tz;  // unset: the machine's own zone
  std::time_t mtime;
  std::string shown;  // empty: whatever date(1) shows for the machine's zone
};

TEST_F(StatusDialogue, TimeIsShownInTheLocalZone) {
  // In a POSIX TZ string the sign is reversed: JST-9 is nine hours ahead of UTC, so 20:07:09
  // becomes 05:07:09 on the next day, and EST5 is five hours behind, giving 15:07:09.
  const ZoneCase cases[] = {
      {"UTC", kMtime, std::string(kMtimeShown)},
      {"JST-9", kMtime, "2024-03-06 05:07:09"},
      {"Asia/Tokyo", kMtime, "2024-03-06 05:07:09"},
      {"EST5", kMtime, "2024-03-05 15:07:09"},
      {"IST-5:30", kMtime, "2024-03-06 01:37:09"},
      {"UTC", 1704164645, "2024-01-02 03:04:05"},
      {std::nullopt, kMtime, ""},
  };
  arrangeSlots("b", "", "");
  for (const ZoneCase& c : cases) {
    SCOPED_TRACE("TZ=" + c.tz.value_or("(unset)"));
    setMtime(bootPath("init-a"), c.mtime);
    setMtime(bootPath("init-b"), c.mtime);
    RunOptions options;
    options.env = {"PATH=/usr/bin:/bin"};
    if (c.tz) options.env.push_back("TZ=" + *c.tz);
    std::string shown = c.shown;
    if (shown.empty()) {
      // date gets the same options as the tool, so both find the zone from the same environment.
      RunResult date = runProgram(
          "/bin/date", {"-d", "@" + std::to_string(c.mtime), "+%F %T"},
          options);
      ASSERT_EQ(date.exitCode, 0) << ::testing::PrintToString(date);
      // Drops the newline that ends date's output.
      shown = date.out.substr(0, date.out.size() - 1);
    }
    EXPECT_EQ(run({"-status"}, options),
              shows(statusHead(activeLine("b"), "init-b") +
                    emptySlotLine("a", false, shown) +
                    emptySlotLine("b", true, shown)));
  }
}

}  // namespace
}  // namespace e2e
