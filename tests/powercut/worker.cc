// SPDX-License-Identifier: GPL-2.0-or-later
#include "powercut/worker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "powercut/report.h"
#include "support/device_root.h"
#include "support/files.h"
#include "support/guard_summary.h"

namespace powercut {
namespace {

using support::ActionModel;
using support::BootSnapshot;
using support::Invocation;
using support::RunResult;

// Bind-mount target for the disk's boot directory: showBootDir puts it here and hideBootDir takes
// it away. The path is fixed, not under dir_, so two workers could use it at once only in separate
// mount namespaces.
constexpr const char* kBootDir = "/usr/orvanta/boot";
// The device's candidate guard takes its settings from here: one attempt,
// so that the drop is one boot away.
constexpr const char* kDeviceSettings = "candidate_attempts = 1\n";
// The path as seen from inside the device root. After a chroot the host path in o_.preload no
// longer leads to the same file, so start() swaps this one in for device and boot runs.
constexpr const char* kDevicePreload = "/tmp/powercut-preload.so";

double now() {
  return std::chrono::duration<double>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Words an ended run for a report. A non-empty abnormal text takes the place of the exit code, and
// the output is indented to sit below its problem line: exit code 1 with "x" on stderr gives "exit
// 1", then "stderr: x" on a line of its own.
std::string runText(const RunResult& r) {
  std::string text =
      r.abnormal.empty() ? "exit " + std::to_string(r.exitCode) : r.abnormal;
  if (!r.out.empty()) text += "\n      stdout: " + r.out;
  if (!r.err.empty()) text += "\n      stderr: " + r.err;
  return text;
}

}  // namespace

// Files one problem under its kind. checkStates takes a state as failed when problems is not
// empty, so a finding has to come through here to count both in the list and in the tally by kind.
void Worker::Verdict::fail(const std::string& kind, const std::string& text) {
  ++kinds[kind];
  problems.push_back(text);
}

// The dir parameter is moved from, so disk_ is built from the member dir_. Members are initialised
// in the order the class declares them, whatever the order written here, so dir_ must be declared
// before disk_.
Worker::Worker(const Options& options, const support::Builds& builds,
               const std::vector<ActionModel>& actions, std::string dir)
    : o_(options),
      builds_(builds),
      actions_(actions),
      dir_(std::move(dir)),
      disk_(options.diskServer, dir_ + "/fuse") {
  mkdir(dir_.c_str(), 0755);
  mkdir((dir_ + "/fuse").c_str(), 0755);
  mkdir(mnt().c_str(), 0755);
  // A device root for the boot guard's runs: the boot directory is bound in
  // whenever a disk is mounted.
  if (hasDevice()) {
    support::makeDeviceRoot({.root = device(),
                             .guard = o_.programs.at(support::kGuardProgram),
                             .slotflip = o_.programs.at(support::kToolProgram)});
    // The control's shim, where the guard finds it inside the device.
    if (!o_.preload.empty())
      support::putFile(device() + kDevicePreload, support::fileContent(o_.preload), 0644);
    // The guard's own upgrade: the guard without its debugging sections
    // (read whole in every crash state), and a candidate of other bytes.
    const std::string stripped = dir_ + "/trusted-guard";
    RunResult r = support::runProgram("/usr/bin/strip",
                                      {"-o", stripped, o_.programs.at(support::kGuardProgram)});
    if (r.exitCode != 0) support::reportProblem("strip the guard: " + runText(r));
    trustedGuard_ = support::fileContent(stripped);
    // Bytes appended behind an ELF image lie outside what its headers describe, so the candidate
    // runs like the trusted guard while its content compares as different.
    candidateGuard_ = trustedGuard_ + "\n# a candidate guard\n";
    support::putFile(device() + support::kCandidateSource, candidateGuard_, 0755);
    support::putFile(device() + "/etc/slotflip-guard.conf", kDeviceSettings, 0644);
  }
}

// Reads the guard from the mounted disk itself, so the disk must be mounted when this is called.
// An empty result means the action keeps no guard on the disk, and checkCrashed then leaves the
// line out of its listing.
std::string Worker::candidateOf(const ActionModel& action) const {
  if (!action.kernelGuardOnDisk) return "";
  return support::candidateSummary(kBootDir, mnt() + "/sbin", trustedGuard_, candidateGuard_);
}

// Takes one job through its phases: write the start state, record the action on it, place the
// promises among the flushes, then check the crash states. The first three return an empty string
// on success; a text from one of them ends the job as a setup fault, since later phases build on
// its result.
JobResult Worker::run(const Job& job) {
  JobResult result;
  const double started = now();
  const ActionModel& action = actions_[job.action];
  // Ends the job early but still returns a complete result: one failure of kind "harness-fault",
  // the server stopped and the time taken. The image stays behind, which does no harm because
  // writeStartState unlinks an old one first.
  auto fault = [&](const std::string& what) {
    result.report += "  SETUP FAULT: " + what + "\n";
    ++result.failures;
    ++result.kinds["harness-fault"];
    disk_.stop();
    result.seconds = now() - started;
    return result;
  };

  const std::string image = dir_ + "/base.img";
  BootSnapshot before;
  if (std::string p = writeStartState(job, action, image, before); !p.empty())
    return fault(p);
  RecordedLog log;
  if (std::string p = record(job, action, image, log); !p.empty())
    return fault(p);
  result.flushes = log.flushes.size();
  std::vector<size_t> promiseFlush;
  if (std::string p = locatePromises(action, log, promiseFlush, result.note);
      !p.empty())
    return fault(p);
  checkStates(job, action, before, log, promiseFlush, result);
  disk_.stop();
  unlink(image.c_str());
  result.seconds = now() - started;
  return result;
}

// The start state, written straight to a fresh image and unmounted.
std::string Worker::writeStartState(const Job& job, const ActionModel& action,
                                    const std::string& image,
                                    BootSnapshot& before) {
  // The image has the same name for each job of this worker. Removing the old file makes the open
  // below create an empty one, so no blocks of an earlier job survive under the new file system.
  unlink(image.c_str());
  int fd = open(image.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // The size is widened to off_t before the shift: 4096 MiB becomes 4294967296 bytes, which a
  // 32-bit int could not hold.
  if (fd < 0 || ftruncate(fd, off_t{o_.imageMiB} << 20) != 0) {
    if (fd >= 0) close(fd);
    return sysError(image);
  }
  close(fd);
  if (std::string p = makeFs(job.fs, image); !p.empty()) return p;
  LoopDevice loop;
  if (std::string p = loop.attach(image); !p.empty()) return p;
  if (std::string p = mountFs(loop.path(), mnt(), job.fs); !p.empty()) return p;
  // Only after the mount does the file system hold the device open. Released earlier, the device
  // would detach at that close; kept, this descriptor would hold it past the unmount.
  loop.release();
  const std::string boot = mnt() + "/boot";
  support::makeDir(boot);
  action.prepare(boot, builds_);
  if (action.kernelGuardOnDisk) {
    support::makeDir(mnt() + "/sbin");
    support::putFile(mnt() + "/sbin/slotflip-guard", trustedGuard_, 0755);
    support::putFile(mnt() + "/sbin/slotflip",
                     support::fileContent(o_.programs.at(support::kToolProgram)), 0755);
  }
  std::string p = problems_.take();
  // Setup runs go through the same bound boot directory as the recorded ones, but not to the
  // console, because the recording disk has not been started yet.
  if (p.empty() && !action.setup.empty()) {
    p = showBootDir(mnt());
    for (size_t i = 0; p.empty() && i < action.setup.size(); ++i) {
      RunResult r = start(action.setup[i], false);
      if (r.exitCode != action.setup[i].exitCode)
        p = "setting up, run " + std::to_string(i + 1) + " ended " + runText(r);
    }
    // The call stands in the if's initialiser, so the directory is hidden even when a setup run
    // failed. Its own problem is kept only if there is no earlier one.
    if (std::string h = hideBootDir(); p.empty()) p = h;
  }
  if (p.empty() && action.afterSetup) {
    action.afterSetup(boot);
    p = problems_.take();
  }
  // Taken after the last change to the boot directory and before the unmount. This is the "before"
  // that each crash state is later judged against.
  before = support::snapshotOf(boot);
  p += problems_.take();
  std::string u = unmount(mnt());
  std::string d = loop.waitDetached();
  return p + u + d;
}

// The recording: mount, run, optionally stay mounted, unmount, and the log.
std::string Worker::record(const Job& job, const ActionModel& action,
                           const std::string& image, RecordedLog& log) {
  if (std::string p = disk_.start(image); !p.empty()) return p;
  // Recording begins before the mount, so writes that the mount itself causes are in the log and
  // take part in the crash states.
  if (std::string p = disk_.control("record"); !p.empty()) return p;
  {
    LoopDevice loop;
    if (std::string p = loop.attach(disk_.disk()); !p.empty()) return p;
    if (std::string p = mountDisk(loop.path(), job.fs); !p.empty()) return p;
    loop.release();
    for (size_t i = 0; i < action.runs.size(); ++i) {
      // Output goes to the recording disk's console, which places its lines among the writes and
      // flushes. locatePromises depends on that order.
      RunResult r = start(action.runs[i], true);
      if (r.exitCode != action.runs[i].exitCode) {
        unmountDisk(loop);
        return "the recorded run " + std::to_string(i + 1) + " ended " +
               runText(r) + "\n" + support::fileContent(disk_.out());
      }
    }
    // Sent straight after the last run, before the wait and the unmount, so that the writes those
    // two cause fall behind the end of the run in the log.
    if (std::string p = disk_.control("mark"); !p.empty()) return p;
    if (job.mountedSeconds) sleep(static_cast<unsigned>(job.mountedSeconds));
    if (std::string p = unmountDisk(loop); !p.empty()) return p;
  }
  const std::string dump = dir_ + "/log";
  if (std::string p = disk_.control("dump " + dump); !p.empty()) return p;
  log = parseLog(support::fileContent(dump));
  if (std::string p = problems_.take(); !p.empty()) return p;
  if (log.entries.empty()) return "the recorded log is empty or malformed";
  return "";
}

// Where each promise is made, and from which flush on it must hold: the
// tool syncs before it reports, so whatever the disk had flushed when the
// line came must already hold the change (and so must every later flush).
std::string Worker::locatePromises(const ActionModel& action,
                                   const RecordedLog& log,
                                   std::vector<size_t>& promiseFlush,
                                   std::string& note) {
  // Promises are searched in order, each from the entry after the one before it. If the first is
  // found at entry 3, the next search starts at 4, so two promises with the same text need two
  // printed lines.
  size_t from = 0;
  for (const support::Promise& promise : action.promises) {
    long at = findLine(log, promise.line, from);
    if (at < 0)
      return "the recorded run never printed \"" + promise.line + "\"";
    promiseFlush.push_back(flushesBefore(log, at));
    from = static_cast<size_t>(at) + 1;
  }
  // Where the run ended and where its first success was printed, among the
  // flushes.
  size_t exitAt = 0;
  while (exitAt < log.entries.size() && log.entries[exitAt].kind != 'X')
    ++exitAt;
  // An action needs at least one promise: the first is read here, and its flush in the note below,
  // without a check for an empty list.
  const long firstPromise = findLine(log, action.promises[0].line, 0);
  note = "done after flush " + std::to_string(promiseFlush[0]) +
         ", exit after flush " +
         std::to_string(flushesBefore(log, static_cast<long>(exitAt))) +
         ", up to " + std::to_string(longestInterval(log)) +
         " writes in flight";
  // The loop driver hands the file system's flushes to the disk server as
  // fsync calls; the tool's own syncs must show up as flushes while it runs.
  if (!o_.preload.empty()) return "";
  size_t firstOutput = 0;
  while (firstOutput < log.entries.size() &&
         log.entries[firstOutput].kind != 'O')
    ++firstOutput;
  // The flushes are indices into the log's entries. One must lie strictly between the first output
  // and the first promise: with output at 0, a flush at 2 and the promise at 3, the recording
  // passes.
  for (size_t f : log.flushes)
    if (f > firstOutput && static_cast<long>(f) < firstPromise) return "";
  return "no flush reached the recording disk while the tool synced";
}

void Worker::checkStates(const Job& job, const ActionModel& action,
                         const BootSnapshot& before, const RecordedLog& log,
                         const std::vector<size_t>& promiseFlush,
                         JobResult& result) {
  // Mixes the job's name into the seed, so jobs draw different samples while a repeat with the
  // same options draws the same ones. Seed 1 and the letter "a" (97) give 1099511628211 + 97;
  // overflow wraps, as unsigned arithmetic defines.
  uint64_t seed = o_.seed;
  for (char c : job.name())
    seed = seed * 1099511628211ULL + static_cast<unsigned char>(c);
  int listed = 0;
  for (const CrashState& state : crashStates(log, o_.plan, seed)) {
    Verdict v = checkState(job, action, before, promiseFlush, state);
    ++result.states;
    if (v.problems.empty()) continue;
    ++result.failures;
    // Failures count crash states, kinds count problems: a state with two problems adds one to the
    // first and two to the second.
    for (const auto& [kind, n] : v.kinds) result.kinds[kind] += n;
    // The counter rises for each failing state, printed or not. With a limit of 3 and 5 failing
    // states, three are described and the closing line reports 2 more.
    if (listed++ < o_.maxListed) {
      result.report += "  FAIL " + job.name() + ", " + state.label + ":\n";
      for (const std::string& p : v.problems)
        result.report += "    " + p + "\n";
      if (!v.listing.empty())
        result.report += "   after the cut:\n" + v.listing;
      if (!v.afterListing.empty())
        result.report += "   after the rerun:\n" + v.afterListing;
    }
    // A fault of the harness says nothing about the tool, and the following states would run on
    // the same broken setup, so the job stops after reporting this one.
    if (v.kinds.contains("harness-fault")) break;
  }
  if (listed > o_.maxListed)
    result.report += "  ... and " + std::to_string(listed - o_.maxListed) +
                     " more failing crash states\n";
}

Worker::Verdict Worker::checkState(const Job& job, const ActionModel& action,
                                   const BootSnapshot& before,
                                   const std::vector<size_t>& promiseFlush,
                                   const CrashState& state) {
  Verdict v;
  // Has the server present exactly this state's writes. Writes 0, 1, 3, 4 and 5 are sent as "state
  // 0-1,3-5".
  if (std::string p = disk_.control("state " + ranges(state.writes));
      !p.empty()) {
    v.fail("harness-fault", p);
    return v;
  }
  LoopDevice loop;
  if (std::string p = loop.attach(disk_.disk()); !p.empty()) {
    v.fail("harness-fault", p);
    return v;
  }
  // A failed mount is a finding and not a harness fault, because the disk's content at this point
  // is what the power cut left.
  if (std::string m = mountDisk(loop.path(), job.fs); !m.empty()) {
    v.fail("does-not-mount", m);
    loop.waitDetached();
    return v;
  }
  loop.release();
  checkCrashed(action, before, promiseFlush, state, v);
  if (std::string p = unmountDisk(loop); !p.empty()) v.fail("harness-fault", p);
  // Comes after the unmount, since the checker reads the disk directly. It therefore sees the file
  // system after the mount's recovery and after the reruns or boots, not the bare crash state.
  if (std::string p = checkFs(job.fs, disk_.disk()); !p.empty())
    v.fail("checker", p);
  return v;
}

void Worker::checkCrashed(const ActionModel& action, const BootSnapshot& before,
                          const std::vector<size_t>& promiseFlush,
                          const CrashState& state, Verdict& v) {
  using support::Interruption;
  // Snapshot and both summaries are captured before any program is started, because the reruns and
  // boots below change the directory they describe.
  const BootSnapshot crashed = support::snapshotOf(kBootDir);
  const std::string guard = support::guardSummary(kBootDir);
  const std::string candidate = candidateOf(action);
  if (std::string p = problems_.take(); !p.empty())
    v.fail("not-bootable", "unreadable: " + p);
  v.listing = describe(crashed, builds_);
  if (crashed.contains("guard.state"))
    v.listing += "    the guard's state: " + guard + "\n";
  if (!candidate.empty()) v.listing += "    the guard's upgrade: " + candidate + "\n";
  if (std::string p = support::bootProblem(action, Interruption::powerCut,
                                           before, crashed, guard, candidate);
      !p.empty())
    v.fail("not-bootable", p);
  // A success the tool reported must show in every state that holds what
  // the disk had flushed when the tool reported it.
  for (size_t i = 0; i < action.promises.size(); ++i) {
    const support::Promise& promise = action.promises[i];
    // A promise with one flush before it binds every state with at least one flush, and the
    // message then says "before flush 2". The end state holds the whole log, so it must show all
    // promises.
    if (!state.end && state.flushes < promiseFlush[i]) continue;
    if (std::string p =
            support::stageProblem(promise.stages, before, crashed, guard, candidate);
        !p.empty())
      v.fail("lost-success",
             "reported before flush " + std::to_string(promiseFlush[i] + 1) +
                 ", then lost: \"" + promise.line + "\" (" + p + ")");
  }
  // Compared with the crashed snapshot, so it has to run before the rerun or the boots alter the
  // directory.
  const RunResult status = start({support::kToolProgram, {"-status"}}, false);
  if (std::string p = support::statusProblem(status, crashed); !p.empty())
    v.fail("status-fails", p);

  if (action.settling) {
    // What the guard tells people is replaced whole, as its state is: a cut
    // leaves the old or the new, never a file the command cannot read.
    const RunResult history =
        start({support::kGuardProgram, {"history", "--script"}}, false);
    if (history.exitCode != 0)
      v.fail("record-unreadable", "history --script ends with " + runText(history));
    bootOn(action, guard, crashed, v);
    // The device booted on through whatever the kernel's path held: a
    // whole guard still, the trusted one or the candidate promoted.
    if (const std::string after = candidateOf(action); after.starts_with("broken"))
      v.fail("not-bootable", "after the boots, the kernel's path holds no whole guard: " + after);
    return;
  }
  // The expected ending depends on what the cut left, so it is worked out from the crashed
  // snapshot before the first rerun.
  const support::Finish finish = action.rerun(builds_, crashed);
  RunResult again;
  std::string rerunOut;
  // A failed rerun does not stop the loop. Output is gathered from all runs, but the last line and
  // stderr are compared for the final run only.
  for (size_t i = 0; i < action.runs.size(); ++i) {
    again = start(action.runs[i], false);
    rerunOut += again.out;
    if (again.exitCode != action.runs[i].exitCode)
      v.fail("rerun-fails",
             "rerun " + std::to_string(i + 1) + ": " + runText(again));
  }
  if (support::lastLine(again.out) != finish.lastLine ||
      again.err != finish.err)
    v.fail("rerun-fails",
           "the rerun does not end as expected: " + runText(again));
  const BootSnapshot after = support::snapshotOf(kBootDir);
  if (std::string p = problems_.take(); !p.empty()) v.fail("harness-fault", p);
  if (after != support::expectedAfterRerun(finish, crashed, rerunOut)) {
    v.fail("rerun-unfinished", "the rerun does not reach the final state");
    v.afterListing = describe(after, builds_);
  }
}

void Worker::bootOn(const ActionModel& action, const std::string& guard,
                    const BootSnapshot& crashed, Verdict& v) {
  const support::Settling& settling = *action.settling;
  const support::Invocation boot{support::kGuardProgram, {}, support::Start::boot, 0};
  auto bootOnce = [&] {
    const RunResult r = start(boot, false);
    // Cuts out the line from "booted " on. In "go\nbooted C confirmed\n" it starts at 3 and the
    // newline is at 21, giving 18 characters; without a newline substr stops at the end of the
    // text.
    const size_t at = r.out.find("booted ");
    return at == std::string::npos ? "nothing booted: " + runText(r)
                                   : r.out.substr(at, r.out.find('\n', at) - at);
  };
  auto sequenceOf = [](const std::vector<std::string>& booted) {
    std::string sequence;
    for (const std::string& b : booted) sequence += (sequence.empty() ? "" : ", ") + b;
    return sequence;
  };
  if (!settling.spent.empty()) {
    std::vector<std::string> booted;
    std::vector<bool> changed;
    BootSnapshot last = crashed;
    for (int i = 0; i < 4; ++i) {
      booted.push_back(bootOnce());
      BootSnapshot now = support::snapshotOf(kBootDir);
      // Each boot is compared with the one before it, not with the crash, so changed[i] tells
      // whether boot i itself altered the directory.
      changed.push_back(now != last);
      last = std::move(now);
    }
    if (std::string p = support::spentProblem(settling, booted, changed); !p.empty())
      v.fail("boot-loop", p + " (boots after the cut: " + sequenceOf(booted) + ")");
    return;
  }
  // The boots the state has counted already, of the build on trial: each
  // slot has its own record ("trial b 3").
  int countedBefore = 0;
  // For "trial b 3" the slot letter is at offset 6 and the number at offset 8, giving init-b and
  // 3. The number is used only if that slot holds the build being counted; of several matches the
  // last one stands.
  for (size_t at = guard.find("trial "); at != std::string::npos;
       at = guard.find("trial ", at + 1)) {
    const std::string slot = "init-" + guard.substr(at + 6, 1);
    const auto entry = crashed.find(slot);
    if (entry != crashed.end() && builds_.labelOf(entry->second.data) == settling.counted)
      countedBefore = std::stoi(guard.substr(at + 8));
  }
  std::vector<std::string> booted;
  // Stops early once two boots in a row picked the settled build and the latter was confirmed.
  // Otherwise the limit ends it: 3 attempts allow 6 boots, and settlingProblem judges the sequence
  // either way.
  for (int i = 0; i < settling.attempts + 3; ++i) {
    booted.push_back(bootOnce());
    const std::string settled = "booted " + settling.settled + " confirmed";
    if (booted.size() >= 2 && booted.back() == settled &&
        booted[booted.size() - 2].starts_with("booted " + settling.settled + " "))
      break;
  }
  if (std::string p = support::settlingProblem(settling, booted, countedBefore);
      !p.empty()) {
    v.fail("boot-loop", p + " (boots after the cut: " + sequenceOf(booted) + ")");
  }
}

std::string Worker::showBootDir(const std::string& mountPoint) {
  if (std::string p = bindMount(mountPoint + "/boot", kBootDir); !p.empty())
    return p;
  if (hasDevice()) support::bindBootDir(device());
  // The kernel's path of the guard, where a model keeps it on the disk.
  struct stat st {};
  // A bind mount covers what its target held, so device programs started from /usr/sbin now come
  // from the disk. That is why writeStartState puts both the guard and the tool into the disk's
  // sbin.
  if (hasDevice() && stat((mountPoint + "/sbin").c_str(), &st) == 0) {
    if (std::string p = bindMount(mountPoint + "/sbin", device() + "/usr/sbin"); !p.empty())
      return p;
    sbinShown_ = true;
  }
  return problems_.take();
}

// Undoes showBootDir in reverse order and tries each step even after a failure, returning the
// first problem. A bind left in place would keep the file system, and with it the loop device, in
// use.
std::string Worker::hideBootDir() {
  if (sbinShown_) {
    if (std::string p = unmount(device() + "/usr/sbin"); !p.empty()) support::reportProblem(p);
    sbinShown_ = false;
  }
  if (hasDevice()) support::unbindBootDir(device());
  std::string problem = problems_.take();
  if (std::string p = unmount(kBootDir); problem.empty()) problem = p;
  return problem;
}

std::string Worker::mountDisk(const std::string& device,
                              const std::string& fs) {
  if (std::string p = mountFs(device, mnt(), fs); !p.empty()) return p;
  if (std::string p = showBootDir(mnt()); !p.empty()) {
    unmount(mnt());
    return p;
  }
  return "";
}

// The order matters: the binds go first, then the mount, and only then can the device detach.
// Later steps run even if an earlier one failed, and the first problem is the one returned.
std::string Worker::unmountDisk(LoopDevice& loop) {
  std::string problem = hideBootDir();
  if (std::string p = unmount(mnt()); problem.empty()) problem = p;
  if (std::string p = loop.waitDetached(); problem.empty()) problem = p;
  return problem;
}

// Runs an invocation directly, in a chroot of the device, or as a boot of it. The boot case takes
// its program from bootAsInit and does not look at invocation.program.
RunResult Worker::start(const Invocation& invocation, bool toConsole) {
  support::RunOptions options;
  if (!o_.preload.empty()) options.env.push_back("LD_PRELOAD=" + o_.preload);
  if (toConsole) {
    options.outFile = disk_.out();
    options.errFile = disk_.err();
  }
  switch (invocation.start) {
    case support::Start::command:
      return support::runProgram(o_.programs.at(invocation.program),
                                 invocation.args, options);
    case support::Start::device: {
      std::vector<std::string> args = {device(), "/usr/sbin/" + invocation.program};
      args.insert(args.end(), invocation.args.begin(), invocation.args.end());
      // Replaces the LD_PRELOAD entry pushed at the top under the same condition. It must still be
      // the last one, so nothing may be added to the environment in between.
      if (!o_.preload.empty()) options.env.back() = std::string("LD_PRELOAD=") + kDevicePreload;
      return support::runProgram("/usr/sbin/chroot", args, options);
    }
    case support::Start::boot: {
      // The guard logs to the device's kernel log: on the console while
      // recording, where its lines fall among the disk's writes.
      const std::string kmsg = device() + "/dev/kmsg";
      // Gives the bind mount below an existing file to cover and clears the lines of an earlier
      // boot.
      support::putFile(kmsg, "");
      if (toConsole) {
        if (std::string p = bindMount(disk_.out(), kmsg); !p.empty())
          support::reportProblem(p);
      }
      std::vector<std::string> args = {device()};
      args.insert(args.end(), invocation.args.begin(), invocation.args.end());
      if (!o_.preload.empty()) options.env.back() = std::string("LD_PRELOAD=") + kDevicePreload;
      RunResult r = support::runProgram(o_.bootAsInit, args, options);
      if (toConsole) {
        // Must be undone before the next boot, whose emptying of kmsg would otherwise reach the
        // console file bound over it.
        if (std::string p = unmount(kmsg); !p.empty()) support::reportProblem(p);
      }
      return r;
    }
  }
  return {};
}

}  // namespace powercut
