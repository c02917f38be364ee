// SPDX-License-Identifier: GPL-2.0-or-later
#include "fileops/trial_run.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/console.h"
#include "support/scratch_dir.h"

using namespace support;

namespace {

constexpr char probeReportVar[] = "SLOTFLIP_TRIAL_PROBE_REPORT";

// When a test starts this very binary as a trial candidate (through a link,
// with the variable naming a report file), the binary reports what it was
// given and ends before any test runs. A shell script cannot do this: the
// kernel hands a script's interpreter the path instead of the caller's
// argv[0], and the shell opens descriptors of its own.
void reportAsTrialCandidate() {
  const char* reportPath = getenv(probeReportVar);
  if (reportPath == nullptr) return;

  std::string report;
  const std::string cmdline = fileContent("/proc/self/cmdline");
  for (size_t pos = 0; pos < cmdline.size();) {
    size_t end = cmdline.find('\0', pos);
    if (end == std::string::npos) end = cmdline.size();
    report += "arg " + cmdline.substr(pos, end - pos) + "\n";
    pos = end + 1;
  }

  struct stat in {}, null {};
  const bool stdinIsNull = fstat(0, &in) == 0 &&
                           stat("/dev/null", &null) == 0 &&
                           S_ISCHR(in.st_mode) && in.st_rdev == null.st_rdev;
  report += stdinIsNull ? "stdin null\n" : "stdin other\n";

  std::set<int> fds;
  if (DIR* list = opendir("/proc/self/fd")) {
    while (dirent* entry = readdir(list)) {
      if (entry->d_name[0] == '.') continue;
      int fd = atoi(entry->d_name);
      if (fd != dirfd(list)) fds.insert(fd);
    }
    closedir(list);
  }
  for (int fd : fds) report += "fd " + std::to_string(fd) + "\n";

  int out = open(reportPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out >= 0) {
    (void)!write(out, report.data(), report.size());
    close(out);
  }
  _exit(0);
}

[[maybe_unused]] const bool probeChecked = (reportAsTrialCandidate(), true);

bool noChildLeft() {
  errno = 0;
  return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

// Core files go to the dumping process's working directory, so whether one
// is written is known in advance. With a helper program ("|...") or a fixed
// directory it is not.
bool coreDumpsLandInWorkingDirectory() {
  std::string pattern = fileContent("/proc/sys/kernel/core_pattern");
  while (!pattern.empty() && pattern.back() == '\n') pattern.pop_back();
  return !pattern.empty() && pattern[0] != '|' &&
         pattern.find('/') == std::string::npos;
}

class TrialRunTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(getrlimit(RLIMIT_CORE, &savedCoreLimit_), 0);
    setCoreLimit(0);
  }
  void TearDown() override { setrlimit(RLIMIT_CORE, &savedCoreLimit_); }

  void setCoreLimit(rlim_t limit) {
    rlimit l = savedCoreLimit_;
    l.rlim_cur = limit;
    ASSERT_EQ(setrlimit(RLIMIT_CORE, &l), 0) << strerror(errno);
  }

  std::string script(const std::string& name, const std::string& body,
                     mode_t mode = 0755) {
    const std::string path = dir / name;
    putFile(path, body, mode);
    return path;
  }

  ScratchDir dir;
  rlimit savedCoreLimit_{};
};

