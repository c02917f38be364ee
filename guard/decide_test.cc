// SPDX-License-Identifier: GPL-2.0-or-later
// The boot decision as a table: what the guard sees (state, link, slots,
// attempts) against what it starts, writes and arms; and, from every state
// it can meet, booted on for as long as it takes, the bounds that keep a
// device out of a restart loop.
#include "guard/decide.h"
#include "guard/boot_history.h"
#include "guard/next_boot.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A and A2 agree only in their second number, as do B and B2, so comparing whole identities tells
// them apart. Whether A2 stands for a copy or a different build is not in the value: a row says so
// with its copied flag.
const BuildId A{11, 100, {1000, 1}, {1000, 1}};
const BuildId B{12, 200, {2000, 2}, {2000, 2}};
const BuildId B2{13, 200, {3000, 3}, {3000, 3}};  // a newer build in slot b
const BuildId A2{14, 100, {4000, 4}, {4000, 4}};  // slot a rewritten, or copied
// Each digest repeats one letter of its own, so an expected line shows which source a digest came
// from: a for the one recorded with the confirmation, f for the build switched from, e for an
// unconfirmed build switched to. They have the full 64 characters, of which the log lines show 16.
const std::string shaA(64, 'a'), shaB(64, 'b'), shaF(64, 'f'), shaT(64, 'e');
const std::string kRescue = "/sbin/rescue";

GuardState confirmedA() {
  GuardState s;
  s.confirmedIn(Slot::a) = ConfirmedBuild{A, shaA};
  return s;
}

// Takes the state by value, so a row can build on confirmedA() without changing it. A count left
// out adds no trial record, which is not the same as a record of zero boots. The trials are
// recorded for A and B whatever the row puts in the slots: that is how a row with B2 in slot b
// gets a count belonging to a build no longer there.
GuardState with(GuardState s, std::optional<int64_t> bootsOfB,
                std::optional<Fallback> fallback = std::nullopt,
                std::optional<int64_t> bootsOfA = std::nullopt) {
  if (bootsOfB) s.trialIn(Slot::b) = Trial{B, *bootsOfB};
  if (bootsOfA) s.trialIn(Slot::a) = Trial{A, *bootsOfA};
  s.lastFallback = fallback;
  return s;
}

// The time 500 equals the one sceneOf gives the scene, and shaF is what planned() fills in, so a
// fallback taken from the state and one planned afresh describe alike.
Fallback fallbackBtoA(bool done) { return {done, 500, Slot::b, shaF, Slot::a, shaA, 3}; }

std::string letterOf(const std::optional<Slot>& s) { return s ? s->letter() : "-"; }

// One line for a state: what is confirmed, the trials, the fallback.
std::string describe(const GuardState& s) {
  // Confirmed builds come first, then trials, then the fallback, slot a before slot b, so equal
  // states give equal text. Each part ends in "; ", which is why the expected plans show two
  // spaces before the next bar.
  std::string out;
  for (Slot slot : {Slot::a, Slot::b}) {
    // The recorded build is named, not just the slot, so that recording a copy's new identity
    // shows as a change from =A to =A2. An identity other than A, A2 or B prints as =?.
    if (const auto& c = s.confirmedIn(slot))
      out += "confirmed " + slot.letter() +
             (c->build == A ? "=A" : c->build == A2 ? "=A2" : c->build == B ? "=B" : "=?") + "; ";
  }
  // Only the count is printed, not whose it is. For a newer build in the same slot, the fresh
  // start shows as #1 in place of the old #3.
  for (Slot slot : {Slot::a, Slot::b})
    if (const auto& t = s.trialIn(slot))
      out += "trial " + slot.letter() + " #" + std::to_string(t->bootsStarted) + "; ";
  // The digest is mentioned only when it is shaF, so a fallback whose digests were recorded empty
  // prints without it, as in the rows that start from a Fallback with "" in both places.
  if (const auto& f = s.lastFallback)
    out += std::string("fallback ") + (f->done ? "done " : "pending ") + f->from.letter() + "->" +
           f->to.letter() + (f->fromSha256 == shaF ? " sha=F" : "") + "; ";
  return out;
}

// Parts the plan does not have leave no text, so an exact match also proves what is absent: a row
// without "arm" or "before" fails as soon as the plan arms or writes first. The log lines are not
// part of the text; other tests compare those.
std::string describe(const BootPlan& p) {
  std::string out = std::string(bootKindName(p.kind));
  // The whole state is printed, not the change, because each write replaces the state as a whole.
  // A confirmed build or a trial dropped by mistake from the new state would show here.
  if (p.before) out += " | before: " + describe(*p.before);
  if (p.switchTo) out += " | switch to " + p.switchTo->letter();
  if (p.after) out += " | after: " + describe(*p.after);
  if (p.arm) out += " | arm";
  if (p.spentWrite) out += " | spent " + std::to_string(p.spentWrite->boots);
  if (p.panicSeconds) out += " | panic " + std::to_string(*p.panicSeconds);
  out += " | start:";
  // The order matters, since the first program that runs ends the list. The kind and slot are
  // those of the program's own record, which can differ from the plan's kind: a fallback plan
  // lists the other slot's build as direct.
  for (const Program& prog : p.programs)
    out += " " + prog.path + "(" + std::string(bootKindName(prog.record.kind)) + " " +
           letterOf(prog.record.slot) + ")";
  return out;
}

// Filled by position. The last three fields have defaults, so only the rows about copies, the
// rescue or the spent count name them, and such a row must give the fields before them too, as in
// {}, false, 3.
struct Row {
  std::string what;
  std::optional<Slot> link;
  std::optional<BuildId> slotA, slotB;
  GuardState state;
  int attempts;
  std::string plan;
  std::array<bool, 2> copied{};
  bool rescue = false;
  int64_t spentBoots = 0;  // recorded since no build was left to boot
};

