// SPDX-License-Identifier: GPL-2.0-or-later
#include "guard/candidate_record.h"

#include <vector>

#include "base/sys.h"
#include "base/text.h"
#include "fileops/durable_write.h"
#include "guard/layout.h"
#include "guard/unusable_names.h"

namespace {

// Turns a candidate record into six lines of text and back, and moves that text to and from the
// boot directory. Reading passes a size-limited file to the parser, which stops at the first thing
// out of place and returns no partial record. Writing clears the names first and then replaces the
// file durably. The writer's recordableText and the parser's isRecordable accept the same
// characters, so the two have to change together.
constexpr std::string_view header = "slotflip-guard candidate 1";
// 4096 bytes. The version and the reason are cut at 200 characters each and the rest is numbers
// and a digest, so a written record stays far below it.
constexpr size_t sizeLimit = 4 << 10;

bool isDigest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool isRecordable(std::string_view text) {
  if (text.empty()) return false;
  // Bytes above 0x7f are refused whether char is signed or not: they are either negative, and so
  // below 0x20, or above 0x7e.
  for (char c : text)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}

Error lineError(size_t number, std::string_view what) {
  return errorf("line " + std::to_string(number) + ": " + std::string(what));
}

// LINE after its first word WORD and one space; none when it does not start
// so.
std::optional<std::string_view> after(std::string_view line, std::string_view word) {
  // The length is tested before line[word.size()] is read, and something must follow the space:
  // "version " has 8 characters, not more than 7 + 1, and gives none, while "version x" gives "x".
  if (!line.starts_with(word) || line.size() <= word.size() + 1 || line[word.size()] != ' ')
    return std::nullopt;
  return line.substr(word.size() + 1);
}

}  // namespace

std::string_view candidateFateName(CandidateFate fate) {
  switch (fate) {
    case CandidateFate::pending: return "pending";
    case CandidateFate::promoted: return "promoted";
    case CandidateFate::dropped: return "dropped";
  }
  return "";
}

std::string recordableText(std::string_view text, size_t limit) {
  std::string out;
  bool replaced = false;
  for (char c : text) {
    if (c >= 0x20 && c <= 0x7e) {
      out += c;
      replaced = false;
    } else if (!replaced) {
      out += '?';
      replaced = true;
    }
    // Each turn adds at most one character, so the text cannot pass a LIMIT of 1 or more.
    if (out.size() >= limit) break;
  }
  return out.empty() ? "-" : out;
}

std::string formatCandidateRecord(const CandidateRecord& r) {
  std::string out(header);
  // The digest is written as it stands, unlike the version and the reason; anything but 64
  // lower-case hex digits would make a record the parser refuses.
  out += "\nbuild " + formatBuildId(r.build) + " " + r.sha256 + "\n";
  out += "version " + recordableText(r.version) + "\n";
  out += "staged " + std::to_string(r.staged) + "\n";
  out += "attempts " + std::to_string(r.attempts) + "\n";
  // The time and reason are written only for the fates that have them, so a pending record holding
  // either would not read back equal.
  switch (r.fate) {
    case CandidateFate::pending: out += "pending\n"; break;
    case CandidateFate::promoted: out += "promoted " + std::to_string(r.when) + "\n"; break;
    case CandidateFate::dropped:
      out += "dropped " + std::to_string(r.when) + " " + recordableText(r.reason) + "\n";
      break;
  }
  return out;
}

Result<CandidateRecord> parseCandidateRecord(std::string_view content) {
  if (content.empty()) return errorf("empty");
  if (content.back() != '\n') return errorf("the last line has no line end");
  std::vector<std::string_view> lines;
  // The text is known to end in a line feed, so find succeeds on every turn and end + 1 stays
  // within the content.
  while (!content.empty()) {
    const size_t end = content.find('\n');
    lines.push_back(content.substr(0, end));
    content.remove_prefix(end + 1);
  }
  // Tested before the line count, so that another kind of file is named as such and not as one
  // with lines missing.
  if (lines[0] != header) return lineError(1, "not a slotflip-guard candidate record");
  if (lines.size() != 6) return errorf("6 lines expected, " + std::to_string(lines.size()) + " found");
  CandidateRecord r;
  const std::vector<std::string_view> build = splitAtSpaces(lines[1]);
  std::optional<BuildId> id;
  // With any other number of words id stays none, and the next line then returns without reading
  // build[5].
  if (build.size() == 6 && build[0] == "build") id = parseBuildId(build[1], build[2], build[3], build[4]);
  if (!id || !isDigest(build[5])) return lineError(2, "malformed build");
  r.build = *id;
  r.sha256 = std::string(build[5]);
  const auto version = after(lines[2], "version");
  if (!version || !isRecordable(*version)) return lineError(3, "malformed version");
  r.version = std::string(*version);
  const auto staged = after(lines[3], "staged");
  const auto stagedAt = staged ? parseCount(*staged) : std::nullopt;
  if (!stagedAt) return lineError(4, "malformed staging time");
  r.staged = *stagedAt;
  const auto attempts = after(lines[4], "attempts");
  const auto count = attempts ? parseCount(*attempts) : std::nullopt;
  if (!count) return lineError(5, "malformed attempts");
  r.attempts = *count;
  const std::string_view fate = lines[5];
  if (fate == "pending") return r;
  if (const auto promoted = after(fate, "promoted")) {
    const auto when = parseCount(*promoted);
    if (!when) return lineError(6, "malformed promotion");
    r.fate = CandidateFate::promoted;
    r.when = *when;
    return r;
  }
  if (const auto dropped = after(fate, "dropped")) {
    // The npos test has to come before substr(space + 1): npos + 1 wraps to 0, and "dropped
    // 1797360200" would then pass with its time as the reason.
    const size_t space = dropped->find(' ');
    const auto when = parseCount(dropped->substr(0, space));
    if (!when || space == std::string_view::npos || !isRecordable(dropped->substr(space + 1)))
      return lineError(6, "malformed drop");
    r.fate = CandidateFate::dropped;
    r.when = *when;
    r.reason = std::string(dropped->substr(space + 1));
    return r;
  }
  return lineError(6, "unknown fate");
}

Result<std::optional<CandidateRecord>> readCandidateRecord() {
  const std::string path(candidateRecordPath);
  auto content = readSmallRegularFile(path, sizeLimit);
  if (!content.ok()) {
    // ENOENT alone does not show that the name is free, as a symbolic link to a missing target can
    // give it too. None is returned only when lstat of the name itself fails as well.
    if (content.error().code == ENOENT && !lstatPath(path).ok())
      return std::optional<CandidateRecord>();
    return wrap("candidate record", content.error());
  }
  auto record = parseCandidateRecord(content.value());
  if (!record.ok()) return wrap("candidate record " + path, record.error());
  return std::optional<CandidateRecord>(record.value());
}

Status writeCandidateRecord(const CandidateRecord& record,
                            const std::function<void(const std::string&)>& report) {
  if (Status cleared = moveAsideUnusableNames(report, candidateFile); !cleared.ok()) return cleared;
  return writeFileDurably(std::string(candidateRecordPath), std::string(candidateRecordTmpPath),
                          formatCandidateRecord(record));
}
