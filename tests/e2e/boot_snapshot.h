// SPDX-License-Identifier: GPL-2.0-or-later
// The whole boot directory captured as values, so that a test can compare
// what a run left behind with what it should have left, entry by entry,
// content and mode included.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace e2e {

struct BootEntry {
  std::string kind;  // "file", "link", "dir" or "other"
  std::string data;  // a file's content or a link's text
  mode_t mode = 0;   // permission, set-id and sticky bits (0 for a link)

  bool operator==(const BootEntry&) const = default;
};

using BootSnapshot = std::map<std::string, BootEntry>;

BootEntry fileEntry(std::string_view content, mode_t mode);
BootEntry linkEntry(std::string_view text);

// Every entry of the boot directory (one level: the tool makes no
// subdirectories).
BootSnapshot snapshotBoot();

// The staging names of the copy and of the link swap, which no finished
// run may leave behind.
bool isCopyStagingName(std::string_view name);
bool isLinkStagingName(std::string_view name);

// SNAPSHOT without the entries for which DROP holds.
template <typename Pred>
BootSnapshot without(BootSnapshot snapshot, Pred drop) {
  std::erase_if(snapshot, [&](const auto& item) { return drop(item.first); });
  return snapshot;
}

void PrintTo(const BootEntry& entry, std::ostream* os);

}  // namespace e2e