BootScene sceneOf(const Row& row) {
  BootScene scene;
  scene.linkSlot = row.link;
  // A missing link needs its reason as well, as a real scene would have one. The same goes for the
  // empty slots below, whose "missing a" and "missing b" turn up in the expected log lines.
  if (!row.link) scene.linkProblem = "readlink /usr/orvanta/boot/init: no such file or directory";
  scene.builds = {row.slotA, row.slotB};
  scene.buildProblems = {row.slotA ? "" : "missing a", row.slotB ? "" : "missing b"};
  scene.state = row.state;
  scene.copiedConfirmed = row.copied;
  scene.attempts = row.attempts;
  if (row.rescue) scene.rescue = {kRescue, "--quiet"};
  // The rescue is either set and startable or not set at all; a rescue that is set but cannot
  // start is not among these scenes.
  scene.rescueStarts = row.rescue;
  // Read from scene.builds, so it must come after they are filled in: the record then names the
  // very builds the slots hold. Zero in the row means no record, not a record of zero boots.
  if (row.spentBoots) scene.spent = SpentBoots{scene.builds, row.spentBoots};
  // The plan's time for a new fallback comes from here; the switch test expects the same 500.
  scene.now = 500;
  return scene;
}

// The plan as carried out: the digest of the build it leaves is F, and of
// an unconfirmed build it goes to T.
BootPlan planned(const BootScene& scene) {
  // A plan made by planBoot alone lacks the digests and the switch's log line. Both digests are
  // offered for every plan, but one already known stays: falling back to confirmed A keeps shaA,
  // and only a switch to an unconfirmed build takes shaT.
  BootPlan plan = planBoot(scene);
  completeSwitch(plan, shaF, shaT);
  return plan;
}

// Every expected plan ends with this, so a device whose slots hold nothing that runs still has
// something to start. It begins with a space because describe puts one before each program.
const std::string kStock = " /sbin/init(other -)";

