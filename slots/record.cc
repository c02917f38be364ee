// SPDX-License-Identifier: GPL-2.0-or-later
#include <string>

#include "base/sys.h"
#include "base/text.h"
#include "slots/slots.h"

Status writeSlotFile(std::string_view slot) {
  // Not synced before the rename: a reader sees the whole old record or the
  // whole new one, and a stale record is repaired from the link.
  const std::string tmp(slotFileTmpPath);
  if (Status err = writeWholeFile(tmp, slot, 0644)) return err;
  return renamePath(tmp, std::string(slotFilePath));
}

Result<Slot> readSlotFile() {
  auto content = readWholeFile(std::string(slotFilePath));
  if (!content.ok()) return content.error();
  return parseSlotRecord(content.value());
}

Result<Slot> parseSlotRecord(std::string_view content) {
  std::string_view trimmed = trimSpace(content);
  if (trimmed == "a" || trimmed == "b") return Slot(trimmed);
  return errorf("invalid slot file content: " + quote(trimmed));
}

Status syncSlotFile() {
  auto text = readLink(std::string(initLinkPath));
  if (!text.ok()) return text.error();
  std::optional<Slot> slot = slotFromLinkTarget(text.value());
  if (!slot) return errorf("unexpected symlink target: " + text.value());
  return writeSlotFile(*slot);
}

void syncSlotFileIfNeeded(std::string_view slot) {
  auto recorded = readSlotFile();
  if (recorded.ok() && recorded.value() == slot) return;
  (void)writeSlotFile(slot);
}
