// SPDX-License-Identifier: GPL-2.0-or-later
// Update seen from outside: the dialogue around the candidate's own output,
// what the trial run gives the candidate, and for every way an update can
// fail, what it prints and what it leaves in the boot directory.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/action_case.h"
#include "support/boot_snapshot.h"
#include "support/builds.h"
#include "support/files.h"
#include "support/messages.h"
#include "support/sandbox.h"
#include "support/syscall_trace.h"
#include "support/tool.h"

namespace e2e {
namespace {

using namespace support;

// Candidate builds that say what they are, so that the dialogue shows where
// the trial's output lands.
const std::string kGood = "#!/bin/sh\necho init 2.0\n";
const std::string kChatty =
    "#!/bin/sh\necho init 2.0\necho built for the tests >&2\necho done\n";
const std::string kExit1 = "#!/bin/sh\necho 'init 2.0: broken' >&2\nexit 1\n";
const std::string kExit3 = "#!/bin/sh\nexit 3\n";
const std::string kKilled = "#!/bin/sh\nkill -KILL $$\n";
// No core file, so the reason carries no " (core dumped)".
const std::string kSegfault = "#!/bin/sh\nulimit -c 0\nkill -SEGV $$\n";
const std::string kNotAProgram = "init 2.0, but neither a script nor ELF\n";
const std::string kNoInterpreter =
    "#!/tmp/builds/no-such-shell\necho init 2.0\n";
// A good build of about 100 KB, padded with a comment.
const std::string kLargeGood = kGood + "#" + std::string(100000, 'x') + "\n";
// An init program of 200 KB, where copying it once more no longer fits.
const std::string kLargeInit =
    "#!/bin/sh\nexit 0\n" + std::string(200000, '#') + "\n";

// Builds are kept in the scratch directory, like a downloaded build.
std::string build(std::string_view name) {
  return scratchPath("builds/" + std::string(name));
}

void writeBuild(std::string_view name, std::string_view content,
                mode_t mode = 0640) {
  if (!exists(scratchPath("builds"))) makeDir(scratchPath("builds"));
  putFile(build(name), content, mode);
}

std::vector<std::string> updateWith(std::string_view name) {
  return {"-update", build(name)};
}

// Slot a active, its mode without execute bits for others so that a copy
// of it is told apart from a copy of a candidate.
void arrangeA() {
  arrangeSlots("a", kCurrentInit, kPreviousInit);
  changeMode(bootPath("init-a"), 0750);
}
const BootEntry kSlotA = fileEntry(kCurrentInit, 0750);

// After a successful update from slot a to a candidate written with 0640,
// beside the entries of OTHERS.
BootSnapshot activatedB(std::string_view content, BootSnapshot others = {},
                        std::string_view record = "b") {
  others.merge(arranged("b", kSlotA, fileEntry(content, 0751), record));
  return others;
}

// After a failed trial: slot b holds a copy of slot a, nothing else moved.
const BootSnapshot kRestored =
    arranged("a", kSlotA, fileEntry(kCurrentInit, 0751));

// Up to the trial's verdict, with CHILD_OUT what the candidate printed.
std::string triedInB(std::string_view path, std::string_view childOut = "") {
  return updateHeading(path) + writingSlot("b") + "✓\n" + kVerifying +
         std::string(childOut);
}

std::string trialFailed(std::string_view path, std::string_view childOut = "") {
  return triedInB(path, childOut) + "FAILED\n" + reverting("b") + " ✓\n";
}

// The restore after a failed trial stops with WARNING.
RunResult restoreFailed(std::string_view path, std::string_view warning,
                        std::string_view reason) {
  return {.exitCode = 1,
          .out = triedInB(path) + "FAILED\n" + reverting("b"),
          .err = "\n   WARNING: failed to restore slot b: " +
                 std::string(warning) + "\n" + verificationFailed(reason)};
}

std::vector<ActionCase> updateCases() {
  const std::string good = build("good");
  const std::string bad = build("bad");
  const std::string notWritten = updateHeading(good) + writingSlot("b");
  return {
      // --- The trial passes: the link moves to the tried slot. ------------
      {.name = "good_build_full_dialogue",
       .prepare =
           [] {
             arrangeA();
             writeBuild("chatty", kChatty);
           },
       .args = updateWith("chatty"),
       .expected = {.exitCode = 0,
                    .out = updateDone(build("chatty"), "init 2.0\ndone\n"),
                    .err = "built for the tests\n"},
       .merged = updateDone(build("chatty"),
                            "init 2.0\nbuilt for the tests\ndone\n"),
       .after = activatedB(kChatty)},
      {.name = "from_b_to_a",
       .prepare =
           [] {
             arrangeSlots("b", kPreviousInit, kCurrentInit);
             writeBuild("good", kGood);
           },
       .args = updateWith("good"),
       .expected = {.exitCode = 0, .out = updateDone(good, "init 2.0\n", "b")},
       .after = arranged("a", fileEntry(kGood, 0751),
                         fileEntry(kCurrentInit, 0755))},
      {.name = "relative_path_from_cwd",
       .prepare =
           [] {
             arrangeA();
             writeBuild("good", kGood);
           },
       .args = {"-update", "../builds/./good"},
       .expected = {.exitCode = 0,
                    .out = updateDone("../builds/./good", "init 2.0\n")},
       .after = activatedB(kGood),
       .cwd = "/tmp/builds"},
      // The switch stands even when the record cannot follow it.
      {.name = "record_unwritable",
       .prepare =
           [] {
             arrangeA();
             writeBuild("good", kGood);
             makeDir(bootPath("init.slot.tmp"));
           },
       .args = updateWith("good"),
       .expected = {.exitCode = 0,
                    .out = updateDone(good, "init 2.0\n"),
                    .err = recordWarning("open "
                                         "/usr/orvanta/boot/init.slot.tmp: is "
                                         "a directory")},
       .merged = triedInB(good, "init 2.0\n") + "✓\n" + activatingSlot("b") +
                 "✓\n" +
                 recordWarning(
                     "open /usr/orvanta/boot/init.slot.tmp: is a directory") +
                 updated("b"),
       .after = activatedB(kGood, {{"init.slot.tmp", dirEntry(0755)}}, "a")},
      // A record that is a dangling link is replaced by a real one.
      {.name = "dangling_record_link",
       .prepare =
           [] {
             arrangeA();
             removeEntry(bootPath("init.slot"));
             makeLink("/nowhere/init.slot", bootPath("init.slot"));
             writeBuild("new", kNewInit, 0755);
           },
       .args = updateWith("new"),
       .expected = {.exitCode = 0, .out = updateDone(build("new"))},
       .after = arranged("b", kSlotA, fileEntry(kNewInit, 0755))},
      // The active slot cannot be read, so it cannot equal the build; the
      // build goes into slot b and the device boots again.
      {.name = "away_from_looping_slot",
       .prepare =
           [] {
             arrangeA();
             removeEntry(bootPath("init-a"));
             makeLink("init-a", bootPath("init-a"));
             writeBuild("new", kNewInit, 0755);
           },
       .args = updateWith("new"),
       .expected = {.exitCode = 0, .out = updateDone(build("new"))},
       .after = arranged("b", linkEntry("init-a"), fileEntry(kNewInit, 0755))},

      // Copies left by interrupted runs go before the new one is staged;
      // other entries of such names stay.
      {.name = "leftover_staging_copies_cleared",
       .prepare =
           [] {
             arrangeA();
             writeBuild("good", kGood);
             putFile(bootPath(".init-tmp-1"), "partial", 0600);
             putFile(bootPath(".init-tmp-4294967295"), "complete", 0755);
             makeDir(bootPath(".init-tmp-12"));
             makeLink("init-a", bootPath(".init-tmp-34"));
             putFile(bootPath(".init-tmp-5x"), "not a number", 0600);
           },
       .args = updateWith("good"),
       .expected = {.exitCode = 0, .out = updateDone(good, "init 2.0\n")},
       .after = activatedB(kGood,
                           {{".init-tmp-12", dirEntry(0755)},
                            {".init-tmp-34", linkEntry("init-a")},
                            {".init-tmp-5x", fileEntry("not a number", 0600)}})},
      // Without the clean-up, the leftovers' space would refuse the copy.
      {.name = "leftovers_filled_the_partition",
       .prepare =
           [] {
             arrangeA();
             writeBuild("large", kLargeGood);
             putFile(bootPath(".init-tmp-17"), pattern(100000), 0600);
             putFile(bootPath(".init-tmp-18"), pattern(100000), 0600);
             remountBoot("size=256k");
           },
       .args = updateWith("large"),
       .expected = {.exitCode = 0,
                    .out = updateDone(build("large"), "init 2.0\n")},
       .after = activatedB(kLargeGood)},

      // --- The trial fails: slot b gets slot a back. ----------------------
      {.name = "exit_status_1",
       .prepare =
           [] {
             arrangeA();
             writeBuild("bad", kExit1);
           },
       .args = updateWith("bad"),
       .expected = {.exitCode = 1,
                    .out = trialFailed(bad),
                    .err = "init 2.0: broken\n" +
                           verificationFailed("exit status 1")},
       .merged = trialFailed(bad, "init 2.0: broken\n") +
                 verificationFailed("exit status 1"),
       .after = kRestored},
      {.name = "exit_status_3",
       .prepare =
           [] {
             arrangeA();
             writeBuild("bad", kExit3);
           },
       .args = updateWith("bad"),
       .expected = {.exitCode = 1,
                    .out = trialFailed(bad),
                    .err = verificationFailed("exit status 3")},
       .after = kRestored},
      {.name = "killed",
       .prepare =
           [] {
             arrangeA();
             writeBuild("bad", kKilled);
           },
       .args = updateWith("bad"),
       .expected = {.exitCode = 1,
                    .out = trialFailed(bad),
                    .err = verificationFailed("signal: killed")},
       .after = kRestored},
      {.name = "segmentation_fault",
       .prepare =
           [] {
             arrangeA();
             writeBuild("bad", kSegfault);
           },
       .args = updateWith("bad"),
       .expected = {.exitCode = 1,
                    .out = trialFailed(bad),
                    .err = verificationFailed("signal: segmentation fault")},
       .after = kRestored},
      // The kernel refuses it, and no shell is asked to try instead.
      {.name = "not_executable_by_the_kernel",
       .prepare =
           [] {
             arrangeA();
             writeBuild("bad", kNotAProgram);
           },
       .args = updateWith("bad"),
       .expected = {.exitCode = 1,
                    .out = trialFailed(bad),
                    .err = verificationFailed("fork/exec "
                                              "/usr/orvanta/boot/init-b: exec "
                                              "format error")},
       .after = kRestored},
      {.name = "interpreter_missing",
       .prepare =
           [] {
             arrangeA();
             writeBuild("bad", kNoInterpreter);
           },
       .args = updateWith("bad"),
       .expected = {.exitCode = 1,
                    .out = trialFailed(bad),
                    .err = verificationFailed("fork/exec "
                                              "/usr/orvanta/boot/init-b: no "
                                              "such file or directory")},
       .after = kRestored},
      // The copy always carries execute bits; a mount without exec is how a
      // slot ends up not executable.
      {.name = "boot_dir_noexec",
       .prepare =
           [] {
             arrangeA();
             writeBuild("bad", kGood);
             remountBootNoExec();
           },
       .args = updateWith("bad"),
       .expected = {.exitCode = 1,
                    .out = trialFailed(bad),
                    .err = verificationFailed("fork/exec "
                                              "/usr/orvanta/boot/init-b: "
                                              "permission denied")},
       .after = kRestored},

      // --- The trial fails and slot b cannot be restored. -----------------
      {.name = "restore_from_directory",
       .prepare =
           [] {
             arrangeA();
             removeEntry(bootPath("init-a"));
             makeDir(bootPath("init-a"));
             writeBuild("bad", kExit3);
           },
       .args = updateWith("bad"),
       .expected = restoreFailed(bad,
                                 "write /usr/orvanta/boot/.init-tmp-N: "
                                 "copy_file_range: is a directory",
                                 "exit status 3"),
       .after = arranged("a", dirEntry(0755), fileEntry(kExit3, 0751))},
      {.name = "restore_from_missing_slot",
       .prepare =
           [] {
             arrangeA();
             removeEntry(bootPath("init-a"));
             writeBuild("bad", kExit3);
           },
       .args = updateWith("bad"),
       .expected = restoreFailed(bad,
                                 "open /usr/orvanta/boot/init-a: no such file "
                                 "or directory",
                                 "exit status 3"),
       .after = BootSnapshot{{"init", linkEntry("init-a")},
                             {"init-b", fileEntry(kExit3, 0751)},
                             {"init.slot", fileEntry("a", 0644)}}},
      // The rejected build fits where the old one was, but a third copy of
      // the large active slot does not: slot b keeps the rejected build and
      // the link never leaves slot a.
      {.name = "restore_on_full_disk",
       .prepare =
           [] {
             arrangeSlots("a", kLargeInit, kPreviousInit);
             writeBuild("rejected", kRejectedInit, 0755);
             remountBoot("size=256k");
           },
       .args = updateWith("rejected"),
       .expected = restoreFailed(build("rejected"),
                                 "write /usr/orvanta/boot/.init-tmp-N: "
                                 "copy_file_range: no space left on device",
                                 "exit status 1"),
       .after = arranged("a", fileEntry(kLargeInit, 0755),
                         fileEntry(kRejectedInit, 0755))},

      // --- Nothing to install, or nothing that can be read. ---------------
      {.name = "identical_build",
       .prepare =
           [] {
             arrangeA();
             writeBuild("same", kCurrentInit, 0644);
           },
       .args = updateWith("same"),
       .expected = {.exitCode = 0,
                    .out = updateHeading(build("same")) + kIdenticalBuild}},
      // Resolution still brings a stale record in step with the link.
      {.name = "identical_build_stale_record",
       .prepare =
           [] {
             arrangeA();
             putFile(bootPath("init.slot"), "b");
             writeBuild("same", kCurrentInit, 0644);
           },
       .args = updateWith("same"),
       .expected = {.exitCode = 0,
                    .out = updateHeading(build("same")) + kIdenticalBuild},
       .after = arranged("a", kSlotA, fileEntry(kPreviousInit, 0755))},
      // On a read-only mount the stale record cannot be repaired, and need
      // not be.
      {.name = "identical_build_stale_record_read_only",
       .prepare =
           [] {
             arrangeA();
             putFile(bootPath("init.slot"), "b");
             writeBuild("same", kCurrentInit, 0644);
             remountBootReadOnly();
           },
       .args = updateWith("same"),
       .expected = {.exitCode = 0,
                    .out = updateHeading(build("same")) + kIdenticalBuild}},
      {.name = "missing_path",
       .prepare = arrangeA,
       .args = updateWith("none"),
       .expected = {.exitCode = 1,
                    .out = updateTitle("/tmp/builds/none"),
                    .err = error("binary not found: /tmp/builds/none")}},
      // Larger than one read, none of it a letter; with no link the record
      // is all there is, and all of it is shown.
      {.name = "garbage_record_and_no_link",
       .prepare =
           [] {
             arrangeA();
             removeEntry(bootPath("init"));
             putFile(bootPath("init.slot"), std::string(5000, '\xff'));
             writeBuild("new", kNewInit, 0755);
           },
       .args = updateWith("new"),
       .expected = {.exitCode = 1,
                    .out = updateTitle(build("new")),
                    .err = error(bothInvalid(
                        "no such file or directory",
                        invalidRecord("\"" + [] {
                          std::string escaped;
                          for (int i = 0; i < 5000; ++i) escaped += "\\xff";
                          return escaped;
                        }() + "\"")))}},
      {.name = "path_is_directory",
       .prepare =
           [] {
             arrangeA();
             makeDir(scratchPath("builds"));
           },
       .args = {"-update", "/tmp/builds"},
       .expected = {.exitCode = 1,
                    .out = updateHeading("/tmp/builds") + writingSlot("b"),
                    .err = error("failed to write slot b: write "
                                 "/usr/orvanta/boot/.init-tmp-N: "
                                 "copy_file_range: is a directory")}},

      // --- Slot b cannot be written: it keeps its old build. --------------
      {.name = "no_space",
       .prepare =
           [] {
             arrangeA();
             writeBuild("big", pattern(300000));
             remountBoot("size=256k");
           },
       .args = updateWith("big"),
       .expected = {.exitCode = 1,
                    .out = updateHeading(build("big")) + writingSlot("b"),
                    .err = error("failed to write slot b: write "
                                 "/usr/orvanta/boot/.init-tmp-N: no space "
                                 "left on device")}},
      {.name = "no_free_inodes",
       .prepare =
           [] {
             arrangeA();
             writeBuild("good", kGood);
             remountBoot("nr_inodes=5");
           },
       .args = updateWith("good"),
       .expected = {.exitCode = 1,
                    .out = notWritten,
                    .err = error("failed to write slot b: open "
                                 "/usr/orvanta/boot/.init-tmp-N: no space "
                                 "left on device")}},
      {.name = "inactive_slot_is_directory",
       .prepare =
           [] {
             arrangeA();
             removeEntry(bootPath("init-b"));
             makeDir(bootPath("init-b"));
             writeBuild("good", kGood);
           },
       .args = updateWith("good"),
       .expected = {.exitCode = 1,
                    .out = notWritten,
                    .err = error("failed to write slot b: rename "
                                 "/usr/orvanta/boot/.init-tmp-N "
                                 "/usr/orvanta/boot/init-b: file exists")}},
      {.name = "read_only",
       .prepare =
           [] {
             arrangeA();
             writeBuild("good", kGood);
             remountBootReadOnly();
           },
       .args = updateWith("good"),
       .expected = {.exitCode = 1,
                    .out = notWritten,
                    .err = error("failed to write slot b: open "
                                 "/usr/orvanta/boot/.init-tmp-N: read-only "
                                 "file system")}},
      {.name = "unprivileged_user",
       .prepare =
           [] {
             arrangeA();
             writeBuild("good", kGood, 0644);
           },
       .args = updateWith("good"),
       .expected = {.exitCode = 1,
                    .out = notWritten,
                    .err = error("failed to write slot b: open "
                                 "/usr/orvanta/boot/.init-tmp-N: permission "
                                 "denied")},
       .unprivileged = true},
      // In a sticky directory another user may stage a copy but not
      // replace root's slot.
      {.name = "sticky_dir_refuses_replacing_slot",
       .prepare =
           [] {
             arrangeA();
             setBootDirMode(01777);
             writeBuild("good", kGood, 0644);
           },
       .args = updateWith("good"),
       .expected = {.exitCode = 1,
                    .out = notWritten,
                    .err = error("failed to write slot b: rename "
                                 "/usr/orvanta/boot/.init-tmp-N "
                                 "/usr/orvanta/boot/init-b: operation not "
                                 "permitted")},
       .unprivileged = true},

      // --- The trial passes but the link cannot be moved. -----------------
      {.name = "staging_link_name_is_full_dir",
       .prepare =
           [] {
             arrangeA();
             writeBuild("good", kGood);
             makeDir(bootPath(".init-link-tmp"));
             putFile(bootPath(".init-link-tmp/keep"), "x");
           },
       .args = updateWith("good"),
       .expected = {.exitCode = 1,
                    .out = triedInB(good, "init 2.0\n") + "✓\n" +
                           activatingSlot("b"),
                    .err = error("failed to swap symlink: failed to create "
                                 "temp symlink: symlink init-b "
                                 "/usr/orvanta/boot/.init-link-tmp: file "
                                 "exists")},
       .after = BootSnapshot{{".init-link-tmp", dirEntry(0755, {"keep"})},
                             {"init", linkEntry("init-a")},
                             {"init-a", kSlotA},
                             {"init-b", fileEntry(kGood, 0751)},
                             {"init.slot", fileEntry("a", 0644)}}},
  };
}

INSTANTIATE_TEST_SUITE_P(Update, ActionRun,
                         ::testing::ValuesIn(apartAndMerged(updateCases())),
                         runName);

// --- The trial run as the candidate sees it. ------------------------------

using TrialRun = BootDir;

// The candidate writes down its name, arguments, standard input, open
// descriptors (as seen by a program it starts, which inherits exactly
// those), whether its output streams are the tool's own, its working
// directory and a variable from the caller's environment.
const std::string kProbe = R"probe(#!/bin/sh
same() {
  if [ "$(readlink /proc/$$/fd/$1)" = "$(readlink /proc/$PPID/fd/$1)" ]
  then echo same; else echo different; fi
}
fds=$(ls /proc/self/fd)
printf '%s\n' "name $0" "count $#" "$@" "stdin $(readlink /proc/self/fd/0)" \
  "descriptors" $fds "stdout $(same 1)" "stderr $(same 2)" "cwd $(pwd)" \
  "mark $TRIAL_MARK" > /tmp/trial-seen
echo init 2.0
)probe";

TEST_F(TrialRun, CandidateGetsOneArgumentNullInputAndTheToolsStreams) {
  arrangeA();
  writeBuild("probe", kProbe);
  makeDir(scratchPath("work"));
  putFile(scratchPath("tool-input"), "input meant for the tool only\n");
  ASSERT_FALSE(HasFailure());
  // Whatever this process inherited must not reach the tool, or the
  // candidate would see it too.
  ASSERT_EQ(close_range(3, ~0U, CLOSE_RANGE_CLOEXEC), 0)
      << std::strerror(errno);

  // The tool itself reads from a file here, so that a null input seen by the
  // candidate can only have come from the tool.
  RunOptions options;
  options.cwd = scratchPath("work");
  options.env.push_back("TRIAL_MARK=from the caller");
  std::vector<std::string> wrapper = {"-c", "exec \"$@\" < /tmp/tool-input",
                                      "sh"};
  // A cross-built tool runs under the same emulator as in every other case.
  const char* emulator = getenv("SLOTFLIP_EMULATOR");
  if (emulator != nullptr && *emulator != '\0') {
    wrapper.push_back(emulator);
  }
  wrapper.insert(wrapper.end(), {slotflipPath(), "-update", build("probe")});
  RunResult result = runProgram("/bin/sh", wrapper, options);
  EXPECT_EQ(result, (RunResult{.exitCode = 0,
                               .out = updateDone(build("probe"), "init 2.0\n")}));

  EXPECT_EQ(fileContent(scratchPath("trial-seen")),
            "name /usr/orvanta/boot/init-b\n"
            "count 1\n"
            "-version\n"
            "stdin /dev/null\n"
            "descriptors\n0\n1\n2\n"
            "3\n"  // ls's own handle on the directory it lists
            "stdout same\n"
            "stderr same\n"
            "cwd /tmp/work\n"
            "mark from the caller\n");
}

// A candidate that never ends is killed at the limit, and the slot is
// restored. The only case that waits the full 30 seconds.
TEST_F(TrialRun, CandidatePastTheLimitIsKilled) {
  arrangeA();
  writeBuild("slow",
             "#!/bin/sh\necho slow build starting\necho $$ > /tmp/trial.pid\n"
             "exec sleep 600\n");
  ASSERT_FALSE(HasFailure());

  RunOptions options;
  options.mergeOutput = true;
  options.timeout = std::chrono::seconds(90);
  EXPECT_EQ(run(updateWith("slow"), options),
            (RunResult{.exitCode = 1,
                       .out = trialFailed(build("slow"),
                                          "slow build starting\n") +
                              verificationFailed("verification timeout (30s)")}));

  std::string pid = fileContent(scratchPath("trial.pid"));
  ASSERT_FALSE(pid.empty());
  pid.pop_back();  // the line end
  EXPECT_FALSE(exists("/proc/" + pid)) << "the candidate " << pid
                                       << " outlived the trial";
  EXPECT_EQ(snapshotBoot(), kRestored);
}

// --- No staging name left to take. ----------------------------------------

using StagingNames = BootDir;

// Every staging name the tool tries is taken (strace answers each exclusive
// create with EEXIST), so the copy gives up after its last attempt.
TEST_F(StagingNames, AllTakenEndsTheCopyWithItsOwnMessage) {
  if (std::string why = tracingUnavailable(); !why.empty()) GTEST_SKIP() << why;
  arrangeA();
  writeBuild("good", kGood);
  ASSERT_FALSE(HasFailure());
  const BootSnapshot before = snapshotBoot();

  const TracedRun clean = traceTool(updateWith("good"));
  int firstCreate = 0;
  for (size_t i = 0; i < clean.calls.size() && firstCreate == 0; ++i) {
    const SyscallRecord& call = clean.calls[i];
    if (call.name == "openat" && !call.strings.empty() &&
        call.strings[0].starts_with("/usr/orvanta/boot/.init-tmp-")) {
      firstCreate = invocationOf(clean.calls, i);
    }
  }
  ASSERT_GT(firstCreate, 0) << "the update staged no copy";
  // The same start again, on new mounts.
  TearDown();
  SetUp();
  arrangeA();
  writeBuild("good", kGood);
  ASSERT_FALSE(HasFailure());

  EXPECT_EQ(runWithFailedCallsFrom("openat", firstCreate, "EEXIST",
                                   updateWith("good")),
            (RunResult{.exitCode = 1,
                       .out = updateHeading(build("good")) + writingSlot("b"),
                       .err = error("failed to write slot b: createtemp "
                                    "/usr/orvanta/boot/.init-tmp-*: file "
                                    "already exists")}));
  EXPECT_EQ(snapshotBoot(), before);
}

// --- Updates in sequence. -------------------------------------------------

using UpdateSequence = BootDir;

TEST_F(UpdateSequence, TwoUpdatesAlternateTheSlots) {
  arrangeA();
  writeBuild("good", kGood);
  writeBuild("newer", "#!/bin/sh\necho init 3.0\n");
  ASSERT_FALSE(HasFailure());

  EXPECT_EQ(run(updateWith("good")),
            (RunResult{.exitCode = 0,
                       .out = updateDone(build("good"), "init 2.0\n")}));
  EXPECT_EQ(run(updateWith("newer")),
            (RunResult{.exitCode = 0,
                       .out = updateDone(build("newer"), "init 3.0\n", "b")}));
  EXPECT_EQ(snapshotBoot(),
            arranged("a", fileEntry("#!/bin/sh\necho init 3.0\n", 0751),
                     fileEntry(kGood, 0751)));
}

TEST_F(UpdateSequence, RollbackReturnsToThePreviousBuild) {
  arrangeA();
  writeBuild("good", kGood);
  ASSERT_FALSE(HasFailure());

  EXPECT_EQ(run(updateWith("good")),
            (RunResult{.exitCode = 0,
                       .out = updateDone(build("good"), "init 2.0\n")}));
  EXPECT_EQ(run({"-rollback"}),
            (RunResult{.exitCode = 0, .out = rolledBack("b", "a")}));
  EXPECT_EQ(fileContent(bootPath("init")), kCurrentInit);
  EXPECT_EQ(snapshotBoot(), arranged("a", kSlotA, fileEntry(kGood, 0751)));
}

}  // namespace
}  // namespace e2e
