// SPDX-License-Identifier: GPL-2.0-or-later
// Reading the recorded log and choosing the crash states to check.
#include "powercut/crash_states.h"

#include <algorithm>
#include <random>
#include <set>
#include <sstream>

namespace powercut {
namespace {

// Turns the disk server's text dump back into a log and derives from it the disk contents a power
// cut could leave. parseLog builds the entries and the flush index that flushesBefore and
// crashStates rely on. crashStates splits the writes into intervals at the flushes, then emits the
// flush points, the partial intervals the plan asks for and the complete log. States carry log
// indices rather than data, and ranges packs such indices into text.
std::string unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

bool isWrite(const LogEntry& e) { return e.kind == 'W' || e.kind == 'Z'; }

}  // namespace

RecordedLog parseLog(const std::string& dump) {
  RecordedLog log;
  std::istringstream in(dump);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) return {};
    LogEntry e;
    e.kind = line[0];
    std::istringstream fields(line.substr(1));
    if (isWrite(e)) {
      if (!(fields >> e.offset >> e.length)) return {};
    } else if (e.kind == 'O' || e.kind == 'E') {
      std::string hex;
      fields >> hex;
      e.text = unhex(hex);
    } else if (e.kind == 'F') {
      // Taken before the push below, so the stored number is this flush's own index in entries.
      log.flushes.push_back(log.entries.size());
    } else if (e.kind != 'X') {
      return {};
    }
    log.entries.push_back(std::move(e));
  }
  return log;
}

// Returns the entry index of the write, not a text position. Text before FROM is ignored, so the
// first console byte at or after it counts as a line start.
long findLine(const RecordedLog& log, const std::string& line, size_t from) {
  // Standard output as it stood after each console write; the line counts
  // at the write that brings its line end, a line start before it.
  std::string out;
  const std::string wanted = line + "\n";
  for (size_t i = from; i < log.entries.size(); ++i) {
    if (log.entries[i].kind != 'O') continue;
    const size_t before = out.size();
    out += log.entries[i].text;
    // A new match must end inside the text just added, yet may begin in older text. With 10 bytes
    // before and a 6-byte wanted, the search starts at 5, where a match would end on the first new
    // byte.
    size_t searchFrom = before >= wanted.size() ? before - wanted.size() + 1 : 0;
    for (size_t at = out.find(wanted, searchFrom); at != std::string::npos;
         at = out.find(wanted, at + 1)) {
      if (at == 0 || out[at - 1] == '\n') return static_cast<long>(i);
    }
  }
  return -1;
}

// The comparison is strict: with flushes at 3 and 7, an AT of 7 gives 1. A -1 from findLine gives
// 0.
size_t flushesBefore(const RecordedLog& log, long at) {
  size_t n = 0;
  while (n < log.flushes.size() && static_cast<long>(log.flushes[n]) < at) ++n;
  return n;
}

