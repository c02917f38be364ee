// SPDX-License-Identifier: GPL-2.0-or-later
// The boot decision as a table: what the guard sees (state, link, slots,
// attempts) against what it starts, writes and arms.
#include "guard/decide.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const BuildId A{11, 100, {1000, 1}, {1000, 1}};
const BuildId B{12, 200, {2000, 2}, {2000, 2}};
const BuildId B2{13, 200, {3000, 3}, {3000, 3}};  // a newer build in slot b
const BuildId A2{14, 100, {4000, 4}, {4000, 4}};  // slot a rewritten
const std::string shaA(64, 'a'), shaB(64, 'b'), shaF(64, 'f');

GuardState confirmedA() {
  GuardState s;
  s.confirmedIn(Slot::a) = ConfirmedBuild{A, shaA};
  return s;
}

GuardState with(GuardState s, std::optional<Trial> trial,
                std::optional<Fallback> fallback = std::nullopt) {
  s.trial = trial;
  s.lastFallback = fallback;
  return s;
}

Fallback fallbackBtoA(bool done) { return {done, 500, Slot::b, shaF, Slot::a, shaA, 3}; }

std::string letterOf(const std::optional<Slot>& s) { return s ? s->letter() : "-"; }

// One line for a state: what is confirmed, the trial, the fallback.
std::string describe(const GuardState& s) {
  std::string out;
  for (Slot slot : {Slot::a, Slot::b}) {
    if (const auto& c = s.confirmedIn(slot))
      out += "confirmed " + slot.letter() + (c->build == A ? "=A" : c->build == B ? "=B" : "=?") + "; ";
  }
  if (s.trial) out += "trial " + s.trial->slot.letter() + " #" + std::to_string(s.trial->bootsStarted) + "; ";
  if (const auto& f = s.lastFallback)
    out += std::string("fallback ") + (f->done ? "done " : "pending ") + f->from.letter() + "->" +
           f->to.letter() + (f->fromSha256 == shaF ? " sha=F" : "") + "; ";
  return out;
}

std::string describe(const BootPlan& p) {
  std::string out = std::string(bootKindName(p.kind));
  if (p.before) out += " | before: " + describe(*p.before);
  if (p.switchTo) out += " | switch to " + p.switchTo->letter();
  if (p.after) out += " | after: " + describe(*p.after);
  if (p.arm) out += " | arm";
  out += " | start:";
  for (const Program& prog : p.programs)
    out += " " + prog.path + "(" + std::string(bootKindName(prog.record.kind)) + " " +
           letterOf(prog.record.slot) + ")";
  return out;
}

struct Row {
  std::string what;
  std::optional<Slot> link;
  std::optional<BuildId> slotA, slotB;
  GuardState state;
  int attempts;
  std::string plan;
};

BootScene sceneOf(const Row& row) {
  BootScene scene;
  scene.linkSlot = row.link;
  if (!row.link) scene.linkProblem = "readlink /usr/orvanta/boot/init: no such file or directory";
  scene.builds = {row.slotA, row.slotB};
  scene.buildProblems = {row.slotA ? "" : "missing a", row.slotB ? "" : "missing b"};
  scene.state = row.state;
  scene.attempts = row.attempts;
  scene.now = 500;
  scene.digestOfLinkBuild = [] { return shaF; };
  return scene;
}

const std::string kStock = " /sbin/init(other -)";

