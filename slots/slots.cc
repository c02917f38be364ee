// SPDX-License-Identifier: GPL-2.0-or-later
// Slot letters, the names they give in the boot directory, and the live
// link read as a slot.
#include "slots/slots.h"

#include "base/sys.h"

// Maps slots to names and back: slotPath and slotLinkText add the letter to a prefix, and
// slotFromLinkTarget undoes the latter for readLiveLink, ignoring directories in front.
std::optional<Slot> Slot::fromLetter(std::string_view text) {
  if (text == "a") return Slot::a;
  if (text == "b") return Slot::b;
  return std::nullopt;
}

Slot oppositeSlot(Slot slot) { return slot == Slot::a ? Slot::b : Slot::a; }

std::string slotPath(Slot slot) {
  return std::string(slotPathPrefix) + slot.letter();
}

std::string slotLinkText(Slot slot) {
  return std::string(linkTextPrefix) + slot.letter();
}

std::optional<Slot> slotFromLinkTarget(std::string_view linkText) {
  // Trailing slashes go first, or the last component would be empty; a lone "/" is kept.
  while (linkText.size() > 1 && linkText.back() == '/')
    linkText.remove_suffix(1);
  if (size_t slash = linkText.rfind('/'); slash != std::string_view::npos)
    linkText.remove_prefix(slash + 1);
  if (!linkText.starts_with(linkTextPrefix)) return std::nullopt;
  return Slot::fromLetter(linkText.substr(linkTextPrefix.size()));
}

Result<LiveLink> readLiveLink() {
  auto text = readLink(std::string(initLinkPath));
  if (!text.ok()) return text.error();
  // The slot must be read before the text is moved away; a target naming no slot still succeeds,
  // with slot empty.
  std::optional<Slot> slot = slotFromLinkTarget(text.value());
  return LiveLink{std::move(text.value()), slot};
}