// The scenes leave the panic waits at their defaults, 10 and 3600 seconds, and the coin at 0. The
// expected waits follow from the recorded count: none gives boot 1 and 10 s, three recorded give
// boot 4 and 10 doubled three times, 80 s, and eight recorded give no write and the longest wait.
TEST(PlanBoot, DecisionTable) {
  // A switch is written in three steps: the fallback as pending, then the link, then the fallback
  // as done. After a power cut the link tells how far it came: a pending b->a with the link still
  // on b is done again, with the link on a it is only recorded as done. When the switch leads to a
  // counted boot, the count is raised in the last write only: with both slots at 3, "before" still
  // says a #3 and "after" says a #4.
  const std::vector<Row> rows = {
      {"a confirmed boot writes and arms nothing", Slot::a, A, B, confirmedA(), 3,
       "confirmed | start: /usr/orvanta/boot/init(confirmed a) /usr/orvanta/boot/init-b(direct b)" + kStock},
      {"a new build starts its first trial", Slot::b, A, B, confirmedA(), 3,
       "trial | before: confirmed a=A; trial b #1;  | arm | start: /usr/orvanta/boot/init(trial b) "
       "/usr/orvanta/boot/init-a(direct a)" + kStock},
      {"the last attempt", Slot::b, A, B, with(confirmedA(), 2), 3,
       "trial | before: confirmed a=A; trial b #3;  | arm | start: /usr/orvanta/boot/init(trial b) "
       "/usr/orvanta/boot/init-a(direct a)" + kStock},
      {"attempts used up: back to the confirmed build", Slot::b, A, B, with(confirmedA(), 3), 3,
       "fallback | before: confirmed a=A; trial b #3; fallback pending b->a sha=F;  | switch to a | "
       "after: confirmed a=A; fallback done b->a sha=F;  | start: /usr/orvanta/boot/init(fallback a) "
       "/usr/orvanta/boot/init-b(direct b)" + kStock},
      {"attempts counted past the setting fall back too", Slot::b, A, B, with(confirmedA(), 7), 3,
       "fallback | before: confirmed a=A; trial b #7; fallback pending b->a sha=F;  | switch to a | "
       "after: confirmed a=A; fallback done b->a sha=F;  | start: /usr/orvanta/boot/init(fallback a) "
       "/usr/orvanta/boot/init-b(direct b)" + kStock},
      {"one attempt set: the second boot falls back", Slot::b, A, B, with(confirmedA(), 1), 1,
       "fallback | before: confirmed a=A; trial b #1; fallback pending b->a sha=F;  | switch to a | "
       "after: confirmed a=A; fallback done b->a sha=F;  | start: /usr/orvanta/boot/init(fallback a) "
       "/usr/orvanta/boot/init-b(direct b)" + kStock},
      {"used up, nothing confirmed: the other slot's build gets its own trial", Slot::b, A, B,
       with(GuardState{}, 3), 3,
       "trial | before: trial b #3; fallback pending b->a sha=F;  | switch to a | after: trial a #1; "
       "trial b #3; fallback done b->a sha=F;  | arm | start: /usr/orvanta/boot/init(trial a) "
       "/usr/orvanta/boot/init-b(direct b)" + kStock},
      {"used up, the confirmed build since replaced: the new one gets a trial", Slot::b, A2, B,
       with(confirmedA(), 3), 3,
       "trial | before: confirmed a=A; trial b #3; fallback pending b->a sha=F;  | switch to a | "
       "after: confirmed a=A; trial a #1; trial b #3; fallback done b->a sha=F;  | arm | start: "
       "/usr/orvanta/boot/init(trial a) /usr/orvanta/boot/init-b(direct b)" + kStock},
      {"both used up: the other slot's turn, nothing armed", Slot::b, A, B,
       with(GuardState{}, 3, std::nullopt, 3), 3,
       "untried | before: trial a #3; trial b #3; fallback pending b->a sha=F;  | switch to a | "
       "after: trial a #4; trial b #3; fallback done b->a sha=F;  | spent 1 | panic 10 | start: "
       "/usr/orvanta/boot/init(untried a) /usr/orvanta/boot/init-b(direct b)" + kStock},
      {"both used up, a cut after the switch to this one: its turn", Slot::b, A, B,
       with(GuardState{}, 4, Fallback{false, 1, Slot::a, "", Slot::b, "", 4}, 4), 3,
       "untried | before: trial a #4; trial b #5; fallback done a->b;  | spent 1 | panic 10 | start: "
       "/usr/orvanta/boot/init(untried b) /usr/orvanta/boot/init-a(direct a)" + kStock},
      {"used up, and the other slot holds nothing: boot it, arm nothing", Slot::b, std::nullopt, B,
       with(GuardState{}, 3), 3,
       "untried | spent 1 | panic 10 | start: /usr/orvanta/boot/init(untried b)" + kStock},
      {"a newer build in the same slot starts a fresh trial", Slot::b, A, B2, with(confirmedA(), 3),
       3,
       "trial | before: confirmed a=A; trial b #1;  | arm | start: /usr/orvanta/boot/init(trial b) "
       "/usr/orvanta/boot/init-a(direct a)" + kStock},
      {"no state at all: the linked build is on trial", Slot::a, A, B, GuardState{}, 3,
       "trial | before: trial a #1;  | arm | start: /usr/orvanta/boot/init(trial a) "
       "/usr/orvanta/boot/init-b(direct b)" + kStock},
      {"a cut before the fallback's switch: fall back again", Slot::b, A, B,
       with(confirmedA(), 3, fallbackBtoA(false)), 3,
       "fallback | before: confirmed a=A; trial b #3; fallback pending b->a sha=F;  | switch to a | "
       "after: confirmed a=A; fallback done b->a sha=F;  | start: /usr/orvanta/boot/init(fallback a) "
       "/usr/orvanta/boot/init-b(direct b)" + kStock},
      {"a cut after the fallback's switch: record it done", Slot::a, A, B,
       with(confirmedA(), 3, fallbackBtoA(false)), 3,
       "confirmed | after: confirmed a=A; fallback done b->a sha=F;  | start: "
       "/usr/orvanta/boot/init(confirmed a) /usr/orvanta/boot/init-b(direct b)" + kStock},
      {"a cut after the switch to a trial: the trial goes on, the switch is done", Slot::a, A, B,
       with(GuardState{}, 3, Fallback{false, 1, Slot::b, "", Slot::a, "", 3}), 3,
       "trial | before: trial a #1; trial b #3; fallback done b->a;  | arm | start: "
       "/usr/orvanta/boot/init(trial a) /usr/orvanta/boot/init-b(direct b)" + kStock},
      {"back to the abandoned build by hand: a fresh trial", Slot::b, A, B,
       with(confirmedA(), std::nullopt, fallbackBtoA(true)), 3,
       "trial | before: confirmed a=A; trial b #1; fallback done b->a sha=F;  | arm | start: "
       "/usr/orvanta/boot/init(trial b) /usr/orvanta/boot/init-a(direct a)" + kStock},
      {"a rollback to the confirmed build: no trial", Slot::a, A, B, with(confirmedA(), 1), 3,
       "confirmed | start: /usr/orvanta/boot/init(confirmed a) /usr/orvanta/boot/init-b(direct b)" + kStock},
      {"a copy of the confirmed build: confirmed, its new identity recorded", Slot::a, A2, B,
       confirmedA(), 3,
       "confirmed | after: confirmed a=A2;  | start: /usr/orvanta/boot/init(confirmed a) "
       "/usr/orvanta/boot/init-b(direct b)" + kStock,
       {true, false}},
      {"a copy of the confirmed build to fall back to", Slot::b, A2, B, with(confirmedA(), 3), 3,
       "fallback | before: confirmed a=A2; trial b #3; fallback pending b->a sha=F;  | switch to a "
       "| after: confirmed a=A2; fallback done b->a sha=F;  | start: "
       "/usr/orvanta/boot/init(fallback a) /usr/orvanta/boot/init-b(direct b)" + kStock,
       {true, false}},
      {"no live link: the confirmed slot, then the other", std::nullopt, A, B, confirmedA(), 3,
       "other | start: /usr/orvanta/boot/init(other -) /usr/orvanta/boot/init-a(direct a) "
       "/usr/orvanta/boot/init-b(direct b)" + kStock},
      {"the linked slot holds nothing: the link goes to the confirmed build", Slot::b, A,
       std::nullopt, confirmedA(), 3,
       "confirmed | before: confirmed a=A; fallback pending b->a sha=F;  | switch to a | after: "
       "confirmed a=A; fallback done b->a sha=F;  | start: /usr/orvanta/boot/init(confirmed a)" +
           kStock},
      {"the linked slot holds nothing: the other build is tried", Slot::a, std::nullopt, B,
       confirmedA(), 3,
       "trial | before: confirmed a=A; fallback pending a->b sha=F;  | switch to b | after: "
       "confirmed a=A; trial b #1; fallback done a->b sha=F;  | arm | start: "
       "/usr/orvanta/boot/init(trial b)" + kStock},
      {"the linked slot holds nothing, the other build spent: switched, nothing armed", Slot::a,
       std::nullopt, B, with(GuardState{}, 3), 3,
       "untried | before: trial b #3; fallback pending a->b sha=F;  | switch to b | after: trial "
       "b #4; fallback done a->b sha=F;  | spent 1 | panic 10 | start: "
       "/usr/orvanta/boot/init(untried b)" + kStock},
      {"neither slot holds a build: the link as it is, then the stock init", Slot::b,
       std::nullopt, std::nullopt, confirmedA(), 3,
       "other | start: /usr/orvanta/boot/init(other -)" + kStock},
      {"nothing anywhere: the stock init", std::nullopt, std::nullopt, std::nullopt, GuardState{}, 3,
       "other | start: /usr/orvanta/boot/init(other -)" + kStock},
      {"both used up, boot 4 of the bound: the wait doubled three times", Slot::b, A, B,
       with(GuardState{}, 4, std::nullopt, 3), 3,
       "untried | before: trial a #3; trial b #4; fallback pending b->a sha=F;  | switch to a | "
       "after: trial a #4; trial b #4; fallback done b->a sha=F;  | spent 4 | panic 80 | start: "
       "/usr/orvanta/boot/init(untried a) /usr/orvanta/boot/init-b(direct b)" + kStock,
       {}, false, 3},
      {"both used up, past the bound: nothing written, the coin picks, the longest wait",
       Slot::b, A, B, with(GuardState{}, 4, std::nullopt, 3), 3,
       "untried | panic 3600 | start: /usr/orvanta/boot/init(untried b) "
       "/usr/orvanta/boot/init-a(direct a)" + kStock,
       {}, false, spentBootsWritten},
      {"both used up, a rescue: it starts instead, with the count and the wait", Slot::b, A, B,
       with(GuardState{}, 3, std::nullopt, 3), 3,
       "rescue | spent 1 | panic 10 | start: /sbin/rescue(rescue -) "
       "/usr/orvanta/boot/init(untried b) /usr/orvanta/boot/init-a(direct a)" + kStock,
       {}, true},
      {"used up, the other slot empty, a rescue past the bound: the rescue, writing nothing",
       Slot::b, std::nullopt, B, with(GuardState{}, 3), 3,
       "rescue | panic 3600 | start: /sbin/rescue(rescue -) /usr/orvanta/boot/init(untried b)" +
           kStock,
       {}, true, spentBootsWritten},
      {"nothing in either slot, a rescue: it starts", Slot::a, std::nullopt, std::nullopt,
       GuardState{}, 3,
       "rescue | spent 1 | panic 10 | start: /sbin/rescue(rescue -)" + kStock, {}, true},
      {"a confirmed build with a rescue set: the rescue waits", Slot::a, A, B, confirmedA(), 3,
       "confirmed | start: /usr/orvanta/boot/init(confirmed a) /usr/orvanta/boot/init-b(direct b)" +
           kStock,
       {}, true},
      {"the other build's trial with a rescue set: the rescue waits", Slot::b, A, B,
       with(GuardState{}, 3), 3,
       "trial | before: trial b #3; fallback pending b->a sha=F;  | switch to a | after: trial a #1; "
       "trial b #3; fallback done b->a sha=F;  | arm | start: /usr/orvanta/boot/init(trial a) "
       "/usr/orvanta/boot/init-b(direct b)" + kStock,
       {}, true},
  };
  // The check does not stop the loop, so one run shows every row that differs, each under its own
  // description.
  for (const Row& row : rows) EXPECT_EQ(describe(planned(sceneOf(row))), row.plan) << row.what;
}

