// SPDX-License-Identifier: GPL-2.0-or-later
// The one place where the tool calls the operating system: every system call
// it makes goes through a function here, so this file lists them all. Each
// wrapper repeats a call interrupted by a signal, opens every descriptor
// close-on-exec, and reports a failure in the operating-system wording users
// see inside the tool's messages: "op path: reason", or "op old new: reason"
// for two paths, the reason being the system's error text in lower case. The
// error keeps the system's error number as well. Files live in sys.cc,
// processes and signals in sys_process.cc.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <ctime>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

// ---------------------------------------------------------------- errors

// The system's text for an errno value, e.g. "no such file or directory".
std::string errnoText(int err);

// "CONTEXT: reason", "OP PATH: reason" and "OP OLD NEW: reason"; the error
// keeps ERR.
Error osError(std::string_view context, int err);
Error pathError(std::string_view op, std::string_view path, int err);
Error linkError(std::string_view op, std::string_view oldPath,
                std::string_view newPath, int err);

// ---------------------------------------------------------------- files

// File content is streamed in blocks of this size, kept on the stack: large
// enough that the system calls cost little beside the work on the bytes,
// small enough to stay in the CPU's caches (see doc/performance.md).
inline constexpr size_t ioBlockSize = size_t{128} << 10;

// Owns one open descriptor and closes it on every path out of its scope.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor();

  int get() const { return fd_; }
  int release();
  // Closes now and returns close(2)'s result (EINTR is not retried, as the
  // descriptor is gone either way).
  int close();

 private:
  int fd_ = -1;
};

// open(2) with O_CLOEXEC added; "open PATH: reason".
Result<FileDescriptor> openPath(const std::string& path, int flags,
                                mode_t mode = 0);

// One read(2) of at most LEN bytes; 0 at the end. PATH names the file in
// the error, "read PATH: reason".
Result<size_t> readSome(int fd, void* buf, size_t len, std::string_view path);
// Writes all of DATA, however many write(2) calls it takes;
// "write PATH: reason".
Status writeAll(int fd, std::string_view data, std::string_view path);
// One copy_file_range(2) of at most LEN bytes from IN to OUT at their
// current offsets; 0 at the end of IN. A failure names the file written,
// "write OUT_PATH: copy_file_range: reason".
Result<size_t> copyFileRange(int in, int out, size_t len,
                             std::string_view outPath);
// fsync(2); "sync PATH: reason".
Status syncFile(int fd, std::string_view path);
// A hint that FD is read once from start to end; nothing depends on it.
void adviseSequential(int fd);

Result<struct stat> statPath(const std::string& path);   // follows links
Result<struct stat> lstatPath(const std::string& path);  // does not
// fstat(2) of an open file, reported as "stat PATH: reason".
Result<struct stat> statOpenFile(int fd, std::string_view path);
Result<std::string> readLink(const std::string& path);

// The whole content of a file; "open PATH" or "read PATH" on failure.
Result<std::string> readWholeFile(const std::string& path);
// The same, for a file that should be small: one longer than LIMIT bytes
// fails as "read PATH: file too large" (EFBIG). It is opened without waiting
// for a writer, so that a FIFO at PATH cannot hold the caller up.
Result<std::string> readWholeFile(const std::string& path, size_t limit);
// The same, from FD's current offset, for a file the caller has opened and
// looked at already; PATH names it in the errors.
Result<std::string> readWholeFile(int fd, std::string_view path, size_t limit);
// A small file that may be anything a link leads to: opened without
// waiting for a writer, then accepted only when it is a regular file ("PATH
// is not a regular file: a FIFO", EINVAL), and read up to LIMIT bytes, as
// readWholeFile(path, limit) does.
Result<std::string> readSmallRegularFile(const std::string& path, size_t limit);
// "a directory", "a FIFO", "a symbolic link", ... for an lstat's mode.
std::string fileKindOf(mode_t mode);
// Creates or truncates PATH with MODE (less the umask) and writes DATA.
Status writeWholeFile(const std::string& path, std::string_view data,
                      mode_t mode);

