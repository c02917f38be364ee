// SPDX-License-Identifier: GPL-2.0-or-later
// A directory captured as values, so that a test compares what a run left
// behind with what it should have left in one assertion: every entry with
// its kind, mode and content or link text. A failed comparison spells out
// short contents and sums up long ones by size and checksum.
#pragma once

#include <sys/types.h>

#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace support {

struct BootEntry {
  std::string kind;  // "file", "link", "dir" or "other"
  // A file's content, a link's text, or a directory's entry names, each
  // followed by a line end.
  std::string data;
  mode_t mode = 0;  // permission, set-id and sticky bits (0 for a link)

  bool operator==(const BootEntry&) const = default;
};

using BootSnapshot = std::map<std::string, BootEntry>;

BootEntry fileEntry(std::string_view content, mode_t mode);
BootEntry linkEntry(std::string_view text);
BootEntry dirEntry(mode_t mode, const std::vector<std::string>& names = {});

// Every entry of DIR; a directory in it is listed one level deep.
BootSnapshot snapshotOf(const std::string& dir);

// A set-up directory: the live link to slot ACTIVE, both slots and the
// record holding RECORD (ACTIVE when empty).
BootSnapshot arranged(std::string_view active, const BootEntry& slotA,
                      const BootEntry& slotB, std::string_view record = "");

void PrintTo(const BootEntry& entry, std::ostream* os);

}  // namespace support
