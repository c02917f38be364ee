// SPDX-License-Identifier: GPL-2.0-or-later
// The tool's dialogue texts, spelled out once for the tests that compare its
// output byte for byte: the parts every dialogue shares, then each action's
// own lines. A message that only one test case meets stays in that case.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace support {

inline std::string error(std::string_view message) {
  return "ERROR: " + std::string(message) + "\n";
}

inline std::string recordWarning(std::string_view message) {
  return "WARNING: failed to update slot file: " + std::string(message) + "\n";
}

inline const std::string kVersionLine =
    "slotflip " SLOTFLIP_EXPECTED_VERSION "\n";

inline std::string usageText(std::string_view program) {
  return "Usage: " + std::string(program) +
         " [option]\n"
         "\n"
         "Options:\n"
         "  -rollback\n"
         "    \tRevert to previous slot\n"
         "  -setup\n"
         "    \tConfigure A/B structure from current binary\n"
         "  -status\n"
         "    \tShow A/B slot status\n"
         "  -update string\n"
         "    \tUpdate init with new binary (path to new binary)\n"
         "  -version\n"
         "    \tPrint version and exit\n";
}

// --- Which slot is active. -------------------------------------------------

// Resolution's complaint when neither the link nor the record can be read.
inline std::string bothInvalid(std::string_view linkReason,
                               std::string_view recordProblem) {
  return "symlink and slot file both invalid: symlink=readlink "
         "/usr/orvanta/boot/init: " +
         std::string(linkReason) + ", slot=" + std::string(recordProblem);
}

inline const std::string kRecordMissing =
    "open /usr/orvanta/boot/init.slot: no such file or directory";

// QUOTED is the record's content as the tool quotes it.
inline std::string invalidRecord(std::string_view quoted) {
  return "invalid slot file content: " + std::string(quoted);
}

inline std::string unexpectedLink(std::string_view text) {
  return "symlink points to unexpected target: " + std::string(text);
}

// --- Status. ---------------------------------------------------------------

// A fixed modification time for slots, and how it shows in UTC.
inline constexpr std::time_t kMtime = 1709669229;
inline constexpr std::string_view kMtimeShown = "2024-03-05 20:07:09";

// The first 16 hex digits of the SHA-256 of no bytes.
inline constexpr std::string_view kEmptyDigestPrefix = "e3b0c44298fc1c14";

// The status dialogue's first lines, up to and including the empty line.
inline std::string statusHead(std::string_view activeLine,
                              std::string_view linkText) {
  return "=== A/B Slot Status ===\n" + std::string(activeLine) +
         "\nSymlink:     /usr/orvanta/boot/init → " +
         std::string(linkText) + "\n\n";
}

inline std::string activeLine(std::string_view slot) {
  return "Active slot: " + std::string(slot);
}

inline std::string unknownActiveLine(std::string_view problem) {
  return "Active slot: UNKNOWN (" + std::string(problem) + ")";
}

inline std::string slotLine(std::string_view slot, std::string_view size,
                            std::string_view time, std::string_view fingerprint,
                            bool active) {
  return "Slot " + std::string(slot) + ": " + std::string(size) + " KB  " +
         std::string(time) + "  sha256:" + std::string(fingerprint) +
         (active ? " ← ACTIVE" : "") + "\n";
}

// The line of an empty slot whose time is TIME.
inline std::string emptySlotLine(std::string_view slot, bool active,
                                 std::string_view time = kMtimeShown) {
  return slotLine(slot, "0.0", time, std::string(kEmptyDigestPrefix) + "...",
                  active);
}

inline std::string slotNotFound(std::string_view slot) {
  return "Slot " + std::string(slot) + ": not found\n";
}

// --- Setup. ----------------------------------------------------------------

inline const std::string kSetupHeading = "=== A/B Slot Setup ===\n";
inline const std::string kCreatingSlotA = "Creating slot A... ";
inline const std::string kCreatingSlotB = "Creating slot B... ";
inline const std::string kSlotsCreated =
    "Creating slot A... ✓\nCreating slot B... ✓\n";
inline const std::string kSetupDone = "✓ Setup complete — active slot: a\n";
inline const std::string kAlreadyArranged = "✓ A/B structure already exists\n";

inline std::string setupSource(std::string_view path) {
  return "Source: " + std::string(path) + "\n";
}

// --- Update. ---------------------------------------------------------------

inline std::string updateTitle(std::string_view build) {
  return "=== Init Update: " + std::string(build) + " ===\n";
}

// The title and the two slot lines, with ACTIVE the slot that is live.
inline std::string updateHeading(std::string_view build,
                                 std::string_view active = "a") {
  const std::string a(active);
  const std::string inactive = active == "a" ? "b" : "a";
  return updateTitle(build) + "Active slot:   " + a +
         " (/usr/orvanta/boot/init-" + a + ")\nInactive slot: " + inactive +
         " (/usr/orvanta/boot/init-" + inactive + ")\n";
}

inline std::string writingSlot(std::string_view slot) {
  return "1. Writing to slot " + std::string(slot) + "... ";
}
inline const std::string kVerifying = "2. Verifying new binary (-test)... ";
inline std::string activatingSlot(std::string_view slot) {
  return "3. Activating slot " + std::string(slot) + "... ";
}
inline std::string updated(std::string_view slot) {
  return "✓ Init updated — active slot: " + std::string(slot) + "\n";
}
inline const std::string kIdenticalBuild =
    "✓ Binary identical to active slot — nothing to do\n";

// After a failed trial, the tried slot gets the active one back.
inline std::string reverting(std::string_view slot) {
  return "   Reverting slot " + std::string(slot) + "...";
}

// The whole dialogue of BUILD installed and activated in the slot that is
// not ACTIVE, with CHILD_OUT what the build printed in its trial.
inline std::string updateDone(std::string_view build,
                              std::string_view childOut = "",
                              std::string_view active = "a") {
  const std::string target = active == "a" ? "b" : "a";
  return updateHeading(build, active) + writingSlot(target) + "✓\n" +
         kVerifying + std::string(childOut) + "✓\n" + activatingSlot(target) +
         "✓\n" + updated(target);
}

inline std::string verificationFailed(std::string_view reason) {
  return error("verification failed: " + std::string(reason));
}

// --- Rollback. -------------------------------------------------------------

inline const std::string kRollbackTitle = "=== Init Rollback ===\n";

inline std::string rollbackHeading(std::string_view from, std::string_view to) {
  return kRollbackTitle + "Active slot:    " + std::string(from) +
         "\nRollback to:    " + std::string(to) + "\n";
}

inline std::string rollbackDone(std::string_view to) {
  return "✓ Rollback complete — active slot: " + std::string(to) + "\n";
}

// The whole dialogue of a rollback from FROM to TO.
inline std::string rolledBack(std::string_view from, std::string_view to) {
  return rollbackHeading(from, to) + rollbackDone(to);
}

}  // namespace support
