// SPDX-License-Identifier: GPL-2.0-or-later
// The record, line by line:
//
//   slotflip-guard checks 1
//   trial SLOT INODE SIZE MTIME CTIME FAILED       (at most one per slot,
//   ended SLOT ATTEMPT KIND VALUE NAME LINE         each followed by its ends)
//   failing SLOT INODE SIZE MTIME CTIME NAME...    (at most one per slot)
//   green SLOT INODE SIZE MTIME CTIME              (at most one per slot)
//   red WHEN FROM TO                               (at most one)
//
// in that order, slot a before slot b, each line ended by a line feed. NAME
// is "-" where there is none; LINE, the rest of the line, may be empty and
// holds single spaces only, as splitAtSpaces and a join give it back.
#include "guard/check_record.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "base/sys.h"
#include "base/text.h"
#include "fileops/durable_write.h"
#include "fileops/trial_run.h"
#include "guard/layout.h"
#include "guard/record_lines.h"

namespace {

// formatCheckRecord writes this line first and recordLines demands it, so a changed header makes
// every record already on disk unreadable.
constexpr std::string_view header = "slotflip-guard checks 1";
// Sixteen ends in each of two slots, with names of 255 bytes and lines of 200, come to about 16
// KiB. The names of failing checks have no such bound and take from the rest.
constexpr size_t sizeLimit = 64 << 10;

using Kind = TrialEnd::Kind;
// Read in both directions, by wordOf when writing and by kindOf when reading. The words are part
// of the file format. A new kind needs its entry here: without one, wordOf would write it as
// "exit" and it would read back as another cause.
constexpr std::pair<Kind, std::string_view> kindWords[] = {
    {Kind::exit, "exit"},         {Kind::signal, "signal"},
    {Kind::timeout, "timeout"},   {Kind::deadline, "deadline"},
    {Kind::unstarted, "unstarted"}, {Kind::unit, "unit"},
    {Kind::unconfirmed, "unconfirmed"},
};

std::string_view wordOf(Kind kind) {
  for (const auto& [k, word] : kindWords)
    if (k == kind) return word;
  return "exit";
}

std::optional<Kind> kindOf(std::string_view word) {
  for (const auto& [k, w] : kindWords)
    if (w == word) return k;
  return std::nullopt;
}


// Gives back the text that splitAtSpaces took apart. A doubled space leaves an empty word between,
// so "no", "", "carrier" joins to "no  carrier" again, and a single empty word gives the empty
// string.
std::string joined(const std::vector<std::string_view>& words, size_t from) {
  std::string out;
  for (size_t i = from; i < words.size(); ++i) {
    if (i > from) out += ' ';
    out += words[i];
  }
  return out;
}

// Reads four words without looking at the length: the caller must have checked that W holds at
// least AT + 4 of them. The parser's callers pass 2 after a test for six words or more.
std::optional<BuildId> buildAt(const std::vector<std::string_view>& w, size_t at) {
  return parseBuildId(w[at], w[at + 1], w[at + 2], w[at + 3]);
}

// Accepts only what printableLine would leave as it is. A tab or a 201st byte therefore refuses
// the line instead of being quietly repaired, and a stored line can go into messages unchanged.
bool isStoredLine(std::string_view line) {
  return line.size() <= maxFirstLine && printableLine(line, maxFirstLine) == line;
}

}  // namespace

// Keeps the ends in the state parseCheckRecord demands: attempts strictly rising and at most
// maxTrialEnds of them. It changes memory only; writeCheckRecord has to follow for the end to
// outlast a reboot.
void CheckRecord::recordEnd(Slot slot, const BuildId& build, const TrialEnd& end,
                            bool failedCheck) {
  auto& trials = trialsIn(slot);
  // The count of failed checks goes with the old build as well, so a new trial in the slot does
  // not inherit failures.
  if (!trials || trials->build != build) trials = SlotTrials{build, 0, {}};
  // Drops the same attempt and later ones, not just an equal one. With attempts 1 and 2 stored, a
  // new end for attempt 2 leaves 1 and the new 2; without this the file would hold 2 twice and be
  // refused when read.
  std::erase_if(trials->ends, [&](const TrialEnd& e) { return e.attempt >= end.attempt; });
  trials->ends.push_back(end);
  // One end was added, so at most one is over the bound, and the front one is the oldest.
  if (trials->ends.size() > maxTrialEnds) trials->ends.erase(trials->ends.begin());
  // Counted apart from the ends, because old ends are dropped: after 40 failing attempts this says
  // 40 while 16 ends are left.
  if (failedCheck) ++trials->failedChecks;
}