// Checks the log lines, which the table leaves out. The reason must fit the case: a confirmed
// build to fall back to, one with attempts left, both used up, or a linked slot that holds nothing
// to run.
TEST(PlanBoot, ASwitchSaysFromWhichBuildToWhichAndWhy) {
  struct Case {
    Row row;
    std::vector<std::string> notes;
  };
  // The digests in the text show where they came from: f is the build left behind, a the confirmed
  // digest from the state, e the one completeSwitch was given for an unconfirmed build. The copy
  // is the one case without a switch, so it has no such line but two others: the new identity,
  // then the boot.
  const std::vector<Case> cases = {
      {{"", Slot::b, A, B, with(confirmedA(), 3), 3, ""},
       {"falling back from slot b (sha256:ffffffffffffffff) to slot a (sha256:aaaaaaaaaaaaaaaa): "
        "3 trial boots of slot b ended without confirmation"}},
      {{"", Slot::b, A, B, with(GuardState{}, 3), 3, ""},
       {"switching from slot b (sha256:ffffffffffffffff) to slot a (sha256:eeeeeeeeeeeeeeee): "
        "3 trial boots of slot b ended without confirmation, and slot a holds no confirmed build "
        "to fall back to, but one with attempts left"}},
      {{"", Slot::b, A, B, with(GuardState{}, 4, std::nullopt, 3), 3, ""},
       {"switching from slot b (sha256:ffffffffffffffff) to slot a (sha256:eeeeeeeeeeeeeeee): "
        "neither build has confirmed within its attempts (slot b has started 4 boots, slot a 3); "
        "they take turns, with nothing armed"}},
      {{"", Slot::a, A2, B, confirmedA(), 3, "", {true, false}},
       {"slot a holds its confirmed build under a new identity (a copy, with the same digest); "
        "recording it",
        "booting slot a, confirmed"}},
      {{"", Slot::b, A, std::nullopt, confirmedA(), 3, ""},
       {"switching from slot b (sha256:ffffffffffffffff) to slot a (sha256:aaaaaaaaaaaaaaaa), "
        "confirmed: slot b holds no runnable build (missing b)"}},
      {{"", Slot::a, std::nullopt, B, GuardState{}, 3, ""},
       {"switching from slot a (sha256:ffffffffffffffff) to slot b (sha256:eeeeeeeeeeeeeeee): "
        "slot a holds no runnable build (missing a), and slot b holds one not yet confirmed"}},
      {{"", Slot::a, std::nullopt, B, with(GuardState{}, 3), 3, ""},
       {"switching from slot a (sha256:ffffffffffffffff) to slot b (sha256:eeeeeeeeeeeeeeee): "
        "slot a holds no runnable build (missing a), and the build in slot b has used its "
        "attempts; it starts with nothing armed"}},
  };
  // Only the notes logged before the writes are compared here; lines that hold only once the boot
  // is counted are kept apart in countedNotes.
  for (const Case& c : cases) EXPECT_EQ(planned(sceneOf(c.row)).notes, c.notes);
  // The first case again, this time for the record the fallback leaves in the state rather than
  // for its log line.
  BootPlan fallback = planned(sceneOf(cases[0].row));
  EXPECT_EQ(fallback.before->lastFallback->when, 500);
  // The digest has to reach the second state as well: it replaces the first one whole, so filling
  // in only "before" would lose the digest with the last write.
  EXPECT_EQ(fallback.after->lastFallback->fromSha256, shaF);
  EXPECT_EQ(fallback.after->lastFallback->toSha256, shaA) << "the confirmed digest, not read";
  // A trial line tells of a count: it waits until the count is written.
  EXPECT_EQ(planned(sceneOf(cases[1].row)).countedNotes,
            std::vector<std::string>{"slot a: trial boot 1 of 3 of a build not yet confirmed"});
}

