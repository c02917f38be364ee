// SPDX-License-Identifier: GPL-2.0-or-later
// Runs the tool under strace, limited to the tool's own process (a trial
// child is not followed): records every system call it makes, or kills it
// or fails one call at a chosen invocation. Strings and descriptor paths are
// recorded in hex, so they decode to the exact bytes.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "support/process.h"

namespace support {

struct SyscallRecord {
  std::string name;
  std::string args;                  // as strace prints them
  std::vector<std::string> strings;  // the quoted arguments, decoded, in order
  std::vector<int> fds;              // the descriptor arguments, in order
  std::vector<std::string> fdPaths;  // what each of them names
  std::string result;                // what follows "= "
};

struct TracedRun {
  RunResult result;
  std::vector<SyscallRecord> calls;
};

// Why strace cannot stand between the tests and the tool on this machine
// (not installed, or the tool is built for another processor and would run
// under an emulator), or the empty text.
std::string tracingUnavailable();

// The default run options, with a sanitizer build's leak check switched
// off: it cannot run under ptrace and would fail every traced run.
RunOptions tracedRunOptions();

TracedRun traceTool(const std::vector<std::string>& args,
                    const RunOptions& options = tracedRunOptions());

// Delivers SIGKILL to the tool as it enters the K-th call named NAME
// (counting from 1), before that call does anything.
RunResult runKilledAt(const std::string& name, int k,
                      const std::vector<std::string>& args,
                      const RunOptions& options = tracedRunOptions());

// Makes the K-th call named NAME fail with ERRNO_NAME ("EIO", ...) without
// being made.
RunResult runWithFailedCall(const std::string& name, int k,
                            const std::string& errnoName,
                            const std::vector<std::string>& args,
                            const RunOptions& options = tracedRunOptions());
// The same for the K-th call named NAME and every later one.
RunResult runWithFailedCallsFrom(const std::string& name, int k,
                                 const std::string& errnoName,
                                 const std::vector<std::string>& args,
                                 const RunOptions& options = tracedRunOptions());

// The index of the first call the tool's own code makes: the write of its
// first output line. Everything before it is the dynamic loader and the C
// and C++ runtimes starting up.
size_t firstOwnCall(const std::vector<SyscallRecord>& calls);

// Which invocation of its name CALLS[INDEX] is, counting from 1, as strace's
// "when=" counts them.
int invocationOf(const std::vector<SyscallRecord>& calls, size_t index);

std::map<std::string, int> callCounts(const std::vector<SyscallRecord>& calls);

// What CALLS[0, END) wrote to descriptor FD, in order.
std::string writtenTo(const std::vector<SyscallRecord>& calls, int fd,
                      size_t end);

}  // namespace support
