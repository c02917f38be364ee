// SPDX-License-Identifier: GPL-2.0-or-later
#include "support/boot_snapshot.h"

#include <cstdint>
#include <cstdio>

#include <gtest/gtest.h>

#include "support/files.h"

namespace support {
namespace {

// Contents longer than this are shown by size and a checksum.
constexpr size_t kSpelledOutLimit = 200;

// Text of up to 200 bytes is printed quoted and escaped by gtest. Anything longer becomes its size
// and hash, which serve only the failure message: equality still compares the full data.
std::string describe(std::string_view content) {
  if (content.size() <= kSpelledOutLimit) {
    return ::testing::PrintToString(std::string(content));
  }
  uint64_t hash = 14695981039346656037ULL;  // FNV-1a
  // Going through unsigned char keeps bytes above 127 from being sign-extended into the upper bits
  // of the hash.
  for (unsigned char c : content) hash = (hash ^ c) * 1099511628211ULL;
  // Sixteen hexadecimal digits of a 64-bit value and the terminating null.
  char text[17];
  std::snprintf(text, sizeof text, "%016llx",
                static_cast<unsigned long long>(hash));
  return std::to_string(content.size()) + " bytes #" + text;
}

}  // namespace

BootEntry fileEntry(std::string_view content, mode_t mode) {
  return {"file", std::string(content), mode};
}

BootEntry linkEntry(std::string_view text) {
  return {"link", std::string(text), 0};
}

// The names keep the caller's order and are compared as one text, so {"a", "b"} gives "a\nb\n" and
// differs from {"b", "a"}. An expected entry must list them in the order listDir returns.
BootEntry dirEntry(mode_t mode, const std::vector<std::string>& names) {
  BootEntry entry{"dir", "", mode};
  for (const std::string& name : names) entry.data += name + "\n";
  return entry;
}

BootSnapshot snapshotOf(const std::string& dir) {
  BootSnapshot snapshot;
  for (const std::string& name : listDir(dir)) {
    const std::string path = dir + "/" + name;
    BootEntry entry{kindOf(path), "", 0};
    if (entry.kind == "file") {
      entry = fileEntry(fileContent(path), modeOf(path));
    } else if (entry.kind == "link") {
      entry = linkEntry(readLinkText(path));
    } else if (entry.kind == "dir") {
      entry = dirEntry(modeOf(path), listDir(path));
    } else {
      // Such an entry keeps empty data, so two of them differ only by kind or mode.
      entry.mode = modeOf(path);
    }
    snapshot.emplace(name, std::move(entry));
  }
  return snapshot;
}

BootSnapshot arranged(std::string_view active, const BootEntry& slotA,
                      const BootEntry& slotB, std::string_view record) {
  // With ACTIVE "a" and no RECORD, init links to "init-a" and init.slot holds just "a", with no
  // line end. An empty RECORD therefore cannot stand for an empty record file.
  return {{"init", linkEntry("init-" + std::string(active))},
          {"init-a", slotA},
          {"init-b", slotB},
          {"init.slot", fileEntry(record.empty() ? active : record, 0644)}};
}

// gtest finds this function by argument-dependent lookup, so it has to stay in the namespace of
// BootEntry.
void PrintTo(const BootEntry& entry, std::ostream* os) {
  char mode[8];
  // The mode is shown in octal, as in "0755"; the largest, 7777, still fits the buffer.
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(entry.mode));
  *os << entry.kind << " " << mode << " " << describe(entry.data);
}

}  // namespace support
