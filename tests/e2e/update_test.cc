// SPDX-License-Identifier: GPL-2.0-or-later
// Update seen from outside: the dialogue around the candidate's own output,
// what the trial run gives the candidate, and for every way an update can
// fail, what it prints and what it leaves in the boot directory.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/files.h"
#include "e2e/runner.h"
#include "e2e/sandbox.h"
#include "e2e/snapshot.h"

namespace e2e {
namespace {

// What the slots hold before an update: slot a active with its own build.
const std::string kBuildA = "#!/bin/sh\necho init 1.0\n";
const std::string kBuildOld = "#!/bin/sh\necho init 0.9\n";

// Candidate builds, kept in the scratch directory like a downloaded build.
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

const std::string kVerifying = "2. Verifying new binary (-test)... ";

std::string heading(std::string_view path, std::string_view active = "a") {
  std::string inactive = active == "a" ? "b" : "a";
  return "=== Init Update: " + std::string(path) +
         " ===\n"
         "Active slot:   " +
         std::string(active) + " (/usr/orvanta/boot/init-" +
         std::string(active) +
         ")\n"
         "Inactive slot: " +
         inactive + " (/usr/orvanta/boot/init-" + inactive + ")\n";
}

std::string error(std::string_view message) {
  return "ERROR: " + std::string(message) + "\n";
}

std::string build(std::string_view name) {
  return scratchPath("builds/" + std::string(name));
}

void writeBuild(std::string_view name, std::string_view content,
                mode_t mode = 0640) {
  if (!exists(scratchPath("builds"))) makeDir(scratchPath("builds"), 0755);
  writeFile(build(name), content, mode);
}

// Slot a active, its mode without execute bits for others so that a copy
// of it is told apart from a copy of a candidate.
void arrangeA() {
  arrangeSlots("a", kBuildA, kBuildOld);
  changeMode(bootPath("init-a"), 0750);
}

const std::string kSlotALine = fileLine("init-a", 0750, kBuildA);

std::vector<std::string> sorted(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

// After a successful update from slot a to a candidate written with 0640.
std::vector<std::string> activatedB(std::string_view content,
                                    std::vector<std::string> extra = {},
                                    std::string_view record = "b") {
  extra.push_back(linkLine("init", "init-b"));
  extra.push_back(kSlotALine);
  extra.push_back(fileLine("init-b", 0751, content));
  extra.push_back(fileLine("init.slot", 0644, record));
  return sorted(extra);
}

// After a failed trial: slot b holds a copy of slot a, nothing else moved.
const std::vector<std::string> kRestored = {
    linkLine("init", "init-a"), kSlotALine, fileLine("init-b", 0751, kBuildA),
    fileLine("init.slot", 0644, "a")};

std::string trialFailed(std::string_view path, std::string_view childOut = "") {
  return heading(path) + "1. Writing to slot b... ✓\n" + kVerifying +
         std::string(childOut) + "FAILED\n   Reverting slot b... ✓\n";
}

std::string verificationFailed(std::string_view reason) {
  return error("verification failed: " + std::string(reason));
}

std::string succeeded(std::string_view path, std::string_view childOut) {
  return heading(path) + "1. Writing to slot b... ✓\n" + kVerifying +
         std::string(childOut) +
         "✓\n"
         "3. Activating slot b... ✓\n"
         "✓ Init updated — active slot: b\n";
}

// The tmpfs root is not reachable through the file helpers.
void setBootDirMode(mode_t mode) {
  ASSERT_TRUE(sandboxReady());
  ASSERT_EQ(chmod(kBootDir, mode), 0)
      << "chmod " << kBootDir << ": " << std::strerror(errno);
}

void remountBootNoExec() {
  ASSERT_TRUE(sandboxReady());
  ASSERT_EQ(mount(nullptr, kBootDir, nullptr, MS_REMOUNT | MS_NOEXEC, nullptr),
            0)
      << "remount noexec " << kBootDir << ": " << std::strerror(errno);
}

// SIZE bytes of varied content, for a build too large for a small tmpfs.
std::string pattern(size_t size) {
  std::string content(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    content[i] = static_cast<char>((i * 131 + i / 251) % 253);
  }
  return content;
}

// A good build of about 100 KB, padded with a comment.
std::string largeGood() { return kGood + "#" + std::string(100000, 'x') + "\n"; }

struct UpdateCase {
  std::string name;
  void (*prepare)();
  std::vector<std::string> args;
  RunResult expected;  // staging numbers shown as N
  // Both streams through one pipe; when empty, stdout followed by stderr.
  std::string merged;
  // The boot directory afterwards; nullopt when it must be as before.
  std::optional<std::vector<std::string>> after;
  bool unprivileged = false;
  std::string cwd = "/";
};

void PrintTo(const UpdateCase& c, std::ostream* os) { *os << c.name; }

std::vector<std::string> updateWith(std::string_view name) {
  return {"-update", build(name)};
}

std::vector<UpdateCase> updateCases() {
  const std::string good = build("good");
  const std::string bad = build("bad");
  const std::string notWritten = heading(good) + "1. Writing to slot b... ";
  return {
      // --- The trial passes: the link moves to the tried slot. ------------
      {"good_build_full_dialogue",
       [] {
         arrangeA();
         writeBuild("chatty", kChatty);
       },
       updateWith("chatty"),
       {0, succeeded(build("chatty"), "init 2.0\ndone\n"),
        "built for the tests\n", ""},
       succeeded(build("chatty"), "init 2.0\nbuilt for the tests\ndone\n"),
       activatedB(kChatty)},
      {"from_b_to_a",
       [] {
         arrangeSlots("b", kBuildOld, kBuildA);
         writeBuild("good", kGood);
       },
       updateWith("good"),
       {0,
        heading(good, "b") + "1. Writing to slot a... ✓\n" + kVerifying +
            "init 2.0\n✓\n3. Activating slot a... ✓\n"
            "✓ Init updated — active slot: a\n",
        "", ""},
       "",
       std::vector<std::string>{linkLine("init", "init-a"),
                                fileLine("init-a", 0751, kGood),
                                fileLine("init-b", 0755, kBuildA),
                                fileLine("init.slot", 0644, "a")}},
      {"relative_path_from_cwd",
       [] {
         arrangeA();
         writeBuild("good", kGood);
       },
       {"-update", "../builds/./good"},
       {0, succeeded("../builds/./good", "init 2.0\n"), "", ""}, "",
       activatedB(kGood), false, "/tmp/builds"},
      // The switch stands even when the record cannot follow it.
      {"record_unwritable",
       [] {
         arrangeA();
         writeBuild("good", kGood);
         makeDir(bootPath("init.slot.tmp"));
       },
       updateWith("good"),
       {0, succeeded(good, "init 2.0\n"),
        "WARNING: failed to update slot file: open "
        "/usr/orvanta/boot/init.slot.tmp: is a directory\n",
        ""},
       heading(good) + "1. Writing to slot b... ✓\n" + kVerifying +
           "init 2.0\n✓\n3. Activating slot b... ✓\n"
           "WARNING: failed to update slot file: open "
           "/usr/orvanta/boot/init.slot.tmp: is a directory\n"
           "✓ Init updated — active slot: b\n",
       activatedB(kGood, {dirLine("init.slot.tmp", 0755, {})}, "a")},

      // Copies left by interrupted runs go before the new one is staged;
      // other entries of such names stay.
      {"leftover_staging_copies_cleared",
       [] {
         arrangeA();
         writeBuild("good", kGood);
         writeFile(bootPath(".init-tmp-1"), "partial", 0600);
         writeFile(bootPath(".init-tmp-4294967295"), "complete", 0755);
         makeDir(bootPath(".init-tmp-12"));
         makeSymlink("init-a", bootPath(".init-tmp-34"));
         writeFile(bootPath(".init-tmp-5x"), "not a number", 0600);
       },
       updateWith("good"), {0, succeeded(good, "init 2.0\n"), "", ""}, "",
       activatedB(kGood, {dirLine(".init-tmp-12", 0755, {}),
                          linkLine(".init-tmp-34", "init-a"),
                          fileLine(".init-tmp-5x", 0600, "not a number")})},
      // Without the clean-up, the leftovers' space would refuse the copy.
      {"leftovers_filled_the_partition",
       [] {
         arrangeA();
         writeBuild("large", largeGood());
         writeFile(bootPath(".init-tmp-17"), pattern(100000), 0600);
         writeFile(bootPath(".init-tmp-18"), pattern(100000), 0600);
         remountBoot("size=256k");
       },
       updateWith("large"),
       {0, succeeded(build("large"), "init 2.0\n"), "", ""}, "",
       activatedB(largeGood())},

      // --- The trial fails: slot b gets slot a back. ----------------------
      {"exit_status_1",
       [] {
         arrangeA();
         writeBuild("bad", kExit1);
       },
       updateWith("bad"),
       {1, trialFailed(bad),
        "init 2.0: broken\n" + verificationFailed("exit status 1"), ""},
       trialFailed(bad, "init 2.0: broken\n") +
           verificationFailed("exit status 1"),
       kRestored},
      {"exit_status_3",
       [] {
         arrangeA();
         writeBuild("bad", kExit3);
       },
       updateWith("bad"),
       {1, trialFailed(bad), verificationFailed("exit status 3"), ""}, "",
       kRestored},
      {"killed",
       [] {
         arrangeA();
         writeBuild("bad", kKilled);
       },
       updateWith("bad"),
       {1, trialFailed(bad), verificationFailed("signal: killed"), ""}, "",
       kRestored},
      {"segmentation_fault",
       [] {
         arrangeA();
         writeBuild("bad", kSegfault);
       },
       updateWith("bad"),
       {1, trialFailed(bad), verificationFailed("signal: segmentation fault"),
        ""},
       "", kRestored},
      // The kernel refuses it, and no shell is asked to try instead.
      {"not_executable_by_the_kernel",
       [] {
         arrangeA();
         writeBuild("bad", kNotAProgram);
       },
       updateWith("bad"),
       {1, trialFailed(bad),
        verificationFailed(
            "fork/exec /usr/orvanta/boot/init-b: exec format error"),
        ""},
       "", kRestored},
      {"interpreter_missing",
       [] {
         arrangeA();
         writeBuild("bad", kNoInterpreter);
       },
       updateWith("bad"),
       {1, trialFailed(bad),
        verificationFailed(
            "fork/exec /usr/orvanta/boot/init-b: no such file or directory"),
        ""},
       "", kRestored},
      // The copy always carries execute bits; a mount without exec is how a
      // slot ends up not executable.
      {"boot_dir_noexec",
       [] {
         arrangeA();
         writeBuild("bad", kGood);
         remountBootNoExec();
       },
       updateWith("bad"),
       {1, trialFailed(bad),
        verificationFailed(
            "fork/exec /usr/orvanta/boot/init-b: permission denied"),
        ""},
       "", kRestored},

      // --- The trial fails and slot b cannot be restored. -----------------
      {"restore_from_directory",
       [] {
         arrangeA();
         removeEntry(bootPath("init-a"));
         makeDir(bootPath("init-a"));
         writeBuild("bad", kExit3);
       },
       updateWith("bad"),
       {1, heading(bad) + "1. Writing to slot b... ✓\n" + kVerifying +
               "FAILED\n   Reverting slot b...",
        "\n   WARNING: failed to restore slot b: write "
        "/usr/orvanta/boot/.init-tmp-N: copy_file_range: is a directory\n" +
            verificationFailed("exit status 3"),
        ""},
       "",
       std::vector<std::string>{
           linkLine("init", "init-a"), dirLine("init-a", 0755, {}),
           fileLine("init-b", 0751, kExit3), fileLine("init.slot", 0644, "a")}},
      {"restore_from_missing_slot",
       [] {
         arrangeA();
         removeEntry(bootPath("init-a"));
         writeBuild("bad", kExit3);
       },
       updateWith("bad"),
       {1, heading(bad) + "1. Writing to slot b... ✓\n" + kVerifying +
               "FAILED\n   Reverting slot b...",
        "\n   WARNING: failed to restore slot b: open "
        "/usr/orvanta/boot/init-a: no such file or directory\n" +
            verificationFailed("exit status 3"),
        ""},
       "",
       std::vector<std::string>{linkLine("init", "init-a"),
                                fileLine("init-b", 0751, kExit3),
                                fileLine("init.slot", 0644, "a")}},

      // --- Nothing to install, or nothing that can be read. ---------------
      {"identical_build",
       [] {
         arrangeA();
         writeBuild("same", kBuildA, 0644);
       },
       updateWith("same"),
       {0,
        heading(build("same")) +
            "✓ Binary identical to active slot — nothing to do\n",
        "", ""},
       "", std::nullopt},
      // Resolution still brings a stale record in step with the link.
      {"identical_build_stale_record",
       [] {
         arrangeA();
         writeFile(bootPath("init.slot"), "b");
         writeBuild("same", kBuildA, 0644);
       },
       updateWith("same"),
       {0,
        heading(build("same")) +
            "✓ Binary identical to active slot — nothing to do\n",
        "", ""},
       "",
       std::vector<std::string>{linkLine("init", "init-a"), kSlotALine,
                                fileLine("init-b", 0755, kBuildOld),
                                fileLine("init.slot", 0644, "a")}},
      {"missing_path", arrangeA, updateWith("none"),
       {1, "=== Init Update: /tmp/builds/none ===\n",
        error("binary not found: /tmp/builds/none"), ""},
       "", std::nullopt},
      {"update_takes_status_as_its_path", arrangeA, {"-update", "-status"},
       {1, "=== Init Update: -status ===\n", error("binary not found: -status"),
        ""},
       "", std::nullopt, false, "/tmp"},
      {"path_is_directory",
       [] {
         arrangeA();
         makeDir(scratchPath("builds"));
       },
       {"-update", "/tmp/builds"},
       {1, heading("/tmp/builds") + "1. Writing to slot b... ",
        error("failed to write slot b: write /usr/orvanta/boot/.init-tmp-N: "
              "copy_file_range: is a directory"),
        ""},
       "", std::nullopt},

      // --- Slot b cannot be written: it keeps its old build. --------------
      {"no_space",
       [] {
         arrangeA();
         writeBuild("big", pattern(300000));
         remountBoot("size=256k");
       },
       updateWith("big"),
       {1, heading(build("big")) + "1. Writing to slot b... ",
        error("failed to write slot b: write /usr/orvanta/boot/.init-tmp-N: "
              "no space left on device"),
        ""},
       "", std::nullopt},
      {"read_only",
       [] {
         arrangeA();
         writeBuild("good", kGood);
         remountBootReadOnly();
       },
       updateWith("good"),
       {1, notWritten,
        error("failed to write slot b: open /usr/orvanta/boot/.init-tmp-N: "
              "read-only file system"),
        ""},
       "", std::nullopt},
      {"unprivileged_user",
       [] {
         arrangeA();
         writeBuild("good", kGood, 0644);
       },
       updateWith("good"),
       {1, notWritten,
        error("failed to write slot b: open /usr/orvanta/boot/.init-tmp-N: "
              "permission denied"),
        ""},
       "", std::nullopt, true},
      // In a sticky directory another user may stage a copy but not
      // replace root's slot.
      {"sticky_dir_refuses_replacing_slot",
       [] {
         arrangeA();
         setBootDirMode(01777);
         writeBuild("good", kGood, 0644);
       },
       updateWith("good"),
       {1, notWritten,
        error("failed to write slot b: rename /usr/orvanta/boot/.init-tmp-N "
              "/usr/orvanta/boot/init-b: operation not permitted"),
        ""},
       "", std::nullopt, true},

      // --- The trial passes but the link cannot be moved. -----------------
      {"staging_link_name_is_full_dir",
       [] {
         arrangeA();
         writeBuild("good", kGood);
         makeDir(bootPath(".init-link-tmp"));
         writeFile(bootPath(".init-link-tmp/keep"), "x");
       },
       updateWith("good"),
       {1,
        heading(good) + "1. Writing to slot b... ✓\n" + kVerifying +
            "init 2.0\n✓\n3. Activating slot b... ",
        error("failed to swap symlink: failed to create temp symlink: symlink "
              "init-b /usr/orvanta/boot/.init-link-tmp: file exists"),
        ""},
       "",
       std::vector<std::string>{dirLine(".init-link-tmp", 0755, {"keep"}),
                                linkLine("init", "init-a"), kSlotALine,
                                fileLine("init-b", 0751, kGood),
                                fileLine("init.slot", 0644, "a")}},
  };
}

class Update
    : public BootDir,
      public ::testing::WithParamInterface<std::tuple<UpdateCase, bool>> {};

TEST_P(Update, DialogueAndDirectoryAfterwards) {
  const auto& [c, merge] = GetParam();
  c.prepare();
  ASSERT_FALSE(HasFailure());
  const std::vector<std::string> before = snapshot(kBootDir);
  const std::vector<std::string> stagingBefore = stagingNames(kBootDir);

  RunOptions options;
  options.unprivileged = c.unprivileged;
  options.mergeOutput = merge;
  options.cwd = c.cwd;
  RunResult expected = c.expected;
  if (merge) {
    expected.out =
        c.merged.empty() ? c.expected.out + c.expected.err : c.merged;
    expected.err = "";
  }
  EXPECT_EQ(withStagingNumbersHidden(run(c.args, options)), expected);

  EXPECT_EQ(snapshot(kBootDir), c.after.value_or(before));
  // A staging name is only ever there if the test put it there.
  for (const std::string& name : stagingNames(kBootDir)) {
    EXPECT_TRUE(std::ranges::find(stagingBefore, name) != stagingBefore.end())
        << name << " was left behind";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Update,
    ::testing::Combine(::testing::ValuesIn(updateCases()), ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<UpdateCase, bool>>& info) {
      return std::get<0>(info.param).name +
             (std::get<1>(info.param) ? "_merged" : "");
    });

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
  writeFile(scratchPath("tool-input"), "input meant for the tool only\n");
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
  EXPECT_EQ(result,
            (RunResult{0, succeeded(build("probe"), "init 2.0\n"), "", ""}));

  EXPECT_EQ(readFile(scratchPath("trial-seen")),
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
            (RunResult{1,
                       trialFailed(build("slow"), "slow build starting\n") +
                           verificationFailed("verification timeout (30s)"),
                       "", ""}));

  std::string pid = readFile(scratchPath("trial.pid"));
  ASSERT_FALSE(pid.empty());
  pid.pop_back();  // the line end
  EXPECT_FALSE(exists("/proc/" + pid)) << "the candidate " << pid
                                       << " outlived the trial";
  EXPECT_EQ(snapshot(kBootDir), kRestored);
}

// --- Updates in sequence. -------------------------------------------------

using UpdateSequence = BootDir;

TEST_F(UpdateSequence, TwoUpdatesAlternateTheSlots) {
  arrangeA();
  writeBuild("good", kGood);
  writeBuild("newer", "#!/bin/sh\necho init 3.0\n");
  ASSERT_FALSE(HasFailure());

  EXPECT_EQ(run(updateWith("good")),
            (RunResult{0, succeeded(build("good"), "init 2.0\n"), "", ""}));
  EXPECT_EQ(run(updateWith("newer")),
            (RunResult{0,
                       heading(build("newer"), "b") +
                           "1. Writing to slot a... ✓\n" + kVerifying +
                           "init 3.0\n✓\n3. Activating slot a... ✓\n"
                           "✓ Init updated — active slot: a\n",
                       "", ""}));
  EXPECT_EQ(snapshot(kBootDir),
            (std::vector<std::string>{
                linkLine("init", "init-a"),
                fileLine("init-a", 0751, "#!/bin/sh\necho init 3.0\n"),
                fileLine("init-b", 0751, kGood),
                fileLine("init.slot", 0644, "a")}));
}

TEST_F(UpdateSequence, RollbackReturnsToThePreviousBuild) {
  arrangeA();
  writeBuild("good", kGood);
  ASSERT_FALSE(HasFailure());

  EXPECT_EQ(run(updateWith("good")),
            (RunResult{0, succeeded(build("good"), "init 2.0\n"), "", ""}));
  EXPECT_EQ(run({"-rollback"}),
            (RunResult{0,
                       "=== Init Rollback ===\n"
                       "Active slot:    b\n"
                       "Rollback to:    a\n"
                       "✓ Rollback complete — active slot: a\n",
                       "", ""}));
  EXPECT_EQ(readFile(bootPath("init")), kBuildA);
  EXPECT_EQ(snapshot(kBootDir),
            (std::vector<std::string>{linkLine("init", "init-a"), kSlotALine,
                                      fileLine("init-b", 0751, kGood),
                                      fileLine("init.slot", 0644, "a")}));
}

}  // namespace
}  // namespace e2e
