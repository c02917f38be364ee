// SPDX-License-Identifier: GPL-2.0-or-later
#include "guard/stage_command.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>

#include "base/console.h"
#include "base/sys.h"
#include "fileops/atomic_copy.h"
#include "fileops/digest.h"
#include "guard/boot_dir_lock.h"
#include "guard/build_id.h"
#include "guard/candidate.h"
#include "guard/candidate_record.h"
#include "guard/config.h"
#include "guard/history.h"
#include "guard/layout.h"
#include "guard/machine_check.h"
#include "guard/observe.h"
#include "guard/version_mark.h"
#include "guard/writable_boot_dir.h"

namespace {

// Stages a candidate guard beside the one the kernel starts, and withdraws it again. cmdStage runs
// its checks first, then copies the file, records the identity and digest of what was placed, and
// adds to the history. cmdUnstage goes the other way, marking the record dropped before it removes
// the file. Both hold the boot directory's lock while they read and change the record, though
// staging goes on to its arrangement check when there is no directory to lock. Once the record is
// written, history failures are warnings.
void warn(const std::string& line) { printErr("slotflip-guard: WARNING: " + line + "\n"); }

StageOutcome refuse(StageOutcome outcome, const std::string& line) {
  printErr("slotflip-guard: " + line + "\n");
  return outcome;
}

std::string shortDigest(const std::string& sha256) { return "sha256:" + sha256.substr(0, 16); }

// Why no candidate may be staged now; empty when one may.
StageOutcome arrangement(std::string& why) {
  // The answer staged means here that staging may go ahead, not that it was done; with either
  // other outcome WHY is filled for the caller to print.
  const BootScene scene = observeBootDir(loadConfig().config);
  if (!scene.linkSlot) {
    why = "the live link names no slot (" + scene.linkProblem +
          "), so no boot is a confirmed one at which a candidate could be tried; nothing staged";
    return StageOutcome::notArranged;
  }
  // The candidate is tried at a confirmed boot, so the build the live link names must be confirmed
  // before a candidate is accepted.
  if (!scene.confirmedBuildIn(*scene.linkSlot)) {
    why = "an init trial is pending: the build in slot " + scene.linkSlot->letter() +
          ", which the live link names, is not confirmed; nothing staged: stage the guard once "
          "that build is confirmed, or the guard has returned from it";
    return StageOutcome::trialPending;
  }
  return StageOutcome::staged;
}

// The copy beside the trusted guard: staged, synced, renamed into place,
// the directory synced; its identity once in place.
Result<BuildId> placeCandidate(const std::string& path) {
  const std::string tmp(candidateTmpPath), dst(candidatePath);
  WritableBootDir dir{std::string(kernelGuardDir)};
  // Holds an error until the last step inside run sets the identity; it is returned only after run
  // has succeeded.
  Result<BuildId> placed = errorf("");
  Status done = dir.run([&]() -> Status {
    // What an interrupted staging left is no candidate of anyone's.
    if (auto st = lstatPath(tmp); st.ok() && S_ISREG(st.value().st_mode))
      (void)unlinkPath(tmp);
    if (Status copied = copyFileDurably(path, tmp, dst, 0755); !copied.ok()) return copied;
    // The rename changed the file's change time, which its record keeps as
    // part of its identity: synced again, so that a power cut leaves the
    // file with the identity recorded (btrfs logs the directory alone).
    auto placedFile = openPath(dst, O_RDONLY);
    if (!placedFile.ok()) return placedFile.error();
    if (Status synced = syncFile(placedFile.value().get(), dst); !synced.ok()) return synced;
    // Read from the descriptor just synced, so the identity belongs to that very file even if the
    // name changes meanwhile.
    auto st = statOpenFile(placedFile.value().get(), dst);
    if (!st.ok()) return st.error();
    placed = buildIdOf(st.value());
    return success();
  });
  if (!done.ok()) return done.error();
  return placed;
}

}  // namespace