// mkdir(2) with MODE (less the umask); an existing directory is no
// failure. "mkdir PATH: reason".
Status makeDirectory(const std::string& path, mode_t mode);
// chmod(2); "chmod PATH: reason".
Status changeMode(const std::string& path, mode_t mode);
// rename(2), except that a directory at NEWPATH is refused with "file exists"
// before any rename is attempted.
Status renamePath(const std::string& oldPath, const std::string& newPath);
// Removes PATH as a file, or else as an empty directory.
Status removePath(const std::string& path);
// Removes PATH as a file only; "remove PATH: reason".
Status unlinkPath(const std::string& path);
// "symlink TEXT PATH: reason" on failure.
Status createSymlink(const std::string& text, const std::string& path);
// The entry names of a directory, without "." and "..".
Result<std::vector<std::string>> listDirectory(const std::string& path);
// Forces a directory's entries to disk, best effort: a rename the tool
// reports as done must survive a power cut.
void syncDirectory(const std::string& path);
// The same, for a caller that must know it happened; "sync PATH: reason".
Status flushDirectory(const std::string& path);

// WHEN in the local time zone: the one TZ names, else /etc/localtime, else
// UTC (the C library reads the zone file).
std::optional<struct tm> localTime(time_t when);

// A seed for names that only need to be unlikely to collide: the kernel's
// random bytes, or the clock and process number where those are missing.
uint64_t randomSeed();

// ---------------------------------------------------------------- processes

// Blocks SIGCHLD, with its default disposition, for the life of the object,
// so that a child's end can be awaited with a time limit; restores the
// caller's mask and disposition afterwards.
class ChildSignalBlock {
 public:
  ChildSignalBlock();
  ~ChildSignalBlock();
  ChildSignalBlock(const ChildSignalBlock&) = delete;
  ChildSignalBlock& operator=(const ChildSignalBlock&) = delete;

  // The signal mask the caller had, for a child to start with.
  const sigset_t& callerMask() const { return oldMask_; }

 private:
  struct sigaction oldAction_ {};
  sigset_t oldMask_{};
};

// Starts the program at PATH (used as it is, never searched for) with the
// argument list ARGV, the caller's environment, INPUT as its standard input,
// the caller's standard output and error, no other descriptor, and the
// signal mask MASK. Returns once the program has replaced the child, or
// fails as "fork/exec PATH: reason" with no child left behind.
Result<pid_t> startProcess(const std::string& path,
                           const std::vector<std::string>& argv, int input,
                           const sigset_t& mask);
// The wait status of PID if it has ended, none while it runs;
// "wait: reason".
Result<std::optional<int>> pollChild(pid_t pid);
// Waits for PID to end and returns its wait status; "wait: reason".
Result<int> waitChild(pid_t pid);
void killChild(pid_t pid);  // SIGKILL
// Sleeps until a blocked SIGCHLD arrives or LIMIT has passed.
void awaitChildSignal(std::chrono::nanoseconds limit);

// A copy of this process that goes on where the call returns: the child
// sees 0, the parent the child's process ID; "fork: reason".
Result<pid_t> forkProcess();
// Leaves the caller's session and process group, so that a signal meant for
// the console's foreground does not reach it.
void startSession();
bool isProcessOne();
// _exit(2): ends a forked process without running the parent's clean-ups.
[[noreturn]] void exitProcess(int status);
// Replaces this process with the program at PATH (never searched for).
// Returns only on failure, as "exec PATH: reason".
Error replaceProcess(const std::string& path,
                     const std::vector<std::string>& argv,
                     const std::vector<std::string>& env);
// Sleeps for DURATION, however many signals arrive.
void sleepFor(std::chrono::nanoseconds duration);

// ---------------------------------------------------------------- process trees
// For programs that must not outlive their time limit, nor leave anything
// behind: each is started in a process group of its own, and the caller,
// as a child subreaper, inherits whatever leaves that group. In
// sys_group.cc.

// A pipe, both ends close-on-exec; "pipe: reason".
struct Pipe {
  FileDescriptor read, write;
};
Result<Pipe> makePipe();