TEST_F(TrialRunTest, Outcomes) {
  struct Case {
    std::string name;
    std::optional<std::string> content;  // none: the file does not exist
    mode_t mode;
    std::string error;  // "PATH" stands for the candidate's path
  };
  const std::vector<Case> cases = {
      {"exits-0", "#!/bin/sh\necho slotflip-candidate v2\nexit 0\n", 0755,
       ""},
      {"exits-1", "#!/bin/sh\nexit 1\n", 0755, "exit status 1"},
      {"exits-3", "#!/bin/sh\nexit 3\n", 0755, "exit status 3"},
      {"exits-255", "#!/bin/sh\nexit 255\n", 0755, "exit status 255"},
      {"killed", "#!/bin/sh\nkill -KILL $$\nexit 0\n", 0755, "signal: killed"},
      {"terminated", "#!/bin/sh\nkill -TERM $$\nexit 0\n", 0755,
       "signal: terminated"},
      {"not-executable", "#!/bin/sh\nexit 0\n", 0644,
       "fork/exec PATH: permission denied"},
      {"missing", std::nullopt, 0, "fork/exec PATH: no such file or directory"},
      {"missing-interpreter", "#!/nonexistent/interpreter\nexit 0\n", 0755,
       "fork/exec PATH: no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path =
        c.content ? script(c.name, *c.content, c.mode) : dir / c.name;
    std::string expected = c.error;
    if (size_t at = expected.find("PATH"); at != std::string::npos)
      expected.replace(at, 4, path);

    Status err = verifyBinary(path);
    if (expected.empty()) {
      EXPECT_TRUE(err.ok()) << err.error().message;
    } else {
      ASSERT_FALSE(err.ok());
      EXPECT_EQ(err.error().message, expected);
    }
    EXPECT_TRUE(noChildLeft());
  }
}

// The test process's side of the race at the deadline, held still: a
// candidate that sends SIGUSR1 to its parent pauses the trial's wait until
// the candidate has ended (it is not reaped here) and the deadline has
// passed. The wait then finds an ended child only after the deadline.
timespec holdUntil{};

void holdPastDeadline(int) {
  siginfo_t info;
  waitid(P_ALL, 0, &info, WEXITED | WNOWAIT);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &holdUntil,
                         nullptr) == EINTR) {
  }
}

TEST_F(TrialRunTest, OnlyAChildKilledAtTheDeadlineTimesOut) {
  constexpr std::chrono::seconds limit{2};
  struct Case {
    std::string name;
    std::string body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"still-running", "#!/bin/sh\nexec sleep 60\n",
       "verification timeout (2s)"},
      {"fails-as-the-deadline-passes",
       "#!/bin/sh\nkill -USR1 $PPID\nexit 3\n", "exit status 3"},
      {"kills-itself-as-the-deadline-passes",
       "#!/bin/sh\nkill -USR1 $PPID\nkill -KILL $$\n", "signal: killed"},
  };
  struct sigaction hold {}, saved {};
  hold.sa_handler = holdPastDeadline;
  sigemptyset(&hold.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &hold, &saved), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = script(c.name, c.body);
    clock_gettime(CLOCK_MONOTONIC, &holdUntil);
    holdUntil.tv_sec += limit.count();
    holdUntil.tv_nsec += 300'000'000;
    if (holdUntil.tv_nsec >= 1'000'000'000) {
      holdUntil.tv_nsec -= 1'000'000'000;
      ++holdUntil.tv_sec;
    }
    Status err = verifyBinaryWithin(path, limit);
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.error().message, c.error);
    EXPECT_TRUE(noChildLeft());
  }
  sigaction(SIGUSR1, &saved, nullptr);
}

TEST_F(TrialRunTest, FileWithoutInterpreterLineIsNotHandedToAShell) {
  const std::string marker = dir / "ran";
  const std::string path = script("plain-text", "touch '" + marker + "'\n");
  Status err = verifyBinary(path);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().message, "fork/exec " + path + ": exec format error");
  EXPECT_FALSE(exists(marker));
  EXPECT_TRUE(noChildLeft());
}

TEST_F(TrialRunTest, SegmentationFaultWithoutCoreDump) {
  if (!coreDumpsLandInWorkingDirectory())
    GTEST_SKIP() << "core dumps go to a helper program or a fixed directory "
                    "here, so the core limit does not decide them";
  const std::string path =
      script("segv", "#!/bin/sh\ncd '" + dir.path() + "' && kill -SEGV $$\n");
  Status err = verifyBinary(path);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().message, "signal: segmentation fault");
  EXPECT_TRUE(noChildLeft());
}

TEST_F(TrialRunTest, SegmentationFaultWithCoreDump) {
  if (!coreDumpsLandInWorkingDirectory())
    GTEST_SKIP() << "core dumps go to a helper program or a fixed directory "
                    "here, so whether one is written is not known in advance";
  setCoreLimit(RLIM_INFINITY);
  const std::string path =
      script("segv", "#!/bin/sh\ncd '" + dir.path() + "' && kill -SEGV $$\n");
  Status err = verifyBinary(path);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().message, "signal: segmentation fault (core dumped)");
  EXPECT_TRUE(noChildLeft());
}

