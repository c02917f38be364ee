// SPDX-License-Identifier: GPL-2.0-or-later
// The boot directory's fixed layout, the slot letters, the slot record that
// repeats the active letter beside the live link, and the rule that decides
// which slot is active.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

// A slot letter, "a" or "b", carried as text and spliced unchanged into
// paths, link texts, messages and the slot record.
using Slot = std::string;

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

// "b" for "a"; "a" for anything else.
Slot oppositeSlot(std::string_view slot);
std::string slotPath(std::string_view slot);
// The slot a link text names by its last path element ("init-a" or
// "init-b", exactly), or none.
std::optional<Slot> slotFromLinkTarget(std::string_view linkText);

// The slot record.
Status writeSlotFile(std::string_view slot);
Result<Slot> readSlotFile();
// The record's rule on its own: CONTENT trimmed of white space must be
// exactly "a" or "b".
Result<Slot> parseSlotRecord(std::string_view content);
// Rewrites the record from the live link.
Status syncSlotFile();
// Rewrites the record unless it already holds SLOT; failures are dropped.
void syncSlotFileIfNeeded(std::string_view slot);

// The live link decides; the record is the fallback when the link cannot be
// read at all. A stale record is brought in step with a valid link.
Result<Slot> resolveActiveSlot();