struct GroupStart {
  std::string path;  // used as it is, never searched for
  std::vector<std::string> argv;
  std::vector<std::string> env;  // the whole environment
  int output = -1;               // its standard output and error
  // A cgroup.procs file the program joins before it starts; none when empty.
  std::string cgroupProcs;
};
// Starts the program as the leader of a new process group, with /dev/null
// as standard input, the working directory /, no signal blocked and no
// other descriptor. Returns once it runs, or fails as "fork/exec PATH:
// reason" with no child left behind.
Result<pid_t> startInOwnGroup(const GroupStart& start);
// Whether FD has something to read (or its writers are gone) within LIMIT;
// "poll: reason".
Result<bool> awaitReadable(int fd, std::chrono::nanoseconds limit);
// SIGKILL to every process of the group.
void killGroup(pid_t group);
// SIGKILL to one process.
void killProcess(pid_t pid);
// Makes the caller the one its orphaned descendants are given to;
// "prctl PR_SET_CHILD_SUBREAPER: reason".
Status becomeChildSubreaper();
// One child of the caller that has ended, with its wait status, reaped;
// none while every child runs; ECHILD when the caller has none.
Result<std::optional<std::pair<pid_t, int>>> reapAnyChild();
// The process IDs of the processes /proc shows whose parent is PARENT.
Result<std::vector<pid_t>> childrenOf(pid_t parent);
pid_t ownProcessId();
// When process PID started, in clock ticks since boot (field 22 of
// /proc/PID/stat); "read /proc/PID/stat: reason".
Result<int64_t> processStartTicks(pid_t pid);
// The clock ticks of a second, as processStartTicks counts them.
int64_t clockTicksPerSecond();
// An exclusive flock(2) of FD, without waiting; false when another holds
// it. "lock PATH: reason" on other failures.
Result<bool> tryLockFile(int fd, std::string_view path);

// ---------------------------------------------------------------- faults
// What process 1 does when its own code fails, from a signal handler or a
// terminate handler: these allocate nothing and make only calls that are
// safe in a signal handler (open, write, close, execve, sigprocmask,
// pause).

// Runs HANDLER on an alternate stack of STACK_SIZE bytes at STACK (so that
// it runs even when the fault is a stack overflow) for each of SIGNALS.
void catchFaultSignals(const std::vector<int>& signals, void (*handler)(int),
                       void* stack, size_t stackSize);
// Writes the LENGTH bytes at TEXT in one write to the file at PATH, or to
// standard error when it cannot be opened.
void writeRecordSafely(const char* path, const char* text, size_t length) noexcept;
// Unblocks every signal, so that what is started next begins with none
// blocked, as the kernel starts process 1.
void unblockSignalsSafely() noexcept;
// execve(2); returns only when it fails.
void execSafely(const char* path, char* const argv[], char* const envp[]) noexcept;
// Waits for ever.
[[noreturn]] void waitForeverSafely() noexcept;

// ---------------------------------------------------------------- machine
// Only slotflip-guard, which runs as process 1 at boot, calls these.

// Time since the machine booted, suspended time included.
std::chrono::nanoseconds sinceBoot();
// The mount flags of the file system holding PATH (MS_RDONLY and the like,
// as statvfs reports them); "statfs PATH: reason".
Result<unsigned long> mountFlags(const std::string& path);
// Remounts the file system mounted at MOUNTPOINT with FLAGS (MS_REMOUNT is
// added); "remount MOUNTPOINT: reason".
Status remount(const std::string& mountPoint, unsigned long flags);
// mount(2) of a pseudo file system; "mount TARGET: reason".
Status mountPseudo(const std::string& type, const std::string& target);
Status unmountPath(const std::string& target);  // "umount TARGET: reason"
// Opens the watchdog device at PATH, which starts it, sets its timeout and
// closes it without the magic character, so that it keeps running until
// someone feeds or stops it. Returns the timeout the device took.
Result<int> armWatchdog(const std::string& path, int timeoutSeconds);
// Opens the watchdog device and closes it with the magic character, which
// stops it.
Status disarmWatchdog(const std::string& path);
// Random bits for a choice no state decides, to be had at once at boot:
// the kernel's, where it gives them without waiting (GRND_INSECURE where
// the kernel knows it), else the nanoseconds of the monotonic clock.
uint64_t tossCoin();
// Writes everything to disk and restarts the machine at once; returns only
// if the kernel refuses, as "reboot: reason".
Error rebootMachine();