// Covers the boots after both builds have used their attempts or the slots are empty: still
// counting, past the bound, and with a rescue in either phase.
TEST(PlanBoot, WhenNoBuildIsLeftTheLogSaysWhatItDoes) {
  struct Case {
    Row row;
    std::vector<std::string> lines;
  };
  // Four boots of b and three of a, against three attempts: both are used up, and the uneven
  // numbers show in the log that each slot is given its own count.
  const GuardState spent = with(GuardState{}, 4, std::nullopt, 3);
  // Two boots recorded make this one number 3 of 8, and its wait is 10 doubled twice, 40 s. With
  // eight recorded nothing is written and the wait is 3600 s. The coin is 0 here, so "chosen at
  // random" comes out as the linked slot b.
  const std::vector<Case> cases = {
      {{"", Slot::b, A, B, spent, 3, "", {}, false, 2},
       {"switching from slot b (sha256:ffffffffffffffff) to slot a (sha256:eeeeeeeeeeeeeeee): "
        "neither build has confirmed within its attempts (slot b has started 4 boots, slot a 3); "
        "they take turns, with nothing armed",
        "no build has confirmed within its attempts: boot 3 of 8 that write; a panic restarts the "
        "machine after 40 s"}},
      {{"", Slot::b, A, B, spent, 3, "", {}, false, spentBootsWritten},
       {"no build has confirmed within its attempts, and this device has written 8 boots of that: "
        "writing nothing more, and neither slot holds a confirmed build: slot b, chosen at random, "
        "starts with nothing armed",
        "a panic restarts the machine after 3600 s"}},
      {{"", Slot::b, A, B, spent, 3, "", {}, true},
       {"no build is left to boot (no build is confirmed, and each slot's build has used its "
        "attempts): starting the rescue /sbin/rescue as process 1; a panic restarts the machine "
        "after 10 s"}},
      {{"", Slot::a, std::nullopt, std::nullopt, GuardState{}, 3, "", {}, true, spentBootsWritten},
       {"no build is left to boot (neither slot holds a runnable build): starting the rescue "
        "/sbin/rescue as process 1, writing nothing more (this device has written 8 boots of it); "
        "a panic restarts the machine after 3600 s"}},
  };
  // Uses loggedLines instead of the notes, so it also takes in the lines held back until the count
  // is written, in the order they reach the log.
  for (const Case& c : cases) EXPECT_EQ(loggedLines(planned(sceneOf(c.row))), c.lines);
}

// An attempt that cannot be recorded would be repeated without end if it were armed, as the count
// would never rise. These cases check that the plan made after a failed write avoids that,
// whichever build it picks.
TEST(PlanWithoutWrites, ACountlessBootNeverStartsTheTrialArmed) {
  struct Case {
    std::string what;
    Row row;
    uint64_t coin;
    std::string plan, note;
  };
  // 0x10 and 0x11 differ in the lowest bit alone, so the pair shows that the other bits do not
  // count: even picks the linked slot, odd the other. With a confirmed build, or just one build,
  // the coin has no say. The build not chosen still follows in the list, in case the first cannot
  // start.
  const std::vector<Case> cases = {
      {"a confirmed build in the other slot, by its own path", {"", Slot::b, A, B, confirmedA(), 3, ""},
       0, "direct | start: /usr/orvanta/boot/init-a(direct a) /usr/orvanta/boot/init(untried b)" + kStock,
       "cannot record this boot (read-only file system); starting slot a, confirmed, by its own "
       "path for this boot only"},
      {"no confirmed build, the coin says the linked one", {"", Slot::b, A, B, GuardState{}, 3, ""},
       0x10, "untried | start: /usr/orvanta/boot/init(untried b) /usr/orvanta/boot/init-a(direct a)" + kStock,
       "cannot record this boot (read-only file system), and neither slot holds a confirmed build: "
       "slot b, chosen at random, starts with nothing armed"},
      {"no confirmed build, the coin says the other one", {"", Slot::b, A, B, GuardState{}, 3, ""},
       0x11, "direct | start: /usr/orvanta/boot/init-a(direct a) /usr/orvanta/boot/init(untried b)" + kStock,
       "cannot record this boot (read-only file system), and neither slot holds a confirmed build: "
       "slot a, chosen at random, starts by its own path, with nothing armed"},
      {"the linked build alone: no choice", {"", Slot::b, std::nullopt, B, GuardState{}, 3, ""}, 1,
       "untried | start: /usr/orvanta/boot/init(untried b)" + kStock,
       "cannot record this boot (read-only file system); booting slot b with nothing armed"},
  };
  for (const Case& c : cases) {
    BootScene scene = sceneOf(c.row);
    scene.coin = c.coin;
    // The linked slot is passed on its own, because after a failed write or switch it need not be
    // what the scene saw. Here both are slot b.
    BootPlan plan = planWithoutWrites(scene, Slot::b, "read-only file system");
    EXPECT_EQ(describe(plan), c.plan) << c.what;
    EXPECT_EQ(plan.notes, std::vector<std::string>{c.note}) << c.what;
    // Nothing may be asked of a medium that has just refused a write, and with no count written
    // nothing may be armed.
    EXPECT_FALSE(plan.arm || plan.before || plan.after || plan.switchTo) << c.what;
  }
}

// A device as the decision sees it, booted on by applying each plan's writes
// and switch as the guard carries them out.
struct Device {
  // Holds what lasts from one boot to the next. bootOnce changes it in place, so a test that needs
  // the earlier device, or wants to try a boot, must work on a copy.
  std::optional<Slot> link;
  std::array<std::optional<BuildId>, 2> builds;
  GuardState state;
  int attempts = 3;
  bool rescue = false;  // a rescue program set
  std::optional<SpentBoots> spent;
  uint64_t coin = 0;

  // Fields not set here keep the defaults of BootScene: waits of 10 and 3600 seconds, no copies,
  // no check records. A device in these tests therefore never meets a copied confirmed build.
  BootScene scene() const {
    BootScene s;
    s.linkSlot = link;
    s.builds = builds;
    s.state = state;
    s.attempts = attempts;
    if (rescue) s.rescue = {kRescue};
    s.rescueStarts = rescue;
    s.spent = spent;
    s.coin = coin;
    return s;
  }
};

