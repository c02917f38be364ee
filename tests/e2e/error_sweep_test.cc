// SPDX-License-Identifier: GPL-2.0-or-later
// Each system call of each action made to fail once, one run per call and
// error: the tool reports the failure in its own words, or goes on where it
// is meant to, leaves the boot directory as its failure rules say, and
// leaves no staging name and no child behind. Each action's start state
// is its model's (support/action_model.h), its phases and steps are on its
// record in sweep_actions.cc; here is what a failed call does to the step
// it belongs to.
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/sweep_actions.h"
#include "support/boot_names.h"
#include "support/boot_snapshot.h"
#include "support/case_name.h"
#include "support/messages.h"
#include "support/sandbox.h"
#include "support/syscall_trace.h"

namespace e2e {
namespace {

using namespace support;

const std::string kBoot = "/usr/orvanta/boot";
const std::string kInit = kBoot + "/init";
const std::string kRecord = kBoot + "/init.slot";
const std::string kRecordTmp = kBoot + "/init.slot.tmp";
const std::string kLinkTmp = kBoot + "/.init-link-tmp";

// Calls left out: memory management (an allocation that fails ends the
// process through std::bad_alloc, which is no error path of the tool),
// signal masks and handlers (they fail only on invalid arguments), and the
// final exit, which cannot fail.
const std::set<std::string> kNotInjected = {
    "brk",          "mmap",           "munmap",    "mprotect", "madvise",
    "rt_sigaction", "rt_sigprocmask", "exit_group"};

const std::map<std::string, std::string> kReasons = {
    {"EIO", "input/output error"},
    {"ENOSPC", "no space left on device"},
    {"EACCES", "permission denied"},
    {"EROFS", "read-only file system"},
};

// An interrupted call that the tool repeats, or one it ignores, changes
// nothing; so does a wait that timed out.
bool changesNothing(const std::string& errnoName) {
  return errnoName == "EINTR" || errnoName == "EAGAIN";
}

// What the failure of one call does to the operation it belongs to.
struct Fate {
  bool claimed = false;
  std::optional<std::string> error;  // none: the operation goes on as usual
  std::string note = "ignored by design";  // how it goes on
};
const Fate kUnclaimed{};
Fate harmless() { return {true, std::nullopt}; }
Fate failsWith(std::string message) { return {true, std::move(message)}; }

// The tool's view of one recorded call.
struct CallView {
  const std::vector<SyscallRecord>& calls;
  size_t index;
  size_t phaseStart;
  std::string reason;  // the errno's text

