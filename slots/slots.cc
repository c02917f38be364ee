// SPDX-License-Identifier: GPL-2.0-or-later
#include "slots/slots.h"

Slot oppositeSlot(std::string_view slot) { return slot == "a" ? "b" : "a"; }

std::string slotPath(std::string_view slot) {
  return std::string(slotPathPrefix) + std::string(slot);
}

std::optional<Slot> slotFromLinkTarget(std::string_view linkText) {
  while (linkText.size() > 1 && linkText.back() == '/')
    linkText.remove_suffix(1);
  if (size_t slash = linkText.rfind('/'); slash != std::string_view::npos)
    linkText.remove_prefix(slash + 1);
  if (linkText == "init-a") return "a";
  if (linkText == "init-b") return "b";
  return std::nullopt;
}
