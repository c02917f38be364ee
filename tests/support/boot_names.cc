// SPDX-License-Identifier: GPL-2.0-or-later
#include "support/boot_names.h"

#include <cctype>
#include <cstdint>

namespace support {
namespace {

// Judges names and texts purely as strings, without looking at the disk. isKnownBootName joins the
// fixed names with the three pattern checks, so a name accepted by one of those becomes an allowed
// leftover too. The prefix here is shared by the staging check and the number hiding, but the
// first takes digits of any length or value while the second also checks their range.
constexpr std::string_view kCopyPrefix = ".init-tmp-";

}  // namespace

bool isCopyStagingName(std::string_view name) {
  // The size must exceed the prefix, or the bare prefix would pass, having no character that is
  // not a digit.
  return name.size() > kCopyPrefix.size() && name.starts_with(kCopyPrefix) &&
         name.find_first_not_of("0123456789", kCopyPrefix.size()) ==
             std::string_view::npos;
}

bool isLinkStagingName(std::string_view name) {
  return name == ".init-link-tmp";
}

// The files the guard replaces whole; each has a staging name, ".tmp"
// added, and either may be moved aside as ".unusable.N".
constexpr std::string_view kGuardFiles[] = {"guard.state", "guard.history", "guard.spent",
                                             "guard.checks"};

bool isGuardFileName(std::string_view name) {
  for (std::string_view file : kGuardFiles) {
    if (!name.starts_with(file)) continue;
    std::string_view rest = name.substr(file.size());
    // For "guard.state.tmp.unusable.12" this leaves ".unusable.12", and the number is then "12".
    // The size check below guarantees a first digit to look at.
    if (rest.starts_with(".tmp")) rest.remove_prefix(4);
    if (rest.empty()) return true;
    constexpr std::string_view aside = ".unusable.";
    if (!rest.starts_with(aside) || rest.size() == aside.size()) continue;
    const std::string_view number = rest.substr(aside.size());
    if (number[0] != '0' && number.find_first_not_of("0123456789") == std::string_view::npos)
      return true;
  }
  return false;
}

bool isKnownBootName(std::string_view name) {
  static constexpr std::string_view kNames[] = {"init", "init-a", "init-b", "init.slot",
                                                "init.slot.tmp"};
  for (std::string_view known : kNames)
    if (name == known) return true;
  return isCopyStagingName(name) || isLinkStagingName(name) || isGuardFileName(name);
}

std::string hideStagingNumbers(std::string_view text) {
  std::string result;
  size_t pos = 0;
  for (;;) {
    size_t found = text.find(kCopyPrefix, pos);
    if (found == std::string_view::npos) break;
    size_t start = found + kCopyPrefix.size();
    size_t end = start;
    while (end < text.size() &&
           std::isdigit(static_cast<unsigned char>(text[end]))) {
      ++end;
    }
    std::string_view digits = text.substr(start, end - start);
    // The order matters: std::stoull throws on empty text and on values too large for it, and the
    // length checks rule out both first. 4294967296 has ten digits and gets as far as the
    // comparison, which refuses it.
    bool valid = !digits.empty() && digits.size() <= 10 &&
                 (digits.size() == 1 || digits[0] != '0') &&
                 std::stoull(std::string(digits)) <= UINT32_MAX;
    result.append(text.substr(pos, start - pos));
    result.append(valid ? "N" : std::string(digits));
    // Continuing behind the digits, hidden or kept, means each round moves forward and the loop
    // ends.
    pos = end;
  }
  result.append(text.substr(pos));
  return result;
}

RunResult withStagingNumbersHidden(RunResult result) {
  result.out = hideStagingNumbers(result.out);
  result.err = hideStagingNumbers(result.err);
  return result;
}

}  // namespace support