  const SyscallRecord& call() const { return calls[index]; }
  const std::string& name() const { return call().name; }
  std::string path(size_t n = 0) const {
    return n < call().strings.size() ? call().strings[n] : "";
  }
  std::string fd(size_t n = 0) const {
    return n < call().fdPaths.size() ? call().fdPaths[n] : "";
  }
  bool noFollow() const {
    return call().args.find("AT_SYMLINK_NOFOLLOW") != std::string::npos;
  }
  // Whether an earlier call of this phase had the same name and path.
  bool repeatsInPhase() const {
    for (size_t i = phaseStart; i < index; ++i) {
      if (calls[i].name == name() && !calls[i].strings.empty() &&
          calls[i].strings[0] == path()) {
        return true;
      }
    }
    return false;
  }
};

bool isStaging(const std::string& path) {
  return path.starts_with(kBoot + "/.init-tmp-");
}

// Opening, syncing and closing the boot directory after a rename, which is
// best effort.
bool isDirectorySync(const CallView& v) {
  return (v.name() == "openat" && v.path() == kBoot) ||
         ((v.name() == "fsync" || v.name() == "close") && v.fd() == kBoot);
}

// The first in-kernel copy of a staging file may fail with EIO and the copy
// falls back to reading and writing.
bool firstKernelCopy(const CallView& v) {
  for (size_t i = v.index; i-- > 0;) {
    const SyscallRecord& c = v.calls[i];
    if (c.name == "copy_file_range") return false;
    if (c.name == "openat" && !c.strings.empty() && isStaging(c.strings[0])) {
      return true;
    }
  }
  return false;
}

Fate copyFate(const CallView& v, const Step& s, const std::string& errnoName) {
  const std::string& n = v.name();
  const std::string& r = v.reason;
  if (isDirectorySync(v) || n == "getrandom") return harmless();
  // Looking for staging copies left by interrupted runs is best effort.
  if (n == "getdents64" && v.fd() == kBoot) return harmless();
  if (n == "openat" && v.path() == s.from) return failsWith("open " + s.from + ": " + r);
  if (n == "newfstatat" && v.path().empty() && v.fd() == s.from) {
    return failsWith("stat " + s.from + ": " + r);
  }
  if (n == "openat" && isStaging(v.path())) return failsWith("open " + v.path() + ": " + r);
  if (n == "copy_file_range" && v.fd(0) == s.from && isStaging(v.fd(1))) {
    if (errnoName == "EIO" && firstKernelCopy(v)) {
      return {true, std::nullopt, "fell back to read and write"};
    }
    return failsWith("write " + v.fd(1) + ": copy_file_range: " + r);
  }
  if (n == "read" && v.fd() == s.from) return failsWith("read " + s.from + ": " + r);
  if (n == "write" && isStaging(v.fd())) return failsWith("write " + v.fd() + ": " + r);
  if (n == "fsync" && isStaging(v.fd())) return failsWith("sync " + v.fd() + ": " + r);
  if (n == "close" && (isStaging(v.fd()) || v.fd() == s.from)) return harmless();
  if (n == "chmod" && isStaging(v.path())) return failsWith("chmod " + v.path() + ": " + r);
  if (n == "newfstatat" && v.noFollow() && v.path() == s.to) return harmless();
  if (n == "rename" && isStaging(v.path()) && v.path(1) == s.to) {
    return failsWith("rename " + v.path() + " " + s.to + ": " + r);
  }
  return kUnclaimed;
}

Fate swapFate(const CallView& v, const Step& s) {
  const std::string& n = v.name();
  if (isDirectorySync(v)) return harmless();
  if ((n == "unlink" || n == "rmdir") && v.path() == kLinkTmp) return harmless();
  if (n == "symlink" && v.path(1) == kLinkTmp) {
    return failsWith("failed to create temp symlink: symlink " + s.from + " " +
                     kLinkTmp + ": " + v.reason);
  }
  if (n == "newfstatat" && v.noFollow() && v.path() == kInit) return harmless();
  if (n == "rename" && v.path() == kLinkTmp && v.path(1) == kInit) {
    return failsWith("failed to activate symlink: rename " + kLinkTmp + " " +
                     kInit + ": " + v.reason);
  }
  return kUnclaimed;
}

Fate recordFate(const CallView& v) {
  const std::string& n = v.name();
  const std::string& r = v.reason;
  if (n == "openat" && v.path() == kRecordTmp) return failsWith("open " + kRecordTmp + ": " + r);
  if (n == "write" && v.fd() == kRecordTmp) return failsWith("write " + kRecordTmp + ": " + r);
  if (n == "close" && v.fd() == kRecordTmp) return failsWith("close " + kRecordTmp + ": " + r);
  if (n == "newfstatat" && v.noFollow() && v.path() == kRecord) return harmless();
  if (n == "rename" && v.path() == kRecordTmp && v.path(1) == kRecord) {
    return failsWith("rename " + kRecordTmp + " " + kRecord + ": " + r);
  }
  return kUnclaimed;
}

// Reading the link falls back to the record, and reading the record ends
// in rewriting it: with a record that agrees with the link, neither
// failure shows.
Fate resolutionFate(const CallView& v) {
  const std::string& n = v.name();
  if (n == "readlink" && v.path() == kInit) return harmless();
  if ((n == "openat" && v.path() == kRecord) ||
      ((n == "read" || n == "close") && v.fd() == kRecord)) {
    return harmless();
  }
  return kUnclaimed;
}

Fate setupLookupFate(const CallView& v) {
  const std::string& n = v.name();
  // The first look at the link only asks whether setup was done before.
  if (n == "readlink" && v.path() == kInit && !v.repeatsInPhase()) return harmless();
  if (n == "newfstatat" && v.noFollow() && v.path() == kInit && !v.repeatsInPhase()) {
    return failsWith("init not found at " + kInit + ": lstat " + kInit + ": " + v.reason);
  }
  if (n == "newfstatat" && v.noFollow()) {
    return failsWith("failed to resolve symlink: lstat " + v.path() + ": " + v.reason);
  }
  if (n == "readlink") {
    return failsWith("failed to resolve symlink: readlink " + v.path() + ": " + v.reason);
  }
  return kUnclaimed;
}

Fate trialFate(const CallView& v, const Step& s) {
  const std::string& n = v.name();
  const std::string startFailed = "fork/exec " + s.to + ": " + v.reason;
  if (n == "openat" && v.path() == "/dev/null") return failsWith("open /dev/null: " + v.reason);
  // The pipe that reports a failed exec, the fork, and the read that learns
  // whether the exec happened.
  if (n == "pipe2" || n == "clone" || n == "clone3" || n == "vfork") {
    return failsWith(startFailed);
  }
  if (n == "read" && v.fd().starts_with("pipe:")) return failsWith(startFailed);
  // The C library's own look-ups while it starts a child.
  if (n == "prlimit64") return harmless();
  if (n == "wait4" || n == "rt_sigtimedwait") return harmless();
  return kUnclaimed;
}

Fate fateOf(const CallView& v, const Step& s, const std::string& errnoName) {
  const std::string& n = v.name();
  switch (s.op) {
    case Op::setupLookup:
      return setupLookupFate(v);
    case Op::updateCheck:
      if (n == "newfstatat" && !v.noFollow() && v.path() == s.from) {
        return failsWith("binary not found: " + s.from);
      }
      return resolutionFate(v);
    case Op::rollbackCheck:
      if (n == "newfstatat" && !v.noFollow() && v.path() == s.to) {
        return failsWith("rollback binary not found: " + s.to);
      }
      return resolutionFate(v);
    case Op::identity: {
      // Comparing the build with the active slot: any failure only means
      // the update goes on.
      bool either = v.path() == s.from || v.path() == s.to ||
                    v.fd() == s.from || v.fd() == s.to;
      if (either && (n == "newfstatat" || n == "openat" || n == "fadvise64" ||
                     n == "read" || n == "close")) {
        return harmless();
      }
      return kUnclaimed;
    }
    case Op::copy:
      return copyFate(v, s, errnoName);
    case Op::trial:
      return trialFate(v, s);
    case Op::swap:
      return swapFate(v, s);
    case Op::record:
      return recordFate(v);
  }
  return kUnclaimed;
}

struct Expected {
  RunResult result;
  BootSnapshot disk;
  bool recordStagingMayStay = false;
  std::string kind;  // for the summary
};

// The recorded run everything is measured against.
struct CleanRun {
  std::vector<SyscallRecord> calls;
  RunResult result;
  BootSnapshot before, after;
};

// What the recorded calls wrote to FD, leaving out the call at SKIP.
std::string writtenWithout(const std::vector<SyscallRecord>& calls, int fd,
                           size_t skip) {
  return writtenTo(calls, fd, skip) +
         writtenTo(calls, fd, calls.size()).substr(
             writtenTo(calls, fd, skip + 1).size());
}

std::optional<Expected> expectationFor(const SweepAction& action,
                                       const CleanRun& clean,
                                       size_t start, size_t index,
                                       const std::string& errnoName,
                                       std::string& unexplained) {
  const SyscallRecord& call = clean.calls[index];
  Expected unchanged{clean.result, clean.after, false, ""};
  if (changesNothing(errnoName)) {
    unchanged.kind = "interrupted and repeated";
    return unchanged;
  }
  // A progress line that cannot be written is lost; the action goes on.
  if (call.name == "write" && !call.fds.empty() &&
      (call.fds[0] == 1 || call.fds[0] == 2)) {
    Expected e = unchanged;
    std::string& stream = call.fds[0] == 1 ? e.result.out : e.result.err;
    stream = writtenWithout(clean.calls, call.fds[0], index);
    e.kind = "console line lost";
    return e;
  }

  const Phase* phase = nullptr;
  size_t phaseStart = start;
  for (size_t i = start; i < index; ++i) {
    const SyscallRecord& c = clean.calls[i];
    if (c.name != "write" || c.fds.empty() || c.fds[0] != 1) continue;
    for (const Phase& p : action.phases) {
      if (c.strings.at(0).starts_with(p.opensWith)) {
        phase = &p;
        phaseStart = i;
      }
    }
  }
  CallView view{clean.calls, index, phaseStart, ""};
  auto reason = kReasons.find(errnoName);
  view.reason = reason == kReasons.end() ? errnoName : reason->second;
  Fate fate;
  const Step* step = nullptr;
  for (size_t i = 0; phase != nullptr && i < phase->steps.size(); ++i) {
    fate = fateOf(view, phase->steps[i], errnoName);
    if (fate.claimed) {
      step = &phase->steps[i];
      break;
    }
  }
  if (step == nullptr) {
    unexplained = "no step of its phase claims the call";
    return std::nullopt;
  }
  if (!fate.error) {
    unchanged.kind = fate.note;
    return unchanged;
  }

  const std::string progress = writtenTo(clean.calls, 1, index);
  const std::string message =
      step->wrap.empty() ? *fate.error : step->wrap + ": " + *fate.error;
  Expected e;
  e.disk = step->disk(clean.before, clean.after);
  e.recordStagingMayStay = step->op == Op::record;
  switch (step->surface) {
    case Surface::fatal:
      e.result = {.exitCode = 1, .out = progress, .err = error(message)};
      e.kind = "error reported";
      break;
    case Surface::trialFailure:
      e.result = {.exitCode = 1,
                  .out = progress + "FAILED\n" + reverting("b") + " ✓\n",
                  .err = error(message)};
      e.kind = "trial failed, slot restored";
      break;
    case Surface::restoreWarning:
      e.result = {.exitCode = 1,
                  .out = progress,
                  .err = "\n   WARNING: failed to restore slot b: " + message +
                         "\n" + verificationFailed("exit status 1")};
      e.kind = "restore warning";
      break;
    case Surface::recordWarning:
      e.result = {.exitCode = 0,
                  .out = clean.result.out,
                  .err = recordWarning(message)};
      e.kind = "record warning";
      break;
  }
  return e;
}

// The errors worth trying on a call, besides EIO: the ones its kind of
// call meets in the field.
std::vector<std::string> errorsFor(const SyscallRecord& call) {
  const std::string& n = call.name;
  const std::string fd = call.fdPaths.empty() ? "" : call.fdPaths[0];
  if (n == "wait4") return {"EINTR"};
  if (n == "rt_sigtimedwait") return {"EINTR", "EAGAIN"};
  // A failure injected into close keeps the descriptor open, which Linux
  // never does (a staging copy still open for writing would make the trial's
  // exec fail with "text file busy"). Only the record's close has a result
  // the tool acts on.
  if (n == "close") return fd == kRecordTmp ? std::vector<std::string>{"EIO"}
                                            : std::vector<std::string>{};
  std::vector<std::string> errors = {"EIO"};
  bool console = n == "write" && !call.fds.empty() && call.fds[0] <= 2;
  if (!console && (n == "write" || n == "copy_file_range" || n == "fsync")) {
    errors.push_back("ENOSPC");
  }
  if (n == "openat") errors.push_back("EACCES");
  if (n == "rename" || n == "symlink" ||
      (n == "openat" && call.args.find("O_CREAT") != std::string::npos)) {
    errors.push_back("EROFS");
  }
  // Creating a pipe or a process is never interrupted by a signal; the
  // C library's own look-ups are its business.
  static const std::set<std::string> neverInterrupted = {
      "pipe2", "clone", "clone3", "vfork", "prlimit64"};
  if (!neverInterrupted.contains(n)) errors.push_back("EINTR");
  return errors;
}

using ErrorSweep = SweepTest;

TEST_P(ErrorSweep, EveryFailedCallIsReportedOrOutlived) {
  if (std::string why = tracingUnavailable(); !why.empty()) GTEST_SKIP() << why;
  const SweepAction& action = GetParam();

  CleanRun clean;
  freshSandbox();
  ASSERT_FALSE(HasFailure());
  clean.before = snapshotBoot();
  TracedRun traced = traceTool(action.runs.front().args);
  clean.calls = traced.calls;
  clean.result = traced.result;
  clean.after = snapshotBoot();
  // The builds print nothing, so the recorded writes are the whole output.
  ASSERT_EQ(writtenTo(clean.calls, 1, clean.calls.size()), clean.result.out);
  ASSERT_EQ(writtenTo(clean.calls, 2, clean.calls.size()), clean.result.err);
  const size_t start = firstOwnCall(clean.calls);
  ASSERT_LT(start, clean.calls.size());

  int sites = 0, injected = 0, failingRuns = 0;
  std::map<std::string, int> kinds;
  for (size_t i = start; i < clean.calls.size() && failingRuns < 10; ++i) {
    const SyscallRecord& call = clean.calls[i];
    const std::vector<std::string> errors = errorsFor(call);
    if (kNotInjected.contains(call.name) || errors.empty()) continue;
    ++sites;
    const int k = invocationOf(clean.calls, i);
    for (const std::string& errnoName : errors) {
      SCOPED_TRACE(call.name + " #" + std::to_string(k) + " fails with " +
                   errnoName + ": " + call.name + "(" + call.args.substr(0, 200) +
                   ")");
      std::string unexplained;
      std::optional<Expected> expected =
          expectationFor(action, clean, start, i, errnoName, unexplained);
      if (!expected) {
        ADD_FAILURE() << "no expectation for this call: " << unexplained;
        ++failingRuns;
        continue;
      }
      ++injected;
      ++kinds[expected->kind];
      freshSandbox();
      ASSERT_FALSE(HasFatalFailure());
      RunResult result =
          runWithFailedCall(call.name, k, errnoName, action.runs.front().args);
      result.out = hideStagingNumbers(result.out);
      result.err = hideStagingNumbers(result.err);
      expected->result.err = hideStagingNumbers(expected->result.err);
      EXPECT_EQ(result, expected->result);
      // The record's staging file may stay after its own failure; any
      // other staging name left behind shows as an extra entry here.
      BootSnapshot disk = snapshotBoot();
      if (expected->recordStagingMayStay) disk.erase("init.slot.tmp");
      EXPECT_EQ(disk, expected->disk);
      const int leftChildren = reapLeftChildren();
      EXPECT_EQ(leftChildren, 0) << "the tool left its trial child behind";
      if (result != expected->result || disk != expected->disk || leftChildren) {
        ++failingRuns;
      }
    }
  }
  EXPECT_LT(failingRuns, 10) << "stopped after 10 failing runs";

  RecordProperty("fault_sites", sites);
  RecordProperty("injected_errors", injected);
  std::cout << "[ error sweep ] " << action.name << ": " << injected
            << " injected errors at " << sites << " calls after start-up (";
  for (auto it = kinds.begin(); it != kinds.end(); ++it) {
    std::cout << (it == kinds.begin() ? "" : ", ") << it->second << " "
              << it->first;
  }
  std::cout << ")" << (HasFailure() ? "; FAILURES above" : "; all as expected")
            << std::endl;
}

INSTANTIATE_TEST_SUITE_P(Actions, ErrorSweep,
                         ::testing::ValuesIn(errorSweepActions()),
                         caseName<SweepAction>);

}  // namespace
}  // namespace e2e