TEST(PlanBoot, DecisionTable) {
  const std::vector<Row> rows = {
      {"a confirmed boot writes and arms nothing", Slot::a, A, B, confirmedA(), 3,
       "confirmed | start: /usr/orvanta/boot/init(confirmed a) /usr/orvanta/boot/init-b(direct b)" + kStock},
      {"a new build starts its first trial", Slot::b, A, B, confirmedA(), 3,
       "trial | before: confirmed a=A; trial b #1;  | arm | start: /usr/orvanta/boot/init(trial b) "
       "/usr/orvanta/boot/init-a(direct a)" + kStock},
      {"the last attempt", Slot::b, A, B, with(confirmedA(), Trial{Slot::b, B, 2}), 3,
       "trial | before: confirmed a=A; trial b #3;  | arm | start: /usr/orvanta/boot/init(trial b) "
       "/usr/orvanta/boot/init-a(direct a)" + kStock},
      {"attempts used up: back to the confirmed build", Slot::b, A, B,
       with(confirmedA(), Trial{Slot::b, B, 3}), 3,
       "fallback | before: confirmed a=A; trial b #3; fallback pending b->a sha=F;  | switch to a | "
       "after: confirmed a=A; fallback done b->a sha=F;  | start: /usr/orvanta/boot/init(fallback a) "
       "/usr/orvanta/boot/init-b(direct b)" + kStock},
      {"attempts counted past the setting fall back too", Slot::b, A, B,
       with(confirmedA(), Trial{Slot::b, B, 7}), 3,
       "fallback | before: confirmed a=A; trial b #7; fallback pending b->a sha=F;  | switch to a | "
       "after: confirmed a=A; fallback done b->a sha=F;  | start: /usr/orvanta/boot/init(fallback a) "
       "/usr/orvanta/boot/init-b(direct b)" + kStock},
      {"one attempt set: the second boot falls back", Slot::b, A, B,
       with(confirmedA(), Trial{Slot::b, B, 1}), 1,
       "fallback | before: confirmed a=A; trial b #1; fallback pending b->a sha=F;  | switch to a | "
       "after: confirmed a=A; fallback done b->a sha=F;  | start: /usr/orvanta/boot/init(fallback a) "
       "/usr/orvanta/boot/init-b(direct b)" + kStock},
      {"used up, nothing confirmed to return to: boot it, arm nothing", Slot::b, A, B,
       with(GuardState{}, Trial{Slot::b, B, 3}), 3,
       "untried | start: /usr/orvanta/boot/init(untried b) /usr/orvanta/boot/init-a(direct a)" + kStock},
      {"used up, the confirmed build was since replaced: arm nothing", Slot::b, A2, B,
       with(confirmedA(), Trial{Slot::b, B, 3}), 3,
       "untried | start: /usr/orvanta/boot/init(untried b) /usr/orvanta/boot/init-a(direct a)" + kStock},
      {"a newer build in the same slot starts a fresh trial", Slot::b, A, B2,
       with(confirmedA(), Trial{Slot::b, B, 3}), 3,
       "trial | before: confirmed a=A; trial b #1;  | arm | start: /usr/orvanta/boot/init(trial b) "
       "/usr/orvanta/boot/init-a(direct a)" + kStock},
      {"no state at all: the linked build is on trial", Slot::a, A, B, GuardState{}, 3,
       "trial | before: trial a #1;  | arm | start: /usr/orvanta/boot/init(trial a) "
       "/usr/orvanta/boot/init-b(direct b)" + kStock},
      {"a cut before the fallback's switch: fall back again", Slot::b, A, B,
       with(confirmedA(), Trial{Slot::b, B, 3}, fallbackBtoA(false)), 3,
       "fallback | before: confirmed a=A; trial b #3; fallback pending b->a sha=F;  | switch to a | "
       "after: confirmed a=A; fallback done b->a sha=F;  | start: /usr/orvanta/boot/init(fallback a) "
       "/usr/orvanta/boot/init-b(direct b)" + kStock},
      {"a cut after the fallback's switch: record it done", Slot::a, A, B,
       with(confirmedA(), Trial{Slot::b, B, 3}, fallbackBtoA(false)), 3,
       "confirmed | after: confirmed a=A; fallback done b->a sha=F;  | start: "
       "/usr/orvanta/boot/init(confirmed a) /usr/orvanta/boot/init-b(direct b)" + kStock},
      {"back to the abandoned build by hand: a fresh trial", Slot::b, A, B,
       with(confirmedA(), std::nullopt, fallbackBtoA(true)), 3,
       "trial | before: confirmed a=A; trial b #1; fallback done b->a sha=F;  | arm | start: "
       "/usr/orvanta/boot/init(trial b) /usr/orvanta/boot/init-a(direct a)" + kStock},
      {"a rollback to the confirmed build: no trial", Slot::a, A, B,
       with(confirmedA(), Trial{Slot::b, B, 1}), 3,
       "confirmed | start: /usr/orvanta/boot/init(confirmed a) /usr/orvanta/boot/init-b(direct b)" + kStock},
      {"no live link: the confirmed slot, then the other", std::nullopt, A, B, confirmedA(), 3,
       "other | start: /usr/orvanta/boot/init(other -) /usr/orvanta/boot/init-a(direct a) "
       "/usr/orvanta/boot/init-b(direct b)" + kStock},
      {"the linked slot holds nothing to start", Slot::b, A, std::nullopt, confirmedA(), 3,
       "other | start: /usr/orvanta/boot/init(other -) /usr/orvanta/boot/init-a(direct a)" + kStock},
      {"nothing anywhere: the stock init", std::nullopt, std::nullopt, std::nullopt, GuardState{}, 3,
       "other | start: /usr/orvanta/boot/init(other -)" + kStock},
  };
  for (const Row& row : rows) EXPECT_EQ(describe(planBoot(sceneOf(row))), row.plan) << row.what;
}

