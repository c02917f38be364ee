// SPDX-License-Identifier: GPL-2.0-or-later
// Drives the mapping from a link's text to a slot letter with arbitrary
// texts, against a second reading of the rule written here.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "slots/slots.h"

namespace {

std::string_view lastElement(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::optional<Slot> slot = slotFromLinkTarget(text);

  const std::string_view last = lastElement(text);
  std::optional<Slot> want;
  if (last == "init-a") want = Slot::a;
  if (last == "init-b") want = Slot::b;
  CHECK(slot == want);

  // A relative link text means the same one directory further down.
  if (!text.empty() && text[0] != '/')
    CHECK(slotFromLinkTarget("dir/" + text) == slot);
  return 0;
}
