// SPDX-License-Identifier: GPL-2.0-or-later
// Runs a program the way a user's shell would, with its output captured
// byte for byte: stdin from /dev/null, stdout and stderr on pipes (or one
// shared pipe, to see how the two streams interleave, or files of the
// caller's), a chosen environment, working directory and, optionally, an
// unprivileged identity. The program dies with the process that runs it,
// and whatever it leaves running in its process group dies when it ends.
#pragma once

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace support {

// The uid and gid an unprivileged run takes ("nobody" on Debian).
inline constexpr unsigned kNobody = 65534;

// The environment a run gets unless a test replaces it: a fixed zone so that
// file times print the same everywhere.
std::vector<std::string> defaultEnvironment();

struct RunOptions {
  // argv[0] as the program sees it; the program's path when unset.
  std::optional<std::string> argv0;
  // Sends stdout and stderr down one pipe; the result's `out` holds both in
  // the order they were written and `err` stays empty.
  bool mergeOutput = false;
  // Drops to kNobody (uid, gid, no supplementary groups) before exec.
  bool unprivileged = false;
  // The complete environment, as NAME=VALUE entries.
  std::vector<std::string> env = defaultEnvironment();
  std::string cwd = "/";
  // Appends standard output and error to these existing files (both, or
  // neither) instead of capturing them; the result's streams stay empty.
  std::string outFile, errFile;
  // A run still going at this point is killed (its whole process group) and
  // reported as timed out.
  std::chrono::milliseconds timeout = std::chrono::seconds(120);
};

struct RunResult {
  int exitCode = -1;    // -1 when the program did not exit normally
  std::string out;
  std::string err;
  // Empty for a normal exit; otherwise why there is no exit code:
  // "signal N", "timed out", or the reason the program could not start.
  std::string abnormal;

  bool operator==(const RunResult&) const = default;
};

// gtest prints results with their bytes escaped, so a failed comparison
// shows exactly which byte differs.
void PrintTo(const RunResult& result, std::ostream* os);

// Runs PATH with ARGS (the arguments after argv[0]).
RunResult runProgram(const std::string& path,
                     const std::vector<std::string>& args,
                     const RunOptions& options = {});

}  // namespace support