// What one boot did: its plan, the slot whose build it started, what it
// told that build, and how many files it wrote (each replaced whole).
struct Boot {
  BootPlan plan;
  // Empty when the rescue or the stock init ran instead of a slot's build.
  std::optional<Slot> started;
  // Whether the build was reached through the live link rather than by its slot's own path. Only
  // then may a test confirm it, and an armed boot must have come this way.
  bool viaLink = false;
  BootKind told = BootKind::other;
  // Tells whether the state, the link or the spent count ended up different, while files counts
  // the writes the plan asks for and also includes the history.
  bool wrote = false;
  int files = 0;
};

// The first program the kernel can start on D, as the kernel finds it.
void startFirst(const Device& d, Boot& boot) {
  for (const Program& p : boot.plan.programs) {
    // The stock init ends the search and leaves the boot as it was set up: no slot started, told
    // "other".
    if (p.path == "/sbin/init") break;
    if (p.record.kind == BootKind::rescue && d.rescue) {
      boot.told = BootKind::rescue;
      return;
    }
    // The link's path leads to whatever slot the link names now, not to the slot in the program's
    // record. A plan that forgot its switch would thus start the old build here, and the tests
    // would see it. The other paths belong to a fixed slot, which the record names.
    const std::optional<Slot> slot =
        p.path == "/usr/orvanta/boot/init" ? d.link : p.record.slot;
    // An empty slot is passed over and the next program tried, just as the kernel would fail to
    // start a missing file.
    if (slot && d.builds[slot->index()]) {
      boot.started = slot;
      boot.viaLink = p.path == "/usr/orvanta/boot/init";
      boot.told = p.record.kind;
      return;
    }
  }
}

// WRITABLE false: the device's medium takes no write, as carryOut meets it.
Boot bootOnce(Device& d, bool writable = true) {
  // Taken before anything changes, because the plan, the plan without writes and the history must
  // all be about the same moment.
  const BootScene scene = d.scene();
  Boot boot{planBoot(scene), std::nullopt};
  // Empty digests stand for builds that could not be read; the decision must hold without them.
  completeSwitch(boot.plan, "", "");
  const BootPlan& plan = boot.plan;
  // Tells which plans depend on being written. A first write or a switch always does. A last write
  // or a spent count matters only if the boot is counted; a plan that merely tidies its record can
  // start as planned even when that write fails.
  const bool needsWrites =
      plan.before || plan.switchTo || ((plan.after || plan.spentWrite) && plan.counted);
  // When nothing can be written but the plan does not depend on it, neither branch runs: the plan
  // stands and the device is left unchanged. The same holds without a link, as planWithoutWrites
  // needs a linked slot.
  if (!writable && needsWrites && d.link) {
    boot.plan = planWithoutWrites(scene, *d.link, "read-only file system");
  } else if (writable) {
    const Device was = d;
    // The order is the guard's: first state, link, second state, count. Each state is complete, so
    // the second simply replaces the first.
    if (plan.before) d.state = *plan.before;
    if (plan.switchTo) d.link = plan.switchTo;
    if (plan.after) d.state = *plan.after;
    if (plan.spentWrite) d.spent = plan.spentWrite;
    boot.wrote = d.state != was.state || d.link != was.link || d.spent != was.spent;
    // Each !! turns a present part into 1. A switch counts twice, for the link and its record, so
    // the most a boot can reach is 1 + 2 + 1 + 1 + 1 = 6, the bound the write test checks.
    boot.files = !!plan.before + 2 * !!plan.switchTo + !!plan.after + !!plan.spentWrite +
                 !historyOfBoot(scene, plan, "").empty();
  }
  // Must come after the writes, since the link may just have been switched and the search follows
  // it.
  startFirst(d, boot);
  return boot;
}

// Every state the guard can meet with two builds: each slot's build there
// or not, confirmed or not, its boots counted up to two past the attempts,
// a fallback pending, done or none, either link, 1 to 3 attempts.
std::vector<Device> everyDevice(bool withRescue = false) {
  // For each number of attempts n there are 4 * 4 * (n + 3) * (n + 3) * 3 * 2 devices, 7392 in
  // all: 1536 for one attempt, 2400 for two and 3456 for three.
  std::vector<Device> devices;
  for (int attempts = 1; attempts <= 3; ++attempts)
    for (int present = 0; present < 4; ++present)
      for (int confirmed = 0; confirmed < 4; ++confirmed)
        for (int bootsA = 0; bootsA <= attempts + 2; ++bootsA)
          for (int bootsB = 0; bootsB <= attempts + 2; ++bootsB)
            for (int fallback = 0; fallback < 3; ++fallback)
              for (Slot link : {Slot::a, Slot::b}) {
                Device d;
                d.attempts = attempts;
                d.link = link;
                // Bit 0 stands for slot a and bit 1 for slot b, here and for the confirmed builds.
                // The two are independent, so a state may confirm a build its slot does not hold.
                if (present & 1) d.builds[0] = A;
                if (present & 2) d.builds[1] = B;
                if (confirmed & 1) d.state.confirmedIn(Slot::a) = ConfirmedBuild{A, shaA};
                if (confirmed & 2) d.state.confirmedIn(Slot::b) = ConfirmedBuild{B, shaB};
                // Zero boots leaves no trial record at all, the state of a build that has never
                // been started.
                if (bootsA) d.state.trialIn(Slot::a) = Trial{A, bootsA};
                if (bootsB) d.state.trialIn(Slot::b) = Trial{B, bootsB};
                // The fallback leads to the linked slot, so a pending one (1) looks like a power
                // cut after the switch but before it was recorded as done; 2 is the finished one.
                const Slot from = oppositeSlot(link);
                if (fallback) d.state.lastFallback = Fallback{fallback == 2, 1, from, "", link, "", 3};
                d.rescue = withRescue;
                devices.push_back(d);
              }
  return devices;
}

// The same states, some with a record of boots since no build was left:
// part of the way to the bound, or past it.
std::vector<Device> everyDeviceOnTheWay(bool withRescue) {
  std::vector<Device> devices;
  for (const Device& d : everyDevice(withRescue))
    for (int64_t boots : {int64_t{0}, int64_t{3}, spentBootsWritten}) {
      Device e = d;
      // The record names the builds the device holds, so that it speaks of them and the count goes
      // on from there. With zero the device keeps no record.
      if (boots) e.spent = SpentBoots{d.builds, boots};
      devices.push_back(e);
    }
  return devices;
}

