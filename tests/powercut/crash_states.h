// SPDX-License-Identifier: GPL-2.0-or-later
// The recorded log of a run and the crash states drawn from it. A crash
// state holds every write issued before some flush, plus, for a cut before
// the next flush, any subset of the writes in flight since then.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace powercut {

struct LogEntry {
  char kind = 0;  // 'W' write, 'Z' zeroed range, 'F' flush, 'O'/'E' console, 'X' exit
  uint64_t offset = 0, length = 0;
  std::string text;  // console bytes
};

struct RecordedLog {
  std::vector<LogEntry> entries;
  std::vector<size_t> flushes;  // indices of the flushes, in order
};

// Parses the disk server's dump; empty entries on a malformed dump.
RecordedLog parseLog(const std::string& dump);

// The index of the console write that completes LINE (with its line end)
// on standard output, searching from entry FROM; -1 when it never does.
long findLine(const RecordedLog& log, const std::string& line, size_t from);

// The number of flushes before entry AT: a state holding that many holds
// everything the disk had made durable when AT was logged.
size_t flushesBefore(const RecordedLog& log, long at);

struct CrashState {
  std::string label;     // "flush 12", "flush 12 + 3/7 (prefix)", "start", "end"
  size_t flushes = 0;    // the flushes whose writes it holds in full
  bool end = false;      // every write of the log
  std::vector<size_t> writes;  // log indices of the writes it holds, ascending
};

// The writes between two flushes are a flush interval.
struct Plan {
  bool everyPrefix = false;     // every prefix of each interval's writes
  size_t everySubsetUpTo = 0;   // every subset of intervals with at most this many writes
  int subsetsPerSegment = 0;    // seeded subsets of each interval's writes
  int subsetsPerLog = 0;        // seeded subsets of intervals drawn over the whole log
};

// The most writes in one flush interval of LOG.
size_t longestInterval(const RecordedLog& log);

// The start, every flush point, the in-flight states the plan asks for and
// the end; SEED makes the subsets reproducible.
std::vector<CrashState> crashStates(const RecordedLog& log, const Plan& plan,
                                    uint64_t seed);

// "0-41,44,47-52" for the disk server.
std::string ranges(const std::vector<size_t>& indices);

}  // namespace powercut
