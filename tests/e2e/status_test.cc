// SPDX-License-Identifier: GPL-2.0-or-later
// The status dialogue: slot lines with size, local modification time and
// shortened fingerprint, the active marker, and how each problem shows.
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/files.h"
#include "e2e/messages.h"
#include "e2e/runner.h"
#include "e2e/sandbox.h"

namespace e2e {
namespace {

constexpr std::time_t kMtime = 1709669229;  // 2024-03-05 20:07:09 UTC
constexpr const char* kMtimeUtc = "2024-03-05 20:07:09";
constexpr const char* kActive = " ← ACTIVE";

std::string slotLine(std::string_view slot, std::string_view size,
                     std::string_view time, std::string_view fingerprint,
                     bool active) {
  return "Slot " + std::string(slot) + ": " + std::string(size) + " KB  " +
         std::string(time) + "  sha256:" + std::string(fingerprint) +
         (active ? kActive : "") + "\n";
}

std::string shortDigest(const std::string& path) {
  return sha256Of(path).substr(0, 16) + "...";
}

// Distinct content of SIZE bytes, so the two slots' digests differ.
std::string pattern(size_t size, unsigned seed) {
  std::string content(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    content[i] = static_cast<char>((i * 31 + seed) % 251);
  }
  return content;
}

using StatusDialogue = BootDir;

TEST_F(StatusDialogue, HealthyArrangementMarksOnlyTheActiveSlot) {
  arrangeSlots("b", pattern(1 << 20, 1), pattern(1 << 20, 2));
  setMtime(bootPath("init-a"), kMtime);
  setMtime(bootPath("init-b"), kMtime + 3600);

  std::string expected =
      statusHead("Active slot: b", "init-b") +
      slotLine("a", "1024.0", kMtimeUtc, shortDigest(bootPath("init-a")), false) +
      slotLine("b", "1024.0", "2024-03-05 21:07:09",
               shortDigest(bootPath("init-b")), true);
  EXPECT_EQ(run({"-status"}), (RunResult{0, expected, "", ""}));
  EXPECT_EQ(listDir(kBootDir),
            (std::vector<std::string>{"init", "init-a", "init-b", "init.slot"}));
  EXPECT_EQ(readLinkText(bootPath("init")), "init-b");
  EXPECT_EQ(readFile(bootPath("init.slot")), "b");
}

struct SizeCase {
  size_t bytes;
  const char* shown;
};

// One decimal, an exact half going to the even digit.
TEST_F(StatusDialogue, SizeIsShownInKilobytesWithOneDecimal) {
  const SizeCase cases[] = {{1536, "1.5"}, {1280, "1.2"}, {1792, "1.8"},
                            {256, "0.2"},  {768, "0.8"},  {2304, "2.2"},
                            {1126, "1.1"}, {1075, "1.0"}, {1 << 20, "1024.0"},
                            {1, "0.0"}};
  makeSymlink("init-a", bootPath("init"));
  writeFile(bootPath("init.slot"), "a");
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.bytes) + " bytes");
    writeFile(bootPath("init-a"), pattern(c.bytes, 3), 0755);
    setMtime(bootPath("init-a"), kMtime);
    std::string expected =
        statusHead("Active slot: a", "init-a") +
        slotLine("a", c.shown, kMtimeUtc, shortDigest(bootPath("init-a")), true) +
        "Slot b: not found\n";
    EXPECT_EQ(run({"-status"}), (RunResult{0, expected, "", ""}));
  }
}

TEST_F(StatusDialogue, EmptySlotShowsZeroSizeAndTheDigestOfNothing) {
  arrangeSlots("a", "", "");
  setMtime(bootPath("init-a"), kMtime);
  setMtime(bootPath("init-b"), kMtime);
  std::string fingerprint = std::string(kEmptyDigestPrefix) + "...";
  std::string expected = statusHead("Active slot: a", "init-a") +
                         slotLine("a", "0.0", kMtimeUtc, fingerprint, true) +
                         slotLine("b", "0.0", kMtimeUtc, fingerprint, false);
  EXPECT_EQ(run({"-status"}), (RunResult{0, expected, "", ""}));
}

TEST_F(StatusDialogue, BeforeSetupShowsUnknownAndChangesNothing) {
  writeFile(bootPath("init"), "#!/bin/sh\necho init\n", 0755);
  std::string line = "Active slot: UNKNOWN (" +
                     bothInvalid("invalid argument", kRecordMissing) + ")";
  EXPECT_EQ(run({"-status"}),
            (RunResult{0,
                       statusHead(line, "") +
                           "Slot a: not found\nSlot b: not found\n",
                       "", ""}));
  EXPECT_EQ(listDir(kBootDir), std::vector<std::string>{"init"});
  EXPECT_EQ(kindOf(bootPath("init")), "file");
}

// A user who may look at the directory but not read the slots still gets
// every line; only the fingerprints are empty.
TEST_F(StatusDialogue, UnreadableSlotsKeepTheirLinesWithoutFingerprint) {
  arrangeSlots("a", pattern(1024, 4), pattern(2048, 5));
  changeMode(bootPath("init-a"), 0600);
  changeMode(bootPath("init-b"), 0);
  setMtime(bootPath("init-a"), kMtime);
  setMtime(bootPath("init-b"), kMtime);
  RunOptions nobody;
  nobody.unprivileged = true;
  std::string expected = statusHead("Active slot: a", "init-a") +
                         slotLine("a", "1.0", kMtimeUtc, "", true) +
                         slotLine("b", "2.0", kMtimeUtc, "", false);
  EXPECT_EQ(run({"-status"}, nobody), (RunResult{0, expected, "", ""}));
}

struct ZoneCase {
  std::optional<std::string> tz;  // unset: the machine's own zone
  std::time_t mtime;
  std::string shown;  // empty: whatever date(1) shows for the machine's zone
};

TEST_F(StatusDialogue, TimeIsShownInTheLocalZone) {
  const ZoneCase cases[] = {
      {"UTC", kMtime, kMtimeUtc},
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
      RunResult date = runProgram(
          "/bin/date", {"-d", "@" + std::to_string(c.mtime), "+%F %T"},
          options);
      ASSERT_EQ(date.exitCode, 0) << ::testing::PrintToString(date);
      shown = date.out.substr(0, date.out.size() - 1);
    }
    std::string fingerprint = std::string(kEmptyDigestPrefix) + "...";
    std::string expected = statusHead("Active slot: b", "init-b") +
                           slotLine("a", "0.0", shown, fingerprint, false) +
                           slotLine("b", "0.0", shown, fingerprint, true);
    EXPECT_EQ(run({"-status"}, options), (RunResult{0, expected, "", ""}));
  }
}

}  // namespace
}  // namespace e2e
