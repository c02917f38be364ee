// SPDX-License-Identifier: GPL-2.0-or-later
// The rules of the action model that every sweep checks with: which boot
// directories count as bootable after a kill and after a power cut, when a
// printed success must hold, and what a rerun may leave of a staging copy.
// A mistake here would make every sweep pass without looking.
#include "support/action_model.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/messages.h"

namespace support {
namespace {

// Runs the model's checks on boot directories and output texts made up in memory, so no action is
// started and no device boots. The functions whose names end in Problem answer with a text, and an
// empty text means they found nothing wrong; the tables therefore compare either emptiness or the
// exact wording. Most tests build snapshots from the entries and the helper below and vary one
// detail at a time, pairing accepted states with refused ones. The last two tests take no
// snapshot, only one text per boot, in order.
const Builds kBuilds = smallBuilds("/nowhere");

// The list is built on the first call and lives until the program ends, so callers may hold on to
// the reference. An unknown name fails the test without stopping it, and the first model is
// returned because a function that returns a reference has to return one; a fatal assertion would
// need a void function.
const ActionModel& model(const std::string& name) {
  static const std::vector<ActionModel> models = actionModels(kBuilds);
  for (const ActionModel& m : models)
    if (m.name == name) return m;
  ADD_FAILURE() << "no model " << name;
  return models.front();
}

// These read kBuilds while the program starts, so they must stay below it: objects at namespace
// scope in one file are initialized in the order they are written.
const BootEntry C = fileEntry(kBuilds["C"], 0755),
                P = fileEntry(kBuilds["P"], 0755),
                N = fileEntry(kBuilds["N"], 0755);

// The live link, slot a holding C, slot b, and the record ("none": absent).
BootSnapshot dir(const std::string& link, BootEntry b, std::string record) {
  BootSnapshot s = {
      {"init", linkEntry(link)}, {"init-a", C}, {"init-b", std::move(b)}};
  // An empty record still creates init.slot, as a file without content. Only the word "none"
  // leaves the entry out, which lets the cases tell a lost record from an emptied one.
  if (record != "none") s["init.slot"] = fileEntry(record, 0644);
  return s;
}

TEST(ActionModel, WhatAnInterruptedUpdateMayLeave) {
  struct Case {
    std::string what;
    BootSnapshot snapshot;
    bool afterKill, afterPowerCut;  // bootable
  };
  // The two verdicts differ only for a record that is empty or a single zero byte: refused after a
  // kill, accepted after a power cut. A stale or absent record passes in both, while "x" passes in
  // neither. The later rows keep a good record and break the live link's target instead.
  const std::vector<Case> cases = {
      {"before the switch", dir("init-a", P, "a"), true, true},
      {"new build written, not yet active", dir("init-a", N, "a"), true, true},
      {"switched, record stale", dir("init-b", N, "a"), true, true},
      {"switched, record lost", dir("init-b", N, "none"), true, true},
      {"record empty", dir("init-b", N, ""), false, true},
      {"record a zero byte", dir("init-b", N, std::string(1, '\0')), false,
       true},
      {"record garbage", dir("init-b", N, "x"), false, false},
      {"switched to the old build", dir("init-b", P, "b"), false, false},
      {"switched to an empty slot", dir("init-b", fileEntry("", 0755), "b"),
       false, false},
      {"switched to a slot without execute bits",
       dir("init-b", fileEntry(kBuilds["N"], 0600), "b"), false, false},
      {"link to something else", dir("init-c", N, "b"), false, false},
  };
  const ActionModel& update = model("update_good");
  for (const Case& c : cases) {
    EXPECT_EQ(bootProblem(update, Interruption::kill, {}, c.snapshot).empty(),
              c.afterKill)
        << c.what;
    EXPECT_EQ(
        bootProblem(update, Interruption::powerCut, {}, c.snapshot).empty(),
        c.afterPowerCut)
        << c.what;
  }
  BootSnapshot noInit = dir("init-a", P, "a");
  noInit.erase("init");
  EXPECT_EQ(bootProblem(update, Interruption::kill, {}, noInit),
            "init is missing");
  // The answer must name init-a.bak alone, although both staging entries are unexpected at first
  // sight too and sort before it in the map. So a staging copy with a number and the staging link
  // have to be passed over.
  BootSnapshot stray = dir("init-a", P, "a");
  stray["init-a.bak"] = C;
  stray[".init-tmp-12"] = fileEntry("", 0600);
  stray[".init-link-tmp"] = linkEntry("init-b");
  EXPECT_EQ(bootProblem(update, Interruption::kill, {}, stray),
            "unexpected entry init-a.bak");
  stray.erase("init-a.bak");
  // Digits are what make a staging copy's name; a letter after the same prefix turns it into a
  // stranger.
  stray[".init-tmp-x"] = fileEntry("", 0600);
  EXPECT_EQ(bootProblem(update, Interruption::kill, {}, stray),
            "unexpected entry .init-tmp-x");
  stray.erase(".init-tmp-x");
  // What the boot guard moved aside because it blocked its state.
  stray["guard.state.unusable.1"] = fileEntry("", 0600);
  stray["guard.state.tmp.unusable.12"] = fileEntry("", 0600);
  EXPECT_EQ(bootProblem(update, Interruption::kill, {}, stray), "");
  // The number of a file moved aside has no leading zero, so 1 and 12 were accepted above and 01
  // is not. The other leftovers stay in the snapshot, which makes this the only entry that can be
  // reported.
  stray["guard.state.unusable.01"] = fileEntry("", 0600);
  EXPECT_EQ(bootProblem(update, Interruption::kill, {}, stray),
            "unexpected entry guard.state.unusable.01");
}

TEST(ActionModel, SetupMayLeaveTheOriginalInitUntilItsSwitch) {
  const ActionModel& setup = model("setup_plain");
  const BootSnapshot start = {{"init", C}};
  EXPECT_EQ(bootProblem(setup, Interruption::kill, start,
                        {{"init", C}, {"init-a", C}}),
            "");
  // An empty slot is refused even while init is still the untouched original.
  EXPECT_NE(bootProblem(setup, Interruption::kill, start,
                        {{"init", C}, {"init-a", fileEntry("", 0755)}}),
            "");
  // Once init is a link, a good init-a alone no longer suffices: this directory has neither init-b
  // nor a record.
  EXPECT_NE(bootProblem(setup, Interruption::kill, start,
                        {{"init", linkEntry("init-a")}, {"init-a", C}}),
            "");
}

TEST(ActionModel, APrintedSuccessHoldsFromItsLineOn) {
  const ActionModel& twice = model("update_twice");
  const BootSnapshot start = dir("init-a", P, "a");
  const BootEntry M = fileEntry(kBuilds["M"], 0755);
  // The state in the middle of the second update: the link and record are on b from the first one,
  // and M already replaces C in slot a.
  BootSnapshot secondWritten = dir("init-b", N, "b");
  secondWritten["init-a"] = M;
  const std::string first = updateDone(kBuilds.path("N"));
  struct Case {
    std::string what;
    std::string out;
    BootSnapshot snapshot;
    bool holds;
  };
  // The first update promises slot b, so its output fails with the link on a, yet still holds when
  // slot a is rewritten, as the link stays on b. Once the second line promises a, that same
  // snapshot fails. In the last row the link is on a, so it would fail if the partial line counted
  // as a promise.
  const std::vector<Case> cases = {
      {"nothing printed yet", "", start, true},
      {"first printed, link back on a", first, start, false},
      {"first printed, link on b", first, dir("init-b", N, "b"), true},
      {"first printed, second build written", first, secondWritten, true},
      {"second printed, link still on b", first + updated("a"), secondWritten,
       false},
      // A line that only ends in the promised text promises nothing.
      {"not a whole line", "x " + updated("b"), start, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(promiseProblem(twice, c.out, start, c.snapshot).empty(), c.holds)
        << c.what;
  }
}

TEST(ActionModel, ARerunClearsAStagingCopyOnlyWhenItCopies) {
  const BootSnapshot done = dir("init-b", N, "b");
  BootSnapshot interrupted = dir("init-a", P, "a");
  interrupted[".init-tmp-7"] = fileEntry("half", 0600);
  const Finish finish{.lastLine = updated("b"), .disk = done};
  // The output says that slot b was written, so the leftover .init-tmp-7 must be gone and the disk
  // must equal the finished one exactly.
  EXPECT_EQ(expectedAfterRerun(finish, interrupted, writingSlot("b") + "✓\n"),
            done);
  // With an identical build nothing is copied, so the half-written staging copy survives with its
  // content and mode unchanged, on top of the finished state.
  BootSnapshot kept = done;
  kept[".init-tmp-7"] = interrupted.at(".init-tmp-7");
  EXPECT_EQ(expectedAfterRerun(finish, interrupted, kIdenticalBuild), kept);
}

TEST(ActionModel, StatusMustNameTheLinksSlot) {
  // The record says a while the link says b, so a status that followed the record would be caught.
  // A correct text with a failing exit status is refused as well.
  const BootSnapshot onB = dir("init-b", N, "a");
  const std::string head = statusHead(activeLine("b"), "init-b");
  EXPECT_EQ(statusProblem({.exitCode = 0, .out = head}, onB), "");
  EXPECT_NE(
      statusProblem(
          {.exitCode = 0, .out = statusHead(activeLine("a"), "init-b")}, onB),
      "");
  EXPECT_NE(statusProblem({.exitCode = 1, .out = head}, onB), "");
}

TEST(ActionModel, BootingOnAfterACutMustSettleWithinTheAttemptsLeft) {
  const Settling trial{.counted = "N", .settled = "C"};
  struct Case {
    std::string what;
    std::vector<std::string> booted;
    int countedBefore;
    std::string problem;
  };
  // The limit is three counted boots of N: with 1 counted before the cut, 2 are left, and with 3,
  // none. Two boots of N therefore pass in the first row and a third fails. The "never back" row
  // reports 1 boot, not 2, because the check stops at the first boot over the limit. A fallback
  // must be followed by a confirmed boot of C.
  const std::vector<Case> cases = {
      {"the attempts left, then back to C",
       {"booted N trial", "booted N trial", "booted C fallback", "booted C confirmed"}, 1, ""},
      {"back to C at once", {"booted C fallback", "booted C confirmed"}, 3, ""},
      {"one boot too many of N",
       {"booted N trial", "booted N trial", "booted N trial", "booted C fallback"}, 1,
       "N booted 3 times after the cut, with 2 attempts left"},
      {"a second fallback", {"booted C fallback", "booted C fallback"}, 3,
       "after \"booted C fallback\" the next boot was \"booted C fallback\", not \"booted C "
       "confirmed\""},
      {"never back", {"booted N untried", "booted N untried"}, 3,
       "N booted 1 times after the cut, with 0 attempts left"},
      {"nothing boots", {"nothing booted: exit 1", "nothing booted: exit 1"}, 0,
       "never settled on C in 2 boots"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(settlingProblem(trial, c.booted, c.countedBefore), c.problem) << c.what;
}

TEST(ActionModel, BootingOnASpentDeviceMustStartItsBuildsAndWriteNoMore) {
  const Settling spent{.spent = {"C", "N"}};
  struct Case {
    std::string what;
    std::vector<std::string> booted;
    std::vector<bool> changed;
    std::string problem;
  };
  // Entry i of changed belongs to entry i of booted, and the messages count boots from 1. Only the
  // first boot may write, so a change in boot 2 is a problem. C and N may come in either order and
  // repeat, but F is not among the spent builds.
  const std::vector<Case> cases = {
      {"the last write, then none",
       {"booted N untried", "booted C untried", "booted C untried"}, {true, false, false}, ""},
      {"no write at all", {"booted C untried", "booted N untried"}, {false, false}, ""},
      {"a second write", {"booted N untried", "booted C untried"}, {true, true},
       "boot 2 after the cut changed the boot directory, past the boots that may write"},
      {"another build",
       {"booted C untried", "booted F trial"}, {false, false},
       "boot 2 after the cut started none of the spent builds: \"booted F trial\""},
      {"nothing boots", {"nothing booted: exit 1"}, {false},
       "boot 1 after the cut started none of the spent builds: \"nothing booted: exit 1\""},
  };
  for (const Case& c : cases) EXPECT_EQ(spentProblem(spent, c.booted, c.changed), c.problem) << c.what;
}

}  // namespace
}  // namespace support
