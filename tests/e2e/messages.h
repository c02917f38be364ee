// SPDX-License-Identifier: GPL-2.0-or-later
// Texts the tool prints in several dialogues, spelled out once for the
// tests that compare its output byte for byte.
#pragma once

#include <string>
#include <string_view>

namespace e2e {

// The first 16 hex digits of the SHA-256 of no bytes.
inline constexpr std::string_view kEmptyDigestPrefix = "e3b0c44298fc1c14";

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

// Resolution's complaint when neither the link nor the record can be read.
inline std::string bothInvalid(std::string_view linkReason,
                               std::string_view recordProblem) {
  return "symlink and slot file both invalid: symlink=readlink "
         "/usr/orvanta/boot/init: " +
         std::string(linkReason) + ", slot=" + std::string(recordProblem);
}

inline const std::string kRecordMissing =
    "open /usr/orvanta/boot/init.slot: no such file or directory";

// The status dialogue's first lines, up to and including the empty line.
inline std::string statusHead(std::string_view activeLine,
                              std::string_view linkText) {
  return "=== A/B Slot Status ===\n" + std::string(activeLine) +
         "\nSymlink:     /usr/orvanta/boot/init → " +
         std::string(linkText) + "\n\n";
}

}  // namespace e2e
