// SPDX-License-Identifier: GPL-2.0-or-later
#include "guard/history.h"

#include <chrono>

#include "base/sys.h"
#include "fileops/durable_write.h"
#include "guard/build_id.h"
#include "guard/layout.h"
#include "guard/record_lines.h"
#include "guard/unusable_names.h"

namespace {

// Keeps boot events as lines of text and turns new events into entries among them. recordHistory
// loads the file through readHistory and parseHistory, lets applyHistory add or amend entries, and
// writes the result back through formatHistory. parsePairs and formatHistoryEntry are two halves
// of one format, so a change to one needs the matching change in the other. Entries stand oldest
// first, and the search for an open trial, the merging of rescues and the trimming depend on that
// order.
constexpr std::string_view header = "slotflip-guard history 1";
// Room for every entry with long reasons; far below what would matter.
constexpr size_t sizeLimit = 128 << 10;

// Days since 1970-01-01 of a date in the proleptic Gregorian calendar.
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Counts years from March, so that a leap day is the last day of its year. 1970-01-01 becomes
  // year 1969, era 4, yoe 369, doy 306, doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down and keep yoe
  // within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The release date, "YYYY-MM-DD" from the build, as seconds since 1970.
int64_t releaseTime() {
  constexpr std::string_view date = SLOTFLIP_RELEASE_DATE;
  auto number = [&](size_t at, size_t length) {
    return parseDigits(date.substr(at, length)).value_or(0);
  };
  return daysFromCivil(number(0, 4), number(5, 2), number(8, 2)) * 86400;
}

bool isNameChar(char c) { return (c >= 'a' && c <= 'z') || c == '_'; }

// The NAME='VALUE' pairs of LINE, exactly as formatHistoryEntry writes
// them; none when it is not that.
std::optional<ScriptValues> parsePairs(std::string_view line) {
  ScriptValues pairs;
  while (!line.empty()) {
    size_t n = 0;
    while (n < line.size() && isNameChar(line[n])) ++n;
    // At the end of the line substr gives fewer than two characters, which fails the comparison,
    // so a bare name is refused too.
    if (n == 0 || line.substr(n, 2) != "='") return std::nullopt;
    std::string name(line.substr(0, n)), value;
    line.remove_prefix(n + 2);
    for (;;) {
      // A quote either closes the value or begins the four characters '\'' that stand for one
      // quote inside it. For it'\''s' the loop takes "it", adds a quote, takes "s" and then stops
      // at the closing quote.
      const size_t quote = line.find('\'');
      if (quote == std::string_view::npos) return std::nullopt;
      value += line.substr(0, quote);
      line.remove_prefix(quote);
      if (line.starts_with("'\\''")) {
        value += '\'';
        line.remove_prefix(4);
        continue;
      }
      line.remove_prefix(1);
      break;
    }
    // What formatHistoryEntry writes has no control character.
    for (char c : value)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
    pairs.emplace_back(std::move(name), std::move(value));
    if (line.empty()) break;
    // Exactly one space separates pairs, and a space with nothing after it is refused, so only one
    // spelling of a line is accepted.
    if (line[0] != ' ' || line.size() == 1) return std::nullopt;
    line.remove_prefix(1);
  }
  return pairs;
}

// Replaces byte for byte, so the length stays. The unsigned cast keeps bytes from 0x80 up, as in
// UTF-8 text, from counting as control characters.
std::string printable(std::string_view value) {
  std::string out(value);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return out;
}


// Compares only the details the event brings, so the "starts" count that applyHistory added to the
// entry does not stand in the way.
bool sameRescue(const HistoryEntry& entry, const HistoryEvent& event) {
  if (entry.event != "rescue") return false;
  for (const auto& [name, value] : event.details)
    if (entry.get(name) != value) return false;
  return true;
}

}  // namespace

std::string HistoryEntry::get(std::string_view name) const {
  for (const auto& [n, value] : details)
    if (n == name) return value;
  return "";
}

// An existing name keeps its place among the details; a new one goes to the end.
void HistoryEntry::set(const std::string& name, std::string value) {
  for (auto& [n, v] : details)
    if (n == name) {
      v = std::move(value);
      return;
    }
  details.emplace_back(name, std::move(value));
}

// Gives 0 for an empty history, which makes the first recorded boot number 1.
int64_t History::lastBoot() const {
  int64_t last = 0;
  for (const HistoryEntry& entry : entries) last = std::max(last, entry.boot);
  return last;
}

// The first second of the release day, in UTC, already counts as set.
bool clockIsSet(int64_t now) { return now >= releaseTime(); }

