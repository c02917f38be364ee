// SPDX-License-Identifier: GPL-2.0-or-later
// What each state-changing action may leave behind, written once for every
// sweep that interrupts it (killed at a system call, a call made to fail, the
// power cut under it): the start state, the arrangements the boot directory
// passes through, what a success line promises from the moment it is
// printed, and what running the action again must finish with. The sweeps
// differ only in what an interruption may do to the slot record, which is
// renamed into place but not synced.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/boot_snapshot.h"
#include "support/builds.h"
#include "support/process.h"

namespace support {

using Content = std::optional<std::string>;  // none: the slot is absent

// One arrangement the boot directory may be in: what "init" is and what
// each slot may hold. The record and staging names are judged apart.
struct Stage {
  std::optional<std::string> link;  // none: "init" as it was before the action
  std::vector<Content> slotA, slotB;
  // For an action of the boot guard, the states of the guard that go with
  // this arrangement, as guardSummary (support/guard_summary.h) tells them;
  // empty for the tool's actions, which leave the guard's state alone.
  std::vector<std::string> guard;
  // For an action of the guard's own upgrade, what the kernel's path and
  // the candidate record may hold with this arrangement, as
  // candidateSummary tells them; empty: anything.
  std::vector<std::string> candidate;
};

// A line that reports work done (without its line end), and the
// arrangements the directory is in from the moment it is printed.
struct Promise {
  std::string line;
  std::vector<Stage> stages;
};

// How a recorded run is started: a command given as root, or a boot, the
// boot guard being started as process 1 of the device and starting the init
// the live link names. Each sweep says how it starts each.
enum class Start {
  command,
  boot,
  // A command given on the device itself, chrooted into its root: for
  // what writes beside the guard the kernel starts (stage).
  device,
};

// The tool under test and the boot guard, as program names in a run.
inline const std::string kToolProgram = "slotflip";
inline const std::string kGuardProgram = "slotflip-guard";

// One run of an action: a program, by name (each sweep knows where it is),
// its arguments, how it is started, and its exit status when nothing
// disturbs it.
struct Invocation {
  std::string program;
  std::vector<std::string> args;
  Start start = Start::command;
  int exitCode = 0;
};

// What running every run of the action again ends with, each run exiting
// as when nothing disturbs it: the last run's last line on standard output
// (with its line end) and its standard error, and the whole boot directory.
struct Finish {
  std::string lastLine;
  std::string err;
  BootSnapshot disk;
};

// How booting on after an interruption of one of the boot guard's actions
// must go. Each boot's init says which build it is and what the guard told
// it ("booted C fallback", see builds.h). The COUNTED build, which is not
// confirmed, starts at most as often as the attempts it has left; within
// that many boots and two more, the device boots SETTLED, and from the boot
// after that on it boots SETTLED as a confirmed build: no state leads to a
// loop.
struct Settling {
  std::string counted;  // a build label; empty when none is on trial
  std::string settled;
  int attempts = 3;  // the guard's setting
  // Builds that never confirm and have used their attempts, when no build
  // settles: booting on, every boot starts one of them, and from the
  // second boot on none changes the boot directory, the cut boot having
  // been the last that may write.
  std::vector<std::string> spent;
};

struct ActionModel {
  std::string name;
  std::vector<Invocation> runs;
  // Writes the start state into BOOT_DIR; the builds are installed already.
  void (*prepare)(const std::string& bootDir, const Builds& builds);
  std::vector<Stage> stages;      // every arrangement it passes through
  std::vector<Promise> promises;  // in the order they are printed
  // What running the action again must finish with; none for the boot
  // guard's actions, whose device boots on instead (settling).
  Finish (*rerun)(const Builds& builds, const BootSnapshot& interrupted) = nullptr;
  // Runs that take the device from what prepare wrote to the start state,
  // before anything is recorded.
  std::vector<Invocation> setup;
  std::optional<Settling> settling;
  // Changes the boot directory once the setup has run: what no program of
  // the device would do, such as a slot gone missing.
  void (*afterSetup)(const std::string& bootDir) = nullptr;
  // The device's /usr/sbin lies on the disk the run is recorded on,
  // holding the guard the kernel starts, so that the sweep sees the writes
  // of the guard's own upgrade there too.
  bool kernelGuardOnDisk = false;
};

// What the device holds of the guard's own upgrade, for the candidate
// models: "KERNEL RECORD", KERNEL being trusted, candidate or broken (the
// guard the kernel starts: which whole program, or neither), and RECORD
// none, pending N (with "named" when its file is there whole), promoted,
// dropped or unreadable. TRUSTED and CANDIDATE are the two programs'
// bytes.
std::string candidateSummary(const std::string& bootDir, const std::string& sbinDir,
                             const std::string& trusted, const std::string& candidate);

// setup_plain, setup_linked, update_good, update_rejected, rollback and
// update_twice, with the contents of BUILDS.
std::vector<ActionModel> actionModels(const Builds& builds);

// The boot guard's writes, each a boot of a device with build C confirmed in
// slot a: guard_trial (an attempt of the unconfirmed N in slot b counted),
// guard_fallback (N has used up its attempts: back to C) and guard_confirm
// (F, a build that confirms itself, on trial); and guard_switch, on a device
// that confirmed nothing, with F in slot a: N has used up its attempts, and
// the guard switches to F's trial; and guard_repair, whose link names slot b
// after slot b went missing: the guard moves the link back to C.
//
// The guard's own upgrade, with C confirmed in slot a, P in slot b, the
// device's /usr/sbin on the disk and the candidate guard at /tmp in its
// root (the worker puts it there): guard_stage (slotflip-guard stage, on
// the device), guard_candidate_trial (a boot that hands process 1 to the
// staged candidate), guard_candidate_drop (the boot after a trial that
// promoted nothing, with one candidate attempt: the drop) and
// guard_promote (F confirmed in slot a: its boot's confirmation promotes
// the candidate).
std::vector<ActionModel> guardActionModels(const Builds& builds);

// Where the candidate models' candidate guard lies in the device's root.
inline const std::string kCandidateSource = "/tmp/candidate-guard";

// Empty when the boots after an interruption went as SETTLING says, BOOTED
// being what each boot's init said, in order, and COUNTED_BEFORE the boots
// of the counted build that the guard's state had counted already.
std::string settlingProblem(const Settling& settling,
                            const std::vector<std::string>& booted,
                            int countedBefore);

// Empty when the boots after an interruption of a spent device's last
// writing boot went as SETTLING.spent says: BOOTED is what each boot's init
// said, CHANGED whether that boot changed the boot directory.
std::string spentProblem(const Settling& settling, const std::vector<std::string>& booted,
                         const std::vector<bool>& changed);

// What cut the action short, for what it may do to the slot record: a
// killed run leaves the page cache, so a renamed record is whole; after a
// power cut its data may not have reached the disk.
enum class Interruption { kill, powerCut };

// Empty when S is in one of STAGES, START being the directory before the
// action, GUARD what guardSummary tells of S and CANDIDATE what
// candidateSummary tells; else why not.
std::string stageProblem(const std::vector<Stage>& stages,
                         const BootSnapshot& start, const BootSnapshot& s,
                         const std::string& guard = "", const std::string& candidate = "");

// Empty when S is a directory the device boots from at some point of
// ACTION, after INTERRUPTION: an arrangement it passes through, a record
// the interruption may leave, and no name but the known ones.
std::string bootProblem(const ActionModel& action, Interruption interruption,
                        const BootSnapshot& start, const BootSnapshot& s,
                        const std::string& guard = "", const std::string& candidate = "");

// Empty when every promise of ACTION whose line OUT holds (the output of
// all its runs so far, in order) holds in S.
std::string promiseProblem(const ActionModel& action, std::string_view out,
                           const BootSnapshot& start, const BootSnapshot& s,
                           const std::string& guard = "", const std::string& candidate = "");

// Empty when a -status run on S exits 0 and names the slot S's link names.
std::string statusProblem(const RunResult& status, const BootSnapshot& s);

// What running the action again from INTERRUPTED must leave, given what the
// rerun printed: a staging copy the interruption left goes with the first
// copy a rerun makes, and stays when it copies nothing.
BootSnapshot expectedAfterRerun(const Finish& finish,
                                const BootSnapshot& interrupted,
                                std::string_view rerunOut);

// The text of the link at NAME in S, or "" when it is no link.
std::string linkTextOf(const BootSnapshot& s, const std::string& name = "init");

// The last line of OUT, with its line end.
std::string lastLine(std::string_view out);

}  // namespace support
