// SPDX-License-Identifier: GPL-2.0-or-later
// The boot directory's fixed layout, the slot letters, the slot record that
// repeats the active letter beside the live link, and the rule that decides
// which slot is active.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

// A slot: a or b, and nothing else. Text from outside (a link text, the
// slot record) becomes a Slot only through the parsers below, so the rest of
// the tool never meets a letter it would have to check again.
class Slot {
 public:
  static const Slot a;
  static const Slot b;

  // "a" or "b" exactly; none for any other text.
  static std::optional<Slot> fromLetter(std::string_view text);

  // The letter as it is spliced into paths, link texts, messages and the
  // slot record.
  std::string letter() const { return std::string(1, letter_); }
  // 0 for a, 1 for b: where the slot's entry is in a pair kept per slot.
  size_t index() const { return letter_ == 'a' ? 0 : 1; }

  bool operator==(const Slot&) const = default;

 private:
  constexpr explicit Slot(char letter) : letter_(letter) {}
  char letter_;
};

inline constexpr Slot Slot::a{'a'};
inline constexpr Slot Slot::b{'b'};

inline constexpr std::string_view bootDir = "/usr/orvanta/boot";
inline constexpr std::string_view initLinkPath = "/usr/orvanta/boot/init";
inline constexpr std::string_view slotPathPrefix = "/usr/orvanta/boot/init-";
inline constexpr std::string_view slotFilePath = "/usr/orvanta/boot/init.slot";
inline constexpr std::string_view slotFileTmpPath =
    "/usr/orvanta/boot/init.slot.tmp";
inline constexpr std::string_view linkTmpPath =
    "/usr/orvanta/boot/.init-link-tmp";
inline constexpr std::string_view copyTempPattern = ".init-tmp-*";
// What the tool writes as a link text: "init-" and the slot letter.
inline constexpr std::string_view linkTextPrefix = "init-";

Slot oppositeSlot(Slot slot);
std::string slotPath(Slot slot);
// The text the tool gives a link to SLOT: "init-a" or "init-b".
std::string slotLinkText(Slot slot);
// The slot a link text names by its last path element ("init-a" or
// "init-b", exactly), or none.
std::optional<Slot> slotFromLinkTarget(std::string_view linkText);

// The live link as it reads: its own text (not the resolved path) and the
// slot that text names, if any. A failure is readlink's, unchanged.
struct LiveLink {
  std::string text;
  std::optional<Slot> slot;
};
Result<LiveLink> readLiveLink();

// The slot record.
Status writeSlotFile(Slot slot);
Result<Slot> readSlotFile();
// The record's rule on its own: CONTENT trimmed of white space must be
// exactly "a" or "b".
Result<Slot> parseSlotRecord(std::string_view content);
// Rewrites the record from the live link.
Status syncSlotFile();
// Rewrites the record unless it already holds SLOT; failures are dropped.
void syncSlotFileIfNeeded(Slot slot);

// The live link decides; the record is the fallback when the link cannot be
// read at all. A stale record is brought in step with a valid link.
Result<Slot> resolveActiveSlot();
