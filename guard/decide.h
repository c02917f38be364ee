// SPDX-License-Identifier: GPL-2.0-or-later
// The guard's decision at boot, as a plain function of what it sees: which
// program to start (and what to try after it), what to write first, whether
// to switch the live link, and whether to arm what turns a failure into a
// reboot. Only a boot recorded before it starts is armed, and each build
// has only so many of those in its slot; once both slots' builds have used
// theirs, the guard starts them in turn with nothing armed, so that a build
// that cannot boot hands over to the other at the next boot.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "guard/boot_record.h"
#include "guard/build_id.h"
#include "guard/check_record.h"
#include "guard/history.h"
#include "guard/spent_boots.h"
#include "guard/state.h"
#include "slots/slots.h"

// Boots of the spent state that write: past them a device that nothing
// can help but an operator writes nothing more, however often it restarts.
inline constexpr int64_t spentBootsWritten = 8;

struct BootScene {
  // The slot the live link names; none when it cannot be read or names no
  // slot, with the reason in linkProblem.
  std::optional<Slot> linkSlot;
  std::string linkProblem;
  // Whether the live link's own path leads to a program the kernel can
  // start, when it names no slot (a plain program not yet arranged).
  bool linkStarts = false;
  // Each slot's build when it is an executable file (slot a, slot b), with
  // the reason when it is not.
  std::array<std::optional<BuildId>, 2> builds;
  std::array<std::string, 2> buildProblems;
  GuardState state;  // empty when there is none or it cannot be read
  std::string stateProblem;  // why it could not be read
  // Each slot whose build is its confirmed build under another identity (a
  // copy: the same size and digest, another inode or other times).
  std::array<bool, 2> copiedConfirmed{};
  // What the health checks recorded of each slot's build, when it is the
  // build the slot holds now; read only on a boot that may switch.
  std::array<std::optional<SlotTrials>, 2> checkTrials;
  int attempts = 3;
  // What starts when no build is left to boot (the setting rescue; none
  // when empty), and whether the kernel can start it.
  std::vector<std::string> rescue;
  bool rescueStarts = false;
  // The panic restart's first and longest wait once every build has used
  // its attempts, in seconds.
  int64_t panicReboot = 10;
  int64_t panicRebootMax = 3600;
  // The record of the boots since no build was left to boot; none when
  // there is none or it cannot be read.
  std::optional<SpentBoots> spent;
  // How the boot before this one ended, as far as this boot can tell (a
  // watchdog's reset, a panic's record, a restart the guard recorded);
  // empty when nothing tells. Only the history says it.
  std::string lastBootEnded;
  int64_t now = 0;  // seconds since 1970
  // Decides between two builds when nothing can be written and neither is
  // confirmed; its lowest bit counts.
  uint64_t coin = 0;

  const std::optional<BuildId>& buildIn(Slot slot) const;
  // Whether SLOT holds an executable build confirmed there, under its
  // recorded identity or as a copy.
  bool confirmedBuildIn(Slot slot) const;
  // The state with the copies' new identities recorded.
  GuardState knownState() const;
};

// A program to start, and what the init is told it is.
struct Program {
  std::string path;
  BootRecord record;
  // Its argument list, the path first; empty: the kernel's arguments for
  // the init.
  std::vector<std::string> argv;
  bool operator==(const Program&) const = default;
};

struct BootPlan {
  BootKind kind = BootKind::confirmed;
  std::optional<GuardState> before;  // written first
  std::optional<Slot> switchTo;      // then the live link is switched here
  std::optional<GuardState> after;   // and then this is written
  // The boot is counted in the last write: without every write, the build
  // must not start as planned.
  bool counted = false;
  bool arm = false;                  // panic reboot, watchdog, deadline
  std::vector<Program> programs;     // started in this order until one runs
  // Lines for the kernel log: the decision, logged before the first write,
  // so that a power cut during the writes shows where it fell; and what is
  // true only once the boot is counted (its trial line), logged after the
  // writes, never when they fail.
  std::vector<std::string> notes;
  std::vector<std::string> countedNotes;
  // Where the line that tells of a switch goes among the notes, once the
  // digests of the builds it switches between are known (completeSwitch).
  std::optional<size_t> switchNoteAt;
  // Why the build switched from ended its trial, when the checks recorded
  // it: the switch's line says it instead of the count alone.
  std::string switchWhy;
  // The coin chose the build (planWithoutWrites).
  bool chosenAtRandom = false;
  // Why the slot the link named holds no runnable build, when the plan
  // moves the link away from it for that reason.
  std::string repairWhy;
  // Once every build has used its attempts: the panic restart's wait this
  // boot sets, whatever the command line said; the count of such boots,
  // written after the state; and, for the rescue, why it starts.
  std::optional<int64_t> panicSeconds;
  std::optional<SpentBoots> spentWrite;
  std::string rescueWhy;
};

BootPlan planBoot(const BootScene& scene);

// No build is left to boot: some slot holds a build, none is confirmed, and
// every slot's build has used up its attempts.
bool noBuildLeft(const BootScene& scene);

// Every line the plan logs, in order, when its writes succeed.
std::vector<std::string> loggedLines(const BootPlan& plan);

// Fills the digests of the builds a switch goes from and to into the
// plan's records, FROM and TO being empty when unreadable (a digest already
// known stays), and adds the line that tells of the switch.
void completeSwitch(BootPlan& plan, const std::string& from, const std::string& to);

// What to start, with nothing armed and nothing more written, when a write
// or the switch failed for WHY and the link names LINKED: a confirmed build
// where there is one, so that an attempt that cannot be counted is never
// spent; otherwise one of the slots' builds, chosen by the coin, so that no
// build is started at every boot when nothing can be remembered.
BootPlan planWithoutWrites(const BootScene& scene, Slot linked, const std::string& why);
