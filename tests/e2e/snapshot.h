// SPDX-License-Identifier: GPL-2.0-or-later
// A directory's state written out as comparable lines, and the tool's
// staging names made comparable: setup and update cases compare the whole
// boot directory after a run (names, kinds, modes, link texts and contents)
// in one assertion, and the random number in a staging copy's name is hidden
// only once it is proven to be a decimal unsigned 32-bit value.
#pragma once

#include <sys/types.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/files.h"
#include "e2e/runner.h"

namespace e2e {

// Contents longer than this are shown by size and a checksum.
inline constexpr size_t kSpelledOutLimit = 200;

inline std::string octalMode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
  return text;
}

inline std::string describeContent(std::string_view content) {
  if (content.size() <= kSpelledOutLimit) {
    return ::testing::PrintToString(std::string(content));
  }
  uint64_t hash = 14695981039346656037ULL;  // FNV-1a
  for (unsigned char c : content) hash = (hash ^ c) * 1099511628211ULL;
  char text[17];
  std::snprintf(text, sizeof text, "%016llx",
                static_cast<unsigned long long>(hash));
  return std::to_string(content.size()) + " bytes #" + text;
}

// The line a snapshot holds for each kind of entry.
inline std::string fileLine(std::string_view name, mode_t mode,
                            std::string_view content) {
  return std::string(name) + " " + octalMode(mode) + " " +
         describeContent(content);
}
inline std::string linkLine(std::string_view name, std::string_view text) {
  return std::string(name) + " -> " + std::string(text);
}
inline std::string dirLine(std::string_view name, mode_t mode,
                           const std::vector<std::string>& entries) {
  std::string line = std::string(name) + "/ " + octalMode(mode) + " [";
  for (size_t i = 0; i < entries.size(); ++i) {
    line += (i ? " " : "") + entries[i];
  }
  return line + "]";
}

// One line per entry of DIR, in name order; directories are listed one
// level deep.
inline std::vector<std::string> snapshot(const std::string& dir) {
  std::vector<std::string> lines;
  for (const std::string& name : listDir(dir)) {
    std::string path = dir + "/" + name;
    std::string kind = kindOf(path);
    if (kind == "file") {
      lines.push_back(fileLine(name, modeOf(path), readFile(path)));
    } else if (kind == "link") {
      lines.push_back(linkLine(name, readLinkText(path)));
    } else if (kind == "dir") {
      lines.push_back(dirLine(name, modeOf(path), listDir(path)));
    } else {
      lines.push_back(name + " " + kind);
    }
  }
  return lines;
}

// Names in DIR the tool stages new copies and links under.
inline std::vector<std::string> stagingNames(const std::string& dir) {
  std::vector<std::string> found;
  for (const std::string& name : listDir(dir)) {
    if (name.rfind(".init-tmp-", 0) == 0 || name == ".init-link-tmp") {
      found.push_back(name);
    }
  }
  return found;
}

// TEXT with every ".init-tmp-" followed by a valid random number (decimal,
// no leading zero, at most 4294967295) shown as ".init-tmp-N". Anything
// else after the prefix is left as it is, so a comparison shows it.
inline std::string hideStagingNumbers(std::string_view text) {
  static constexpr std::string_view kPrefix = ".init-tmp-";
  std::string result;
  size_t pos = 0;
  for (;;) {
    size_t found = text.find(kPrefix, pos);
    if (found == std::string_view::npos) break;
    size_t start = found + kPrefix.size();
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

// A run's output with staging numbers hidden in both streams.
inline RunResult withStagingNumbersHidden(RunResult result) {
  result.out = hideStagingNumbers(result.out);
  result.err = hideStagingNumbers(result.err);
  return result;
}

}  // namespace e2e