TEST(PlanBoot, OnlyARecordedTrialArmsAnything) {
  // Whatever the guard sees, a plan that arms must record one more boot of
  // the build it arms for, and no more than the attempts allow.
  std::vector<std::optional<Trial>> trials = {std::nullopt};
  for (int64_t n = 0; n <= 5; ++n) trials.push_back(Trial{Slot::b, B, n});
  for (const GuardState& base : {GuardState{}, confirmedA()})
    for (const auto& trial : trials)
      for (int attempts : {1, 3, 5}) {
        Row row{"", Slot::b, A, B, with(base, trial), attempts, ""};
        BootPlan plan = planBoot(sceneOf(row));
        if (!plan.arm) continue;
        ASSERT_TRUE(plan.before && plan.before->trial);
        const int64_t before = trial ? trial->bootsStarted : 0;
        EXPECT_EQ(plan.before->trial->bootsStarted, before + 1);
        EXPECT_LE(plan.before->trial->bootsStarted, attempts);
      }
}

TEST(PlanWithoutWrites, ACountlessBootNeverStartsTheTrialArmed) {
  const Row withConfirmed{"", Slot::b, A, B, confirmedA(), 3, ""};
  EXPECT_EQ(describe(planWithoutWrites(sceneOf(withConfirmed), "read-only file system")),
            "direct | start: /usr/orvanta/boot/init-a(direct a) /usr/orvanta/boot/init(untried b)" +
                kStock);
  const Row alone{"", Slot::b, A, B, GuardState{}, 3, ""};
  BootPlan plan = planWithoutWrites(sceneOf(alone), "read-only file system");
  EXPECT_EQ(describe(plan),
            "untried | start: /usr/orvanta/boot/init(untried b) /usr/orvanta/boot/init-a(direct a)" +
                kStock);
  ASSERT_EQ(plan.notes.size(), 1u);
  EXPECT_EQ(plan.notes[0],
            "cannot record this boot (read-only file system); booting slot b with nothing armed");
}

TEST(PlanBoot, TheFallbackLineSaysFromWhichBuildToWhichAndWhy) {
  Row row{"", Slot::b, A, B, with(confirmedA(), Trial{Slot::b, B, 3}), 3, ""};
  BootPlan plan = planBoot(sceneOf(row));
  ASSERT_EQ(plan.notes.size(), 1u);
  EXPECT_EQ(plan.notes[0],
            "falling back from slot b (sha256:ffffffffffffffff) to slot a (sha256:aaaaaaaaaaaaaaaa): "
            "3 trial boots of slot b ended without confirmation");
  EXPECT_EQ(plan.before->lastFallback->when, 500);
}

}  // namespace