std::string describeEnd(const TrialEnd& end) {
  const std::string value = std::to_string(end.value);
  switch (end.kind) {
    case Kind::exit: return "exit status " + value;
    case Kind::signal: return "signal: " + signalName(static_cast<int>(end.value));
    case Kind::timeout: return "timed out after " + value + " s";
    case Kind::deadline: return "still running at the deadline, " + value + " s after the start";
    case Kind::unstarted: return "could not be started: " + end.line;
    // For a unit the line is systemd's result, such as "exit-code"; without one there is only the
    // bare fact to tell.
    case Kind::unit: return end.line.empty() ? "failed" : end.line;
    case Kind::unconfirmed: break;
  }
  return "not confirmed within " + value + " s of its start";
}

// An unconfirmed end has no name to put in front, so its description stands alone. Every kind but
// that and unit is a check's.
std::string describeCause(const TrialEnd& end) {
  switch (end.kind) {
    case Kind::unit: return "required unit " + end.check + " failed: " + describeEnd(end);
    case Kind::unconfirmed: return describeEnd(end);
    default: break;
  }
  return "required check " + end.check + " failed: " + describeEnd(end);
}

std::string whyTrialsEnded(const SlotTrials& trials, int64_t attempts) {
  const std::string boots =
      std::to_string(attempts) + (attempts == 1 ? " trial boot" : " trial boots");
  const std::string failed = std::to_string(trials.failedChecks) + " of " + boots +
                             " failed a required check";
  // The newest end explains the fallback only if it belongs to the last boot. With an end for
  // attempt 1 and ATTEMPTS 2, the second boot ended without a record, and the first one's cause
  // must not be given as the reason.
  const bool lastRecorded = !trials.ends.empty() && trials.ends.back().attempt == attempts;
  if (lastRecorded)
    return describeCause(trials.ends.back()) + "; " +
           (trials.failedChecks > 0 ? failed : boots + " ended without confirmation");
  if (trials.failedChecks > 0)
    return boots + " ended without confirmation; " + std::to_string(trials.failedChecks) +
           " of them failed a required check";
  // Reached when the last boot left no end and no check failed, even if an earlier boot was
  // recorded as unconfirmed.
  return "";
}

bool isRecordableName(std::string_view name) {
  if (name.empty() || name.size() > 255 || name == "-") return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-' || c == '.' || c == '@' || c == ':' || c == '\\';
    if (!ok) return false;
  }
  return true;
}

// Checks nothing itself: names must pass isRecordableName and lines must be printable and bounded,
// or parseCheckRecord refuses the whole file on the next read. The three loops give the order of
// stages the parser insists on.
std::string formatCheckRecord(const CheckRecord& record) {
  std::string out(header);
  out += '\n';
  for (Slot slot : {Slot::a, Slot::b}) {
    const auto& t = record.trialsIn(slot);
    if (!t) continue;
    out += "trial " + slot.letter() + " " + formatBuildId(t->build) + " " +
           std::to_string(t->failedChecks) + "\n";
    for (const TrialEnd& e : t->ends) {
      // The space before the line is written even when the line is empty. "ended b 2 unconfirmed
      // 300 - " thus splits into seven words, the last one empty, which is the fewest the parser
      // takes.
      out += "ended " + slot.letter() + " " + std::to_string(e.attempt) + " " +
             std::string(wordOf(e.kind)) + " " + std::to_string(e.value) + " " +
             (e.check.empty() ? "-" : e.check) + " " + e.line + "\n";
    }
  }
  for (Slot slot : {Slot::a, Slot::b}) {
    const auto& f = record.failing[slot.index()];
    if (!f) continue;
    out += "failing " + slot.letter() + " " + formatBuildId(f->build);
    for (const std::string& name : f->checks) out += " " + name;
    out += "\n";
  }
  for (Slot slot : {Slot::a, Slot::b}) {
    if (const auto& g = record.greenPending[slot.index()])
      out += "green " + slot.letter() + " " + formatBuildId(*g) + "\n";
  }
  if (const auto& r = record.redDone)
    out += "red " + std::to_string(r->when) + " " + r->from.letter() + " " + r->to.letter() + "\n";
  return out;
}