// Names the starting point in failure messages. It leaves out the spent count and the rescue,
// which a test that varies them adds itself.
std::string describe(const Device& d) {
  return "link " + letterOf(d.link) + ", slots " + (d.builds[0] ? "A" : "-") +
         (d.builds[1] ? "B" : "-") + ", " + std::to_string(d.attempts) + " attempts, " +
         describe(d.state);
}

// Here no build ever confirms, the case that could restart for ever. The test follows each device
// well past the point where arming must have stopped.
TEST(PlanBoot, NoBuildThatNeverConfirmsIsArmedForEverOrStartedTwiceInTurn) {
  for (Device d : everyDevice()) {
    const std::string start = describe(d);
    // With three attempts this is 18 boots, of which those from number 8 on (settled) may not be
    // armed, leaving ten to show that arming does not come back.
    const int boots = 4 * d.attempts + 6;
    const int settled = 2 * d.attempts + 2;  // no boot armed from here on
    int armed = 0;
    std::optional<Boot> previous;
    for (int i = 0; i < boots; ++i) {
      const GuardState before = d.state;
      const std::optional<Slot> linkBefore = d.link;
      Boot boot = bootOnce(d);
      const BootPlan& plan = boot.plan;
      if (plan.arm) {
        ++armed;
        // Recorded first: one more boot of the build it arms for, which it
        // had not given up on, in the last write before the start.
        ASSERT_TRUE(plan.counted && boot.started && boot.viaLink) << start;
        // Follows the armed build's own count, looked up by slot and identity, so a count kept for
        // another build in that slot would not satisfy the checks.
        const BuildId& build = *d.builds[boot.started->index()];
        EXPECT_EQ(d.state.bootsStarted(*boot.started, build),
                  before.bootsStarted(*boot.started, build) + 1)
            << start << "; boot " << i;
        // The count before this boot must be under the limit: with three attempts, boots are armed
        // at 0, 1 and 2, never at 3.
        EXPECT_LT(before.bootsStarted(*boot.started, build), d.attempts) << start << "; boot " << i;
        EXPECT_LT(i, settled) << start << ": armed at boot " << i;
      }
      // Taking turns: a build that fails hands over at the next boot, while
      // the device still counts its boots.
      const bool turns = plan.kind == BootKind::untried && linkBefore && plan.spentWrite &&
                         d.builds[oppositeSlot(*linkBefore).index()];
      if (turns && previous && previous->started) {
        // Two boots in a row must not start the same build, or one that cannot boot would keep the
        // other from its turn.
        EXPECT_NE(boot.started, previous->started) << start << "; boot " << i;
      }
      previous = boot;
    }
    // Two builds with their attempts each: with three attempts, at most six armed boots from any
    // starting state.
    EXPECT_LE(armed, 2 * d.attempts) << start;
  }
}

// The counterpart to the test above: a build that does confirm must be found within the attempts,
// and the device must then stay with it.
TEST(PlanBoot, ABuildThatConfirmsIsReachedAndKept) {
  for (const Device& initial : everyDevice()) {
    for (Slot good : {Slot::a, Slot::b}) {
      Device d = initial;
      // A device is skipped if the good build is absent or the linked slot is empty. The link can
      // be read without a check because everyDevice always sets it.
      if (!d.builds[good.index()] || !d.builds[d.link->index()]) continue;
      // Taken from the starting state. If a build is confirmed already, the device may rightly
      // settle on that one, so the good slot is demanded only when nothing was confirmed.
      const bool noneConfirmed =
          !d.scene().confirmedBuildIn(Slot::a) && !d.scene().confirmedBuildIn(Slot::b);
      const std::string start = describe(d) + "; slot " + good.letter() + " confirms";
      std::optional<Slot> settledOn;
      for (int i = 0; i < 2 * d.attempts + 4; ++i) {
        Boot boot = bootOnce(d);
        // Once settled, each further boot must be confirmed, start the same slot and write no
        // state. The first confirmed boot is exempt, as it may still have to record a finished
        // fallback.
        if (settledOn) {
          EXPECT_EQ(boot.plan.kind, BootKind::confirmed) << start << "; boot " << i;
          EXPECT_EQ(boot.started, settledOn) << start << "; boot " << i;
          EXPECT_FALSE(boot.plan.before || boot.plan.after) << start << "; boot " << i;
          continue;
        }
        if (boot.plan.kind == BootKind::confirmed) {
          settledOn = boot.started;
          continue;
        }
        // What `confirm` records: the build the link names, started by it.
        if (boot.started == good && boot.viaLink) {
          // Done after the boot, as confirming happens while the build runs, so the next boot is
          // the first that can be planned as confirmed. The trial is removed with it, so no old
          // count stays beside the confirmation.
          d.state.confirmedIn(good) = ConfirmedBuild{*d.builds[good.index()], shaT};
          d.state.trialIn(good).reset();
        }
      }
      ASSERT_TRUE(settledOn) << start << ": never a confirmed boot";
      if (noneConfirmed) {
        EXPECT_EQ(settledOn, good) << start;
      }
    }
  }
}

