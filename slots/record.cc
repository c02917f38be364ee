// SPDX-License-Identifier: GPL-2.0-or-later
// The slot record: its format, and keeping it in step with the live link.
#include <string>

#include "base/sys.h"
#include "base/text.h"
#include "slots/slots.h"

Status writeSlotFile(Slot slot) {
  // Not synced before the rename: a reader sees the whole old record or the
  // whole new one, and a stale record is repaired from the link.
  const std::string tmp(slotFileTmpPath);
  if (Status written = writeWholeFile(tmp, slot.letter(), 0644); !written.ok())
    return written;
  return renamePath(tmp, std::string(slotFilePath));
}

Result<Slot> readSlotFile() {
  auto content = readWholeFile(std::string(slotFilePath));
  if (!content.ok()) return content.error();
  return parseSlotRecord(content.value());
}

Result<Slot> parseSlotRecord(std::string_view content) {
  std::string_view trimmed = trimSpace(content);
  if (std::optional<Slot> slot = Slot::fromLetter(trimmed)) return *slot;
  return errorf("invalid slot file content: " + quote(trimmed));
}

Status syncSlotFile() {
  auto link = readLiveLink();
  if (!link.ok()) return link.error();
  if (!link.value().slot)
    return errorf("unexpected symlink target: " + link.value().text);
  return writeSlotFile(*link.value().slot);
}

void syncSlotFileIfNeeded(Slot slot) {
  auto recorded = readSlotFile();
  if (recorded.ok() && recorded.value() == slot) return;
  (void)writeSlotFile(slot);
}
