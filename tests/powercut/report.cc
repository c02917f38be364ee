// SPDX-License-Identifier: GPL-2.0-or-later
#include "powercut/report.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>

namespace powercut {
namespace {

// Serves the report's text only: a kind without an entry here is still counted and printed, with
// an empty meaning.
const std::map<std::string, std::string> kKindMeanings = {
    {"not-bootable",
     "init, the slots or the record in no state the device boots from"},
    {"lost-success",
     "a reported success missing once the disk holds what it had flushed "
     "then"},
    {"status-fails", "-status fails or names another slot than the link"},
    {"rerun-fails",
     "running the action again ends with another status or last message"},
    {"rerun-unfinished",
     "running the action again does not reach its final state"},
    {"boot-loop",
     "booting on, the device starts an unconfirmed build more often than its "
     "attempts allow, or never settles on the confirmed build"},
    {"record-unreadable", "a record the boot guard keeps for people cannot be read"},
    {"does-not-mount", "the file system does not mount"},
    {"checker", "the file system's checker finds faults"},
    {"harness-fault", "the sweep itself could not go on"}};

// results[j] must belong to jobs[j], so both vectors need the same length and order. The tables
// follow the order of --fs.
void printTables(const Options& o, const std::vector<Job>& jobs,
                 const std::vector<JobResult>& results) {
  for (const std::string& fs : o.fsTypes) {
    std::printf("%s\n  %-28s %8s %13s %9s %8s\n", fs.c_str(), "action",
                "flushes", "crash states", "failures", "seconds");
    for (size_t j = 0; j < jobs.size(); ++j) {
      if (jobs[j].fs != fs) continue;
      const JobResult& r = results[j];
      // The suffix tells apart the two runs of one action that --mounted asks for: "update_good"
      // and "update_good +35s mounted".
      std::string name =
          jobs[j].actionName +
          (jobs[j].mountedSeconds
               ? " +" + std::to_string(jobs[j].mountedSeconds) + "s mounted"
               : "");
      std::printf("  %-28s %8zu %13zu %9zu %8.1f\n", name.c_str(), r.flushes,
                  r.states, r.failures, r.seconds);
    }
  }
}

// A control passes when the sweep finds each expected kind of fault and
// nothing kept it from looking.
bool controlPassed(const Options& o, const std::map<std::string, int>& kinds) {
  // A harness fault fails the control even when every expected kind turned up, and even when
  // harness-fault is itself among the expected kinds.
  bool ok = !kinds.contains("harness-fault");
  for (const std::string& kind : o.expected) ok = ok && kinds.contains(kind);
  std::cout << (ok ? "control passed: the sweep finds "
                   : "control FAILED: the sweep does not find ")
            << "every expected kind of fault (";
  for (size_t i = 0; i < o.expected.size(); ++i)
    std::cout << (i ? ", " : "") << o.expected[i];
  std::cout << ")\n";
  return ok;
}

}  // namespace

void printPlan(const Options& o, size_t jobs) {
  // The flush by std::endl at the end matters: the workers write straight to descriptor 1, so a
  // plan still sitting in a buffer would come out after their lines.
  std::cout << "power-cut sweep: seed " << o.seed << ", "
            << (o.plan.everyPrefix ? "every prefix, " : "")
            << (o.plan.everySubsetUpTo
                    ? "every subset of intervals of up to " +
                          std::to_string(o.plan.everySubsetUpTo) + " writes, "
                    : "")
            << o.plan.subsetsPerSegment << " subsets per flush interval, "
            << o.plan.subsetsPerLog << " per run, " << jobs
            << " recorded runs on " << o.jobs << " workers"
            << (o.preload.empty() ? ""
                                  : ", tool run with LD_PRELOAD=" + o.preload)
            << std::endl;
}

void printProgress(const Job& job, const JobResult& result) {
  char line[512];
  // Formatted into one buffer first, so that a single write can hand over the whole line; text
  // beyond 511 characters is cut.
  std::snprintf(line, sizeof line,
                "[ power cut ] %-26s %4zu flushes (%s) %5zu crash states %4zu "
                "failed %6.1f s\n",
                job.name().c_str(), result.flushes, result.note.c_str(),
                result.states, result.failures, result.seconds);
  // Goes around the stdio buffer that each worker process has for itself. A failed write is
  // ignored because it loses only the progress line: the sweep keeps the job's result before
  // calling this.
  ssize_t ignored = write(1, line, std::strlen(line));
  (void)ignored;
}

int printReport(const Options& o, const std::vector<Job>& jobs,
                const std::vector<JobResult>& results, double seconds,
                bool workersEnded) {
  size_t passed = 0, failed = 0;
  std::map<std::string, int> kinds;
  std::string reports;
  for (const JobResult& r : results) {
    // The minimum keeps the unsigned subtraction from wrapping when a result has more failures
    // than states. With 12 states and 3 failures 9 pass; with 0 states and 1 failure none do.
    passed += r.states - std::min(r.states, r.failures);
    failed += r.failures;
    // Sums each kind over all jobs. A crash state can count under several kinds, so these numbers
    // may add up to more than the failed total.
    for (const auto& [kind, n] : r.kinds) kinds[kind] += n;
    reports += r.report;
  }
  std::cout << "\n";
  printTables(o, jobs, results);
  if (!reports.empty())
    std::cout << "\nFailing crash states (listing and link texts):\n"
              << reports;
  if (!kinds.empty()) {
    std::cout << "\nFailures by kind (a crash state may show several):\n";
    for (const auto& [kind, n] : kinds)
      std::printf(
          "  %5d  %-17s %s\n", n, kind.c_str(),
          kKindMeanings.contains(kind) ? kKindMeanings.at(kind).c_str() : "");
  }
  std::printf("\nwall time %.1f s\n", seconds);
  std::printf("%zu passed, %zu failed\n", passed, failed);
  std::fflush(stdout);
  // Comes before both verdicts, since a worker that did not end cleanly makes the results
  // unreliable, however good they look.
  if (!workersEnded) return 1;
  // For a control, failures are what is wanted, so its verdict replaces the count of failed
  // states: with --expect lost-success, 40 failures that include that kind give 0, and no failures
  // at all give 1.
  if (!o.expected.empty()) return controlPassed(o, kinds) ? 0 : 1;
  return failed == 0 ? 0 : 1;
}

std::string describe(const support::BootSnapshot& snapshot,
                     const support::Builds& builds) {
  std::string text;
  for (const auto& [name, e] : snapshot) {
    text += "    " + name + ": " + e.kind;
    // A link shows its target in place of a mode; the size and content below are for entries of
    // kind "file" alone.
    if (e.kind == "link") {
      text += " -> " + e.data;
    } else {
      char mode[8];
      // Octal with at least four digits, so 0644 prints as " 0644". The buffer has room for the
      // space, six digits and the terminator.
      std::snprintf(mode, sizeof mode, " %04o", static_cast<unsigned>(e.mode));
      text += mode;
    }
    if (e.kind == "file") {
      text += ", " + std::to_string(e.data.size()) + " bytes";
      // A content that matches a known build is named by its label. Without a label, only files of
      // up to 8 bytes are quoted in full, and larger ones show just their size.
      if (std::string label = builds.labelOf(e.data); !label.empty()) {
        text += " (" + label + ")";
      } else if (e.data.size() <= 8) {
        text += " \"";
        // Has to be unsigned: a plain char may be negative, and byte 0xff would then print as
        // \xffffffff instead of \xff.
        for (unsigned char c : e.data) {
          char esc[8];
          // Printable ASCII stays as it is and other bytes become hex escapes, so a file holding
          // "7" and a newline shows as "7\x0a" and the entry stays on one line.
          std::snprintf(esc, sizeof esc, c >= 32 && c < 127 ? "%c" : "\\x%02x",
                        c);
          text += esc;
        }
        text += "\"";
      }
    }
    text += "\n";
  }
  // Makes an empty snapshot visible in the listing, where it would otherwise leave no line at all.
  if (snapshot.empty()) text = "    (empty)\n";
  return text;
}

}  // namespace powercut