// The record is handed out only after the last line has passed; any error before that returns
// without the part already read.
Result<CheckRecord> parseCheckRecord(std::string_view content) {
  CheckRecord record;
  auto lines = recordLines(content, header, "a slotflip-guard check record");
  if (!lines.ok()) return lines.error();
  // Each kind of line in its stage, slot a's before slot b's; an "ended"
  // line belongs to the trial line just before it.
  int stage = 0;
  int lastIndex = -1;  // the slot of the stage's last line
  for (const auto& [number, line] : lines.value()) {
    const std::vector<std::string_view> w = splitAtSpaces(line);
    // Stays -1 when the second word names no slot. That is normal for a red line, whose second
    // word is a time; the other kinds refuse it.
    const int slotIndex = w.size() > 1 ? (w[1] == "a" ? 0 : w[1] == "b" ? 1 : -1) : -1;
    // A slot's line of a stage: the stage may not go back, and slot a's
    // comes before slot b's.
    auto inOrder = [&](int lineStage) {
      // After "trial b", a "trial a" or a second "trial b" is refused, but "failing a" is
      // accepted, since a later stage starts again with either slot.
      if (slotIndex < 0 || stage > lineStage) return false;
      if (stage == lineStage && lastIndex >= slotIndex) return false;
      stage = lineStage;
      lastIndex = slotIndex;
      return true;
    };
    if (w[0] == "trial" && w.size() == 7) {
      auto build = buildAt(w, 2);
      auto failed = parseCount(w[6]);
      // inOrder comes last because it moves the stage on: it must run only for a line whose other
      // words are good.
      if (!build || !failed || !inOrder(1)) return lineError(number, "malformed trial");
      record.trials[static_cast<size_t>(slotIndex)] = SlotTrials{*build, *failed, {}};
    } else if (w[0] == "ended" && w.size() >= 7) {
      auto attempt = parseCount(w[2]);
      auto kind = kindOf(w[3]);
      auto value = parseCount(w[4]);
      const std::string name = w[5] == "-" ? "" : std::string(w[5]);
      const std::string rest = joined(w, 6);
      // Slot a is only a stand-by so that the reference is valid; the condition below refuses a
      // negative index before anything is stored.
      auto& trials = record.trials[slotIndex < 0 ? 0 : static_cast<size_t>(slotIndex)];
      // The order matters: trials, attempt and kind are each tested before they are dereferenced.
      // A name must be missing exactly when the kind is unconfirmed, so "exit 1 -" and
      // "unconfirmed 300 x" are both refused.
      if (stage != 1 || slotIndex < 0 || slotIndex != lastIndex || !trials || !attempt ||
          *attempt == 0 ||
          !kind || !value || (w[5] != "-" && !isRecordableName(w[5])) ||
          name.empty() != (*kind == Kind::unconfirmed) || !isStoredLine(rest) ||
          (!trials->ends.empty() && trials->ends.back().attempt >= *attempt) ||
          trials->ends.size() == maxTrialEnds)
        return lineError(number, "malformed trial end");
      trials->ends.push_back(TrialEnd{*attempt, *kind, *value, name, rest});
    } else if (w[0] == "failing" && w.size() >= 7) {
      auto build = buildAt(w, 2);
      std::vector<std::string> names;
      // The seven words asked for above mean at least one name, which keeps the set from being
      // empty.
      for (size_t i = 6; i < w.size(); ++i) names.emplace_back(w[i]);
      bool valid = build.has_value();
      for (const std::string& n : names) valid = valid && isRecordableName(n);
      if (!valid || !inOrder(2)) return lineError(number, "malformed failing checks");
      record.failing[static_cast<size_t>(slotIndex)] = FailingChecks{*build, names};
    } else if (w[0] == "green" && w.size() == 6) {
      auto build = buildAt(w, 2);
      if (!build || !inOrder(3)) return lineError(number, "malformed green hooks");
      record.greenPending[static_cast<size_t>(slotIndex)] = *build;
    } else if (w[0] == "red" && w.size() == 4 && stage < 4) {
      auto when = parseCount(w[1]);
      auto from = Slot::fromLetter(w[2]);
      auto to = Slot::fromLetter(w[3]);
      if (!when || !from || !to || *from == *to) return lineError(number, "malformed red hooks");
      record.redDone = RedHooksDone{*when, *from, *to};
      // Nothing may follow: inOrder refuses every lower stage, an end needs stage 1 and a second
      // red line needs a stage below 4.
      stage = 4;
    } else {
      // A known word with the wrong number of words after it ends here too, such as an end without
      // the space for its line.
      return lineError(number, "unexpected line");
    }
  }
  return record;
}

Result<std::optional<CheckRecord>> readCheckRecord() {
  const std::string path(guardChecksPath);
  // Without O_NONBLOCK, opening a FIFO at this path would wait for a writer. The type is checked
  // afterwards on the open file, so the file examined is the one that is read.
  auto file = openPath(path, O_RDONLY | O_NONBLOCK);
  if (!file.ok()) {
    // A missing file is the ordinary first state and gives an empty optional; every other failure
    // is an error the caller can report.
    if (file.error().code == ENOENT) return std::optional<CheckRecord>();
    return wrap("check record", file.error());
  }
  auto st = statOpenFile(file.value().get(), path);
  if (!st.ok()) return wrap("check record", st.error());
  if (!S_ISREG(st.value().st_mode)) return errorf("check record " + path + ": not a regular file");
  auto content = readWholeFile(file.value().get(), path, sizeLimit);
  if (!content.ok()) return wrap("check record", content.error());
  auto record = parseCheckRecord(content.value());
  if (!record.ok()) return wrap("check record " + path, record.error());
  return std::optional<CheckRecord>(record.value());
}

// The whole record is replaced, so a caller that changes one slot must start from what
// readCheckRecord gave, or the rest is lost.
Status writeCheckRecord(const CheckRecord& record) {
  return writeFileDurably(std::string(guardChecksPath), std::string(guardChecksTmpPath),
                          formatCheckRecord(record));
}
