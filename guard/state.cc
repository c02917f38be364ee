// SPDX-License-Identifier: GPL-2.0-or-later
// The state file, line by line:
//
//   slotflip-guard state 1
//   confirmed SLOT INODE SIZE MTIME CTIME SHA256      (at most one per slot)
//   trial SLOT INODE SIZE MTIME CTIME BOOTS           (at most one per slot)
//   fallback pending|done WHEN FROM FROMSHA TO TOSHA ATTEMPTS   (at most one)
//
// in that order, each line ended by a line feed, a digest that could not be
// taken written as "-".
#include "guard/state.h"

#include <vector>

#include "base/sys.h"
#include "base/text.h"
#include "fileops/durable_write.h"
#include "guard/layout.h"
#include "guard/record_lines.h"
#include "guard/unusable_names.h"

namespace {

// Turns a GuardState into text and back, and moves that text to and from disk. formatState and
// parseState are a strict pair: the parser holds to the line order the formatter writes, and one
// bad line refuses the whole content. readState tells a missing file (success without a value)
// from a bad one (an error), and writeState clears the names in its way before it replaces the
// file. Formatter and parser both reach the per-slot entries through the accessors, which index
// the two arrays by slot.
constexpr std::string_view header = "slotflip-guard state 1";
// Far above what the format can hold, far below what would matter at boot.
constexpr size_t sizeLimit = 64 << 10;

// The length must be exactly 64, and capitals A to F are refused.
bool isDigest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// "-" stands for a digest that could not be taken.
std::optional<std::string> parseOptionalDigest(std::string_view text) {
  // Success with an empty string is an unknown digest; nullopt is kept for malformed text.
  if (text == "-") return std::string();
  if (isDigest(text)) return std::string(text);
  return std::nullopt;
}

// The reverse of parseOptionalDigest: an empty digest is written as "-", because parseState
// refuses an empty field in its place.
std::string digestField(const std::string& digest) {
  return digest.empty() ? "-" : digest;
}


}  // namespace

std::optional<ConfirmedBuild>& GuardState::confirmedIn(Slot slot) {
  return confirmed[slot.index()];
}

const std::optional<ConfirmedBuild>& GuardState::confirmedIn(Slot slot) const {
  return confirmed[slot.index()];
}

std::optional<Trial>& GuardState::trialIn(Slot slot) { return trials[slot.index()]; }

const std::optional<Trial>& GuardState::trialIn(Slot slot) const {
  return trials[slot.index()];
}

bool GuardState::isConfirmed(Slot slot, const BuildId& build) const {
  const auto& entry = confirmedIn(slot);
  return entry && entry->build == build;
}

// The conditional applies to both tests together, so no record and a record about another build
// both give 0: with 2 boots recorded for one build, asking about another yields 0.
int64_t GuardState::bootsStarted(Slot slot, const BuildId& build) const {
  const auto& trial = trialIn(slot);
  return trial && trial->build == build ? trial->bootsStarted : 0;
}

std::string formatState(const GuardState& state) {
  std::string out(header);
  out += '\n';
  for (Slot slot : {Slot::a, Slot::b}) {
    // The digest goes out as it stands, with no "-" form, and parseState takes this line back only
    // if it is 64 lower-case hex digits.
    if (const auto& c = state.confirmedIn(slot))
      out += "confirmed " + slot.letter() + " " + formatBuildId(c->build) +
             " " + c->sha256 + "\n";
  }
  for (Slot slot : {Slot::a, Slot::b}) {
    if (const auto& t = state.trialIn(slot))
      out += "trial " + slot.letter() + " " + formatBuildId(t->build) + " " +
             std::to_string(t->bootsStarted) + "\n";
  }
  if (const auto& f = state.lastFallback)
    out += std::string("fallback ") + (f->done ? "done" : "pending") + " " +
           std::to_string(f->when) + " " + f->from.letter() + " " +
           digestField(f->fromSha256) + " " + f->to.letter() + " " +
           digestField(f->toSha256) + " " + std::to_string(f->attempts) + "\n";
  return out;
}

Result<GuardState> parseState(std::string_view content) {
  GuardState state;
  auto lines = recordLines(content, header, "a slotflip-guard state");
  if (!lines.ok()) return lines.error();
  // Lines must come in the order formatState writes them: each kind in its
  // stage, and within one a slot's line before b's.
  int stage = 0;
  for (const auto& [number, line] : lines.value()) {
    const std::vector<std::string_view> w = splitAtSpaces(line);
    if (w[0] == "confirmed" && w.size() == 7 && stage <= 1) {
      auto slot = Slot::fromLetter(w[1]);
      auto build = parseBuildId(w[2], w[3], w[4], w[5]);
      if (!slot || !build || !isDigest(w[6]))
        return lineError(number, "malformed confirmed build");
      if (state.confirmedIn(*slot) || (stage == 1 && *slot == Slot::a))
        return lineError(number, "slot " + slot->letter() + " out of order");
      state.confirmedIn(*slot) = ConfirmedBuild{*build, std::string(w[6])};
      stage = 1;
    } else if (w[0] == "trial" && w.size() == 7 && stage <= 2) {
      auto slot = Slot::fromLetter(w[1]);
      auto build = parseBuildId(w[2], w[3], w[4], w[5]);
      auto boots = parseCount(w[6]);
      if (!slot || !build || !boots) return lineError(number, "malformed trial");
      if (state.trialIn(*slot) || (stage == 2 && *slot == Slot::a))
        return lineError(number, "slot " + slot->letter() + " out of order");
      state.trialIn(*slot) = Trial{*build, *boots};
      stage = 2;
    } else if (w[0] == "fallback" && w.size() == 8 && stage <= 2) {
      auto from = Slot::fromLetter(w[3]);
      auto to = Slot::fromLetter(w[5]);
      auto when = parseCount(w[2]);
      auto fromSha = parseOptionalDigest(w[4]);
      auto toSha = parseOptionalDigest(w[6]);
      auto attempts = parseCount(w[7]);
      if ((w[1] != "done" && w[1] != "pending") || !from || !to || *from == *to ||
          !when || !fromSha || !toSha || !attempts)
        return lineError(number, "malformed fallback");
      state.lastFallback =
          Fallback{w[1] == "done", *when, *from, *fromSha, *to, *toSha, *attempts};
      stage = 3;
    } else {
      return lineError(number, "unexpected line");
    }
  }
  return state;
}

Result<std::optional<GuardState>> readState() {
  const std::string path(guardStatePath);
  // Read through a link, as every reader does; a write puts a regular file
  // in its place (writeState).
  auto content = readSmallRegularFile(path, sizeLimit);
  if (!content.ok()) {
    const Error& e = content.error();
    if (e.code == ENOENT) {
      if (!lstatPath(path).ok()) return std::optional<GuardState>();
      return errorf("guard state " + path + ": a symbolic link to nothing");
    }
    // What is no state at all, or too long to be one, is replaced like a
    // state that cannot be parsed; only a failing read keeps its error.
    if (e.code == EINVAL || e.code == EFBIG)
      return errorf("guard state: " + e.message);
    return wrap("guard state", e);
  }
  auto state = parseState(content.value());
  if (!state.ok()) return wrap("guard state " + path, state.error());
  return std::optional<GuardState>(state.value());
}

Status writeState(const GuardState& state,
                  const std::function<void(const std::string&)>& report) {
  if (Status cleared = moveAsideUnusableNames(report); !cleared.ok()) return cleared;
  return writeFileDurably(std::string(guardStatePath),
                          std::string(guardStateTmpPath), formatState(state));
}
