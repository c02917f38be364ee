// SPDX-License-Identifier: GPL-2.0-or-later
#include "e2e/boot_snapshot.h"

#include <cstdio>

#include <gtest/gtest.h>

#include "e2e/files.h"
#include "e2e/sandbox.h"

namespace e2e {

BootEntry fileEntry(std::string_view content, mode_t mode) {
  return {"file", std::string(content), mode};
}

// The mode is 0 because snapshotBoot() records none for a link; any other value would never
// compare equal.
BootEntry linkEntry(std::string_view text) {
  return {"link", std::string(text), 0};
}

BootSnapshot snapshotBoot() {
  BootSnapshot snapshot;
  for (const std::string& name : listDir(kBootDir)) {
    const std::string path = bootPath(name);
    BootEntry entry{kindOf(path), "", 0};
    if (entry.kind == "file") {
      entry.data = readFile(path);
      entry.mode = modeOf(path);
    } else if (entry.kind == "link") {
      entry.data = readLinkText(path);
    } else {
      // A directory or other entry keeps only its kind and mode; its data stays empty.
      entry.mode = modeOf(path);
    }
    snapshot.emplace(name, std::move(entry));
  }
  return snapshot;
}

// Matches by prefix, since each copy's name ends in its own number; the link's staging name is
// fixed and is compared whole.
bool isCopyStagingName(std::string_view name) {
  return name.starts_with(".init-tmp-");
}

bool isLinkStagingName(std::string_view name) {
  return name == ".init-link-tmp";
}

void PrintTo(const BootEntry& entry, std::ostream* os) {
  char mode[8];
  // Four octal digits, as in 0755 or 4755, with room to spare in the buffer.
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(entry.mode));
  *os << entry.kind << " " << mode << " "
      << ::testing::PrintToString(entry.data);
}

}  // namespace e2e