TEST_F(TrialRunTest, CandidateGetsPathVersionArgumentNullInputAndNoOtherFds) {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  const std::string candidate = dir / "init-b";
  makeLink(std::string(self, static_cast<size_t>(n)), candidate);
  const std::string report = dir / "report";

  // The tool's own input is a regular file here, so a child that simply
  // inherited it would not read as the null device.
  const std::string input = dir / "input";
  putFile(input, "not for the candidate\n");
  const int inputFd = open(input.c_str(), O_RDONLY | O_CLOEXEC);
  const int savedIn = fcntl(0, F_DUPFD_CLOEXEC, 3);
  ASSERT_GE(inputFd, 0);
  ASSERT_EQ(dup2(inputFd, 0), 0);

  ASSERT_EQ(setenv(probeReportVar, report.c_str(), 1), 0);
  // A descriptor the tool inherited without close-on-exec must not reach
  // the candidate either.
  const int inherited = dup(inputFd);
  ASSERT_GE(inherited, 3);
  Status err = verifyBinary(candidate);
  close(inherited);
  unsetenv(probeReportVar);
  if (savedIn >= 0) {
    dup2(savedIn, 0);
    close(savedIn);
  } else {
    close(0);
  }
  close(inputFd);

  EXPECT_TRUE(err.ok()) << err.error().message;
  EXPECT_EQ(fileContent(report), "arg " + candidate +
                                     "\n"
                                     "arg -version\n"
                                     "stdin null\n"
                                     "fd 0\n"
                                     "fd 1\n"
                                     "fd 2\n");
  EXPECT_TRUE(noChildLeft());
}

TEST_F(TrialRunTest, CandidateWritesToTheToolsOwnOutputInOrder) {
  const std::string path = script(
      "talks", "#!/bin/sh\necho 'candidate v2'\necho 'candidate warning' >&2\n");
  const std::string outPath = dir / "stdout";
  const std::string errPath = dir / "stderr";

  fflush(stdout);
  fflush(stderr);
  const int savedOut = fcntl(1, F_DUPFD_CLOEXEC, 3);
  const int savedErr = fcntl(2, F_DUPFD_CLOEXEC, 3);
  ASSERT_GE(savedOut, 0);
  ASSERT_GE(savedErr, 0);
  const int outFile =
      open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int errFile =
      open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // Nothing may assert between here and the restore: its message would end
  // up in the captured files.
  dup2(outFile, 1);
  dup2(errFile, 2);
  printOut("2. Verifying new binary (-test)... ");
  Status err = verifyBinary(path);
  printOut("\xe2\x9c\x93\n");
  dup2(savedOut, 1);
  dup2(savedErr, 2);
  close(savedOut);
  close(savedErr);
  close(outFile);
  close(errFile);

  EXPECT_TRUE(err.ok()) << err.error().message;
  EXPECT_EQ(fileContent(outPath),
            "2. Verifying new binary (-test)... candidate v2\n\xe2\x9c\x93\n");
  EXPECT_EQ(fileContent(errPath), "candidate warning\n");
}

TEST(SignalNameTest, ConventionalDescriptions) {
  struct Case {
    int sig;
    std::string name;
  };
  const std::vector<Case> cases = {
      {SIGKILL, "killed"},
      {SIGSEGV, "segmentation fault"},
      {SIGABRT, "aborted"},
      {SIGTERM, "terminated"},
      {SIGBUS, "bus error"},
      {SIGILL, "illegal instruction"},
      {SIGPIPE, "broken pipe"},
      {SIGIO, "I/O possible"},
      {SIGXCPU, "CPU time limit exceeded"},
      {SIGHUP, "hangup"},
      {SIGINT, "interrupt"},
      {SIGFPE, "floating point exception"},
  };
  for (const Case& c : cases) EXPECT_EQ(signalName(c.sig), c.name) << c.sig;
}

}  // namespace