// When no build is left to boot, from any state and however often the
// device restarts: the boots that write are at most spentBootsWritten, each
// writing at most six files (the state twice, the link and its record, the
// count, the history), and then nothing is written; each such boot's panic
// restart doubles from panic_reboot up to panic_reboot_max. With a rescue,
// every such boot starts the rescue and no spent build; a build installed
// from there gets a trial of its own.
TEST(PlanBoot, WhenNoBuildIsLeftWritesAndRestartsAreBounded) {
  for (bool rescue : {false, true}) {
    for (const Device& initial : everyDeviceOnTheWay(rescue)) {
      Device d = initial;
      const std::string start = describe(d) + (rescue ? ", a rescue" : "") +
                                (d.spent ? ", " + std::to_string(d.spent->boots) + " spent" : "");
      int spentFiles = 0, counted = 0;
      std::optional<int64_t> lastWait;
      bool rescued = false;
      // With three attempts this is 34 boots, enough to use up both builds, go through every boot
      // that writes and run on well past the bound.
      for (int i = 0; i < 4 * d.attempts + 2 * spentBootsWritten + 6; ++i) {
        // The lowest bit changes at each boot, so past the bound the coin picks each side in turn.
        d.coin = static_cast<uint64_t>(i);
        const std::string at = start + "; boot " + std::to_string(i);
        const Boot boot = bootOnce(d);
        const BootPlan& plan = boot.plan;
        // A wait set by the plan marks a boot with no build left. Once a device has had one, a
        // plan without it is an error, as nothing was installed that could have ended that state.
        if (!plan.panicSeconds) {
          EXPECT_FALSE(lastWait) << at << ": the spent state ended with nothing installed";
          continue;
        }
        spentFiles += boot.files;
        counted += !!plan.spentWrite;
        EXPECT_LE(boot.files, 6) << at;
        // After eight counted boots, a boot without a count must write nothing at all, not even
        // the history.
        if (counted == spentBootsWritten && !plan.spentWrite) {
          EXPECT_EQ(boot.files, 0) << at << ": a write past the bound";
        }
        const int64_t wait = *plan.panicSeconds;
        EXPECT_LE(wait, 3600) << at;
        if (lastWait) {
          // The waits run 10, 20, 40 and so on up to 1280 s at the eighth boot. The next boot no
          // longer counts and goes straight to 3600 s, which is not twice 1280; the second
          // condition allows that jump.
          EXPECT_TRUE(wait == std::min<int64_t>(2 * *lastWait, 3600) || wait == 3600) << at;
        }
        lastWait = wait;
        if (rescue) {
          EXPECT_EQ(boot.told, BootKind::rescue) << at;
          EXPECT_FALSE(boot.started) << at << ": a spent build started";
          rescued = true;
        }
      }
      EXPECT_LE(spentFiles, 6 * spentBootsWritten) << start;
      EXPECT_LE(counted, spentBootsWritten) << start;
      // Only devices that reached the rescue go on to the installation below; those with a build
      // that boots never needed it.
      if (!rescued) continue;
      // An operator installs a new build from the rescue, as slotflip
      // -update does: into the slot the link does not name, which it then
      // names.
      const Slot into = oppositeSlot(*d.link);
      // An identity unlike A and B, so neither the trial counts nor the record of the spent builds
      // applies to it, and it starts from zero.
      d.builds[into.index()] = BuildId{99, 300, {9000, 9}, {9000, 9}};
      d.link = into;
      const Boot trial = bootOnce(d);
      EXPECT_EQ(trial.told, BootKind::trial) << start;
      // The old build's used-up attempts must not hold the new one back: the very next boot is
      // armed and starts the new slot, not the rescue.
      EXPECT_TRUE(trial.plan.arm && trial.started == into) << start;
    }
  }
}

// What plan says of the next boot, from every state, is what that boot then
// does: the slot it starts and what it tells it, its count, whether it
// writes, whether it arms, and what starts instead when nothing can be
// written.
TEST(PlanBoot, ThePlanTellsWhatTheBootDoes) {
  // The list holds 22176 devices without a rescue, from 7392 states with three spent counts each,
  // and the line below adds as many with one.
  std::vector<Device> devices = everyDeviceOnTheWay(false);
  for (const Device& d : everyDeviceOnTheWay(true)) devices.push_back(d);
  for (const Device& initial : devices) {
    Device d = initial;
    for (int i = 0; i < 2 * d.attempts + 3; ++i) {
      d.coin = static_cast<uint64_t>(i);
      const std::string at = describe(d) + "; boot " + std::to_string(i);
      // The forecast is made from the scene as it stands, so it must come before the boot below
      // changes the device. The digests are left empty, as in bootOnce, so that both work on the
      // same plan.
      BootPlan plan = planBoot(d.scene());
      completeSwitch(plan, "", "");
      const NextBoot next = foreseeBoot(d.scene(), plan);

      // Booted as a copy, so that trying a medium that cannot be written does not use up a boot of
      // the device the loop follows.
      Device unwritable = d;
      const Boot cannotWrite = bootOnce(unwritable, false);
      // Makes sure the failed boot really left the state alone; otherwise the comparison below
      // would prove nothing.
      ASSERT_EQ(unwritable.state, d.state) << at;
      // Set when a failed write would change what starts, and then it must name that very program.
      // When it is not set, a writable copy of the device is booted to show that both ways start
      // the same build.
      if (next.startsIfUnwritable) {
        EXPECT_EQ(next.startsIfUnwritable->record.slot, cannotWrite.started) << at;
        EXPECT_EQ(next.startsIfUnwritable->record.kind, cannotWrite.told) << at;
      } else {
        // No failure changes the plan: the same build starts.
        Device control = d;
        const Boot written = bootOnce(control);
        EXPECT_EQ(written.started, cannotWrite.started) << at;
        EXPECT_EQ(written.told, cannotWrite.told) << at;
      }

      // Kept because the boot below changes d, and the count is checked against both sides of it.
      const GuardState stateBefore = d.state;
      const Boot boot = bootOnce(d);
      EXPECT_EQ(next.starts.record.slot, boot.started) << at;
      EXPECT_EQ(next.starts.record.kind, boot.told) << at;
      // Compared with wrote, not files, so a boot that adds to the history alone does not count as
      // one that writes.
      EXPECT_EQ(next.writes, boot.wrote) << at;
      EXPECT_EQ(next.plan.arm, boot.plan.arm) << at;
      EXPECT_EQ(next.plan.panicSeconds, boot.plan.panicSeconds) << at;
      // Zero means there is no count to foretell. Any other number must be the count the state
      // holds after the boot and one more than it held before, so the forecast is neither a boot
      // behind nor a boot ahead.
      if (next.boot != 0) {
        ASSERT_TRUE(boot.started) << at;
        EXPECT_EQ(next.boot, d.state.bootsStarted(*boot.started, *d.builds[boot.started->index()]))
            << at;
        EXPECT_EQ(next.boot, stateBefore.bootsStarted(*boot.started,
                                                      *d.builds[boot.started->index()]) + 1)
            << at;
      }
    }
  }
}

}  // namespace
