// SPDX-License-Identifier: GPL-2.0-or-later
#include "support/boot_names.h"

#include <cctype>
#include <cstdint>

namespace support {
namespace {

constexpr std::string_view kCopyPrefix = ".init-tmp-";

}  // namespace

bool isCopyStagingName(std::string_view name) {
  return name.size() > kCopyPrefix.size() && name.starts_with(kCopyPrefix) &&
         name.find_first_not_of("0123456789", kCopyPrefix.size()) ==
             std::string_view::npos;
}

bool isLinkStagingName(std::string_view name) {
  return name == ".init-link-tmp";
}

bool isMovedAsideName(std::string_view name) {
  for (std::string_view prefix : {"guard.state.unusable.", "guard.state.tmp.unusable."}) {
    if (!name.starts_with(prefix) || name.size() == prefix.size()) continue;
    const std::string_view number = name.substr(prefix.size());
    return number[0] != '0' && number.find_first_not_of("0123456789") == std::string_view::npos;
  }
  return false;
}

bool isKnownBootName(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "init", "init-a", "init-b", "init.slot", "init.slot.tmp",
      "guard.state", "guard.state.tmp", "guard.checks", "guard.checks.tmp"};
  for (std::string_view known : kNames)
    if (name == known) return true;
  return isCopyStagingName(name) || isLinkStagingName(name) || isMovedAsideName(name);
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
    bool valid = !digits.empty() && digits.size() <= 10 &&
                 (digits.size() == 1 || digits[0] != '0') &&
                 std::stoull(std::string(digits)) <= UINT32_MAX;
    result.append(text.substr(pos, start - pos));
    result.append(valid ? "N" : std::string(digits));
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