std::vector<CrashState> crashStates(const RecordedLog& log, const Plan& plan,
                                    uint64_t seed) {
  // segments[k]: the writes after flush k (flush 0 being the start) and
  // before flush k + 1 (or the end of the log).
  std::vector<std::vector<size_t>> segments(log.flushes.size() + 1);
  size_t k = 0;
  for (size_t i = 0; i < log.entries.size(); ++i) {
    if (log.entries[i].kind == 'F') ++k;
    if (isWrite(log.entries[i])) segments[k].push_back(i);
  }
  // For entries W W F W F the segments are {0,1}, {3} and {}, and before becomes {}, {0,1} and
  // {0,1,3}.
  std::vector<std::vector<size_t>> before(segments.size());  // writes before flush k
  for (size_t s = 1; s < segments.size(); ++s) {
    before[s] = before[s - 1];
    before[s].insert(before[s].end(), segments[s - 1].begin(), segments[s - 1].end());
  }

  std::vector<CrashState> states;
  states.push_back({"start", 0, false, {}});
  for (size_t f = 1; f <= log.flushes.size(); ++f)
    states.push_back({"flush " + std::to_string(f), f, false, before[f]});

  // CHOSEN holds positions within segment s, not log indices. They must ascend, so that the
  // finished list of writes ascends too.
  auto inFlight = [&](size_t s, const std::vector<size_t>& chosen, const std::string& how) {
    CrashState state{"flush " + std::to_string(s) + " + " + std::to_string(chosen.size()) +
                         "/" + std::to_string(segments[s].size()) + " in flight" + how,
                     s, false, before[s]};
    for (size_t i : chosen) state.writes.push_back(segments[s][i]);
    states.push_back(std::move(state));
  };
  if (plan.everyPrefix) {
    for (size_t s = 0; s < segments.size(); ++s) {
      // Lengths 0 and full are left out because the flush states and the end already cover them;
      // four writes give three prefixes.
      for (size_t j = 1; j < segments[s].size(); ++j) {
        std::vector<size_t> chosen;
        for (size_t i = 0; i < j; ++i) chosen.push_back(i);
        inFlight(s, chosen, " (prefix)");
      }
    }
  }

  std::set<std::pair<size_t, std::vector<size_t>>> seen;
  for (size_t s = 0; s < segments.size(); ++s) {
    const size_t m = segments[s].size();
    // The cap of 16 holds whatever the plan says, since the count doubles with each write: 16
    // writes already make 65534 proper subsets.
    if (m < 2 || m > plan.everySubsetUpTo || m > 16) continue;
    // The bounds drop the empty and the full mask. For three writes bits runs from 1 to 6, and
    // masks 1 and 3 are the prefixes.
    for (uint32_t bits = 1; bits + 1 < (uint32_t{1} << m); ++bits) {
      std::vector<size_t> chosen;
      for (size_t i = 0; i < m; ++i)
        if (bits & (uint32_t{1} << i)) chosen.push_back(i);
      // Positions ascend without repeats, so the last one equals the count less one only for 0, 1,
      // 2 and so on; {0,2} fails, as 3 is not 2.
      bool prefix = chosen.back() + 1 == chosen.size();
      if (prefix && plan.everyPrefix) continue;
      seen.insert({s, chosen});
      inFlight(s, chosen, prefix ? " (prefix)" : "");
    }
  }

  // Bits come straight from the engine, whose sequence the C++ standard fixes; the standard
  // distributions may differ between libraries.
  std::mt19937_64 rng(seed);
  // A subset other than none, all, or (when prefixes are covered) a prefix.
  auto drawSubset = [&](size_t s) -> bool {
    const size_t m = segments[s].size();
    if (m < 2) return false;
    // Small intervals can run out of unseen subsets, so the attempts are bounded and a plan may
    // get fewer states than it asks for.
    for (int attempt = 0; attempt < 64; ++attempt) {
      std::vector<size_t> chosen;
      for (size_t i = 0; i < m; ++i)
        if (rng() & 1) chosen.push_back(i);
      if (chosen.empty() || chosen.size() == m) continue;
      bool prefix = chosen.back() + 1 == chosen.size();
      if (prefix && plan.everyPrefix) continue;
      if (!seen.insert({s, chosen}).second) continue;
      inFlight(s, chosen, prefix ? " (prefix)" : "");
      return true;
    }
    return false;
  };
  for (size_t s = 0; s < segments.size(); ++s)
    for (int n = 0; n < plan.subsetsPerSegment; ++n) drawSubset(s);
  std::vector<size_t> open;
  for (size_t s = 0; s < segments.size(); ++s)
    if (segments[s].size() >= 2) open.push_back(s);
  // The emptiness test also keeps the modulo from dividing by zero.
  for (int n = 0; n < plan.subsetsPerLog && !open.empty(); ++n)
    drawSubset(open[rng() % open.size()]);

  CrashState end{"end", log.flushes.size(), true, before.back()};
  end.writes.insert(end.writes.end(), segments.back().begin(), segments.back().end());
  states.push_back(std::move(end));
  return states;
}

// Writes after the last flush count as an interval too.
size_t longestInterval(const RecordedLog& log) {
  size_t longest = 0, current = 0;
  for (const LogEntry& e : log.entries) {
    if (e.kind == 'F') current = 0;
    if (isWrite(e)) longest = std::max(longest, ++current);
  }
  return longest;
}

// Indices must ascend for runs to be found: 0,1,2,5 becomes "0-2,5", and an empty list gives empty
// text.
std::string ranges(const std::vector<size_t>& indices) {
  std::string text;
  for (size_t i = 0; i < indices.size();) {
    size_t j = i;
    while (j + 1 < indices.size() && indices[j + 1] == indices[j] + 1) ++j;
    if (!text.empty()) text += ',';
    text += std::to_string(indices[i]);
    if (j > i) text += "-" + std::to_string(indices[j]);
    i = j + 1;
  }
  return text;
}

}  // namespace powercut