// Checks the file, places it and records it. Everything that can be refused from the source alone
// comes before placeCandidate, so that a refusal leaves an earlier candidate and its record
// untouched.
StageOutcome cmdStage(const std::string& path) {
  auto build = observeBuild(path);
  if (!build.ok()) return refuse(StageOutcome::failed, build.error().message + "; nothing staged");
  if (Status runs = checkRunsHere(path); !runs.ok())
    return refuse(StageOutcome::failed, runs.error().message + "; nothing staged");
  // Serialised with the other writers of a running system (confirm, check,
  // the deadline's watcher), which read the record too.
  auto lock = BootDirLock::take();
  // Without a boot directory there is nothing to lock, and nothing to try
  // a candidate at, as said below.
  if (!lock.ok() && lock.error().code != ENOENT)
    return refuse(StageOutcome::failed, "cannot stage " + path + ": " + lock.error().message);
  std::string why;
  if (StageOutcome arranged = arrangement(why); arranged != StageOutcome::staged)
    return refuse(arranged, why);

  auto digest = fileHash(path);
  if (!digest.ok()) return refuse(StageOutcome::failed, digest.error().message + "; nothing staged");
  auto trusted = fileHash(std::string(kernelGuardPath));
  if (!trusted.ok())
    return refuse(StageOutcome::failed,
                  "no trusted guard to stage a candidate beside: " + trusted.error().message);
  // Equal content makes a trial pointless. The outcome is still staged, so a script that repeats
  // the command sees success.
  if (trusted.value() == digest.value()) {
    printOut("slotflip-guard: " + path + " is the trusted guard already (" +
             shortDigest(digest.value()) + "); nothing staged\n");
    return StageOutcome::staged;
  }
  const int attempts = loadConfig().config.candidateAttempts;
  auto existing = readCandidateRecord();
  // The same content staged again is left alone only while its record is pending and the file
  // still has the recorded identity. Leaving here keeps the count of trial boots used, so
  // repeating the command grants no new ones. A replaced or missing file falls through and is
  // staged afresh.
  if (existing.ok() && existing.value() && existing.value()->fate == CandidateFate::pending &&
      existing.value()->sha256 == digest.value()) {
    auto file = observeBuild(std::string(candidatePath));
    if (file.ok() && file.value() == existing.value()->build) {
      printOut("slotflip-guard: " + path + " is the candidate already (" +
               shortDigest(digest.value()) + ", " + std::to_string(existing.value()->attempts) +
               " of " + std::to_string(attempts) + " trial boots used); nothing staged\n");
      return StageOutcome::staged;
    }
  }
  // Read before the copy, so that a file without a readable version never replaces the candidate
  // in place.
  auto version = markedVersion(path);
  if (!version.ok()) return refuse(StageOutcome::failed, version.error().message + "; nothing staged");

  auto placed = placeCandidate(path);
  if (!placed.ok())
    return refuse(StageOutcome::failed, "cannot stage " + path + ": " + placed.error().message);
  // What was placed is what will be tried: its digest, not the source's.
  auto staged = fileHash(std::string(candidatePath));
  if (!staged.ok())
    return refuse(StageOutcome::failed, "cannot stage " + path + ": " + staged.error().message);
  // The record can only follow the file, since the identity it keeps exists once the rename is
  // done. A new record is built rather than the old one edited, so nothing of an earlier candidate
  // carries over.
  CandidateRecord record;
  record.build = placed.value();
  record.sha256 = staged.value();
  record.version = recordableText(version.value());
  record.staged = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // Unlike the history below, this failure fails the command: the record is what names the placed
  // file as the candidate.
  if (Status written = writeCandidateRecord(record, warn); !written.ok())
    return refuse(StageOutcome::failed,
                  "cannot record the candidate guard: " + written.error().message);
  if (Status recorded = recordHistory({{"candidate",
                                        {{"happened", "staged"},
                                         {"build", record.sha256},
                                         {"version", record.version}}}},
                                      false, warn);
      !recorded.ok())
    warn("cannot record the history: " + recorded.error().message);
  printOut("slotflip-guard: staged " + path + " as the candidate guard (" +
           shortDigest(record.sha256) + ", " + record.version + "); the next confirmed boot " +
           "tries it as process 1, " + std::to_string(attempts) +
           (attempts == 1 ? " time" : " times") + " at most, and its confirmation promotes it\n");
  return StageOutcome::staged;
}

// Withdraws a pending candidate. A missing, promoted or dropped one is reported and counts as
// success, so the command can be repeated. Here a lock that cannot be taken is an error in each
// case, a missing boot directory included.
Status cmdUnstage() {
  auto lock = BootDirLock::take();
  if (!lock.ok()) return wrap("cannot withdraw the candidate guard", lock.error());
  auto read = readCandidateRecord();
  if (!read.ok()) return read.error();
  if (!read.value() || read.value()->fate != CandidateFate::pending) {
    printOut("slotflip-guard: no candidate guard is pending; nothing withdrawn\n");
    return success();
  }
  // Refers into read, which must stay alive and unchanged until the last message is printed.
  const CandidateRecord& record = *read.value();
  const std::string why = "withdrawn by slotflip-guard unstage";
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // The record goes first. A power cut after it leaves a stray file that no pending record names;
  // removing the file first could leave a pending record without its file, the state
  // promoteCandidate examines as an interrupted promotion.
  if (Status written = writeCandidateRecord(droppedRecord(record, now, why), warn); !written.ok())
    return wrap("cannot withdraw the candidate guard", written.error());
  // The record names no candidate now; the file is only room taken.
  WritableBootDir dir{std::string(kernelGuardDir)};
  if (Status removed = dir.run([] {
        auto st = lstatPath(std::string(candidatePath));
        // A name that is absent or is no regular file is left alone and counts as done.
        if (!st.ok() || !S_ISREG(st.value().st_mode)) return success();
        return unlinkPath(std::string(candidatePath));
      });
      !removed.ok())
    warn("cannot remove " + std::string(candidatePath) + ": " + removed.error().message);
  // Told even when the file could not be removed, because the record alone decides that the
  // candidate is withdrawn.
  if (Status recorded = recordHistory(droppedEvents(record, 0, "", why), false, warn); !recorded.ok())
    warn("cannot record the history: " + recorded.error().message);
  printOut("slotflip-guard: withdrew the candidate guard " + candidateTag(record) +
           "; the trusted guard stays\n");
  return success();
}