void applyHistory(History& history, const std::vector<HistoryEvent>& events, int64_t boot,
                  int64_t now) {
  auto& entries = history.entries;
  for (const HistoryEvent& event : events) {
    if (event.event == "ended") {
      // The last trial entry of that slot and attempt, if it is still open.
      std::string ended;
      for (const auto& [name, value] : event.details)
        if (name == "ended") ended = value;
      // Searches from the newest entry and compares each detail but "ended" itself. It stops at
      // the first match even when that one has its ending, so an older trial with the same slot
      // and attempt is never touched.
      for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        bool matches = it->event == "trial" || it->event == "candidate";
        for (const auto& [name, value] : event.details)
          if (name != "ended") matches = matches && it->get(name) == value;
        if (!matches) continue;
        if (it->get("ended").empty()) it->set("ended", ended);
        break;
      }
      continue;
    }
    if (event.event == "rescue" && !entries.empty() && sameRescue(entries.back(), event)) {
      HistoryEntry& last = entries.back();
      // A count that does not parse is taken as 1, so this start makes it 2. The entry keeps the
      // boot of its first start, while time and clock follow the latest.
      const int64_t starts = parseCount(last.get("starts")).value_or(1);
      last.set("starts", std::to_string(starts + 1));
      last.time = now;
      last.clockSet = clockIsSet(now);
      continue;
    }
    HistoryEntry entry{boot, now, clockIsSet(now), event.event, event.details};
    // The entry itself stands for the first start; later ones are added to this number.
    if (event.event == "rescue") entry.set("starts", "1");
    entries.push_back(std::move(entry));
  }
  if (entries.size() > historyLimit)
    entries.erase(entries.begin(), entries.end() - static_cast<std::ptrdiff_t>(historyLimit));
}

std::string formatHistoryEntry(const HistoryEntry& entry) {
  // parseHistory demands these four first and in this order; the details follow.
  ScriptValues values = {{"boot", std::to_string(entry.boot)},
                         {"time", std::to_string(entry.time)},
                         {"clock", entry.clockSet ? "set" : "unset"},
                         {"event", entry.event}};
  for (const auto& [name, value] : entry.details) values.emplace_back(name, printable(value));
  std::string line;
  for (const auto& [name, value] : values) {
    line += (line.empty() ? "" : " ") + name + "='";
    for (char c : value) line += c == '\'' ? std::string("'\\''") : std::string(1, c);
    line += '\'';
  }
  return line;
}

std::string formatHistory(const History& history) {
  std::string out(header);
  out += '\n';
  for (const HistoryEntry& entry : history.entries) out += formatHistoryEntry(entry) + "\n";
  return out;
}

// A single bad line fails the whole history; no partial result is returned.
Result<History> parseHistory(std::string_view content) {
  auto lines = recordLines(content, header, "a slotflip-guard history");
  if (!lines.ok()) return lines.error();
  History history;
  for (const auto& [number, line] : lines.value()) {
    auto pairs = parsePairs(line);
    // The size is tested first, so that the four indexed reads stay within the vector.
    if (!pairs || pairs->size() < 4 || (*pairs)[0].first != "boot" || (*pairs)[1].first != "time" ||
        (*pairs)[2].first != "clock" || (*pairs)[3].first != "event")
      return lineError(number, "not an entry");
    auto boot = parseCount((*pairs)[0].second);
    auto time = parseCount((*pairs)[1].second);
    const std::string& clock = (*pairs)[2].second;
    if (!boot || !time || (clock != "set" && clock != "unset") || (*pairs)[3].second.empty())
      return lineError(number, "malformed entry");
    history.entries.push_back(HistoryEntry{*boot, *time, clock == "set", (*pairs)[3].second,
                                           ScriptValues(pairs->begin() + 4, pairs->end())});
  }
  // 64 entries are read and 65 are an error; applyHistory never leaves more than the limit.
  if (history.entries.size() > historyLimit)
    return errorf("more than " + std::to_string(historyLimit) + " entries");
  return history;
}

Result<History> readHistory() {
  const std::string path(guardHistoryPath);
  auto content = readSmallRegularFile(path, sizeLimit);
  if (!content.ok()) {
    // A symbolic link to nothing also gives ENOENT when read, but lstat finds the link itself, so
    // that case stays an error and only a truly absent name means an empty history.
    if (content.error().code == ENOENT && !lstatPath(path).ok()) return History{};
    return wrap("guard history", content.error());
  }
  auto history = parseHistory(content.value());
  if (!history.ok()) return wrap("guard history " + path, history.error());
  return history.value();
}

Status recordHistory(const std::vector<HistoryEvent>& events, bool atBoot,
                     const std::function<void(const std::string&)>& report) {
  if (events.empty()) return success();
  // Comes before the read, and a failure here returns with the history not yet rewritten.
  if (Status cleared = moveAsideUnusableNames(report, historyFile); !cleared.ok()) return cleared;
  auto read = readHistory();
  History history = read.ok() ? read.value() : History{};
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // After boot 4 a new boot's events get 5 and a command's get 4. Each call with atBoot set takes
  // a new number, so the events of one boot belong in one call.
  applyHistory(history, events, history.lastBoot() + (atBoot ? 1 : 0), now);
  return writeFileDurably(std::string(guardHistoryPath), std::string(guardHistoryTmpPath),
                          formatHistory(history));
}
