// SPDX-License-Identifier: GPL-2.0-or-later
// The boots a device has made since no build was left that it could boot
// (every build has used its attempts, and none is confirmed): what the
// slots held then, and how many boots since. It slows the restarts down
// and bounds the writes of a device that nothing can help but an operator,
// however often it restarts. A file of its own, guard.spent, replaced whole
// as the state is; older guards never read it. Its count starts again when
// the slots hold other builds.
//
//   slotflip-guard spent 1
//   slot a INODE SIZE MTIME CTIME      (or "slot a none")
//   slot b INODE SIZE MTIME CTIME
//   boots N
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "guard/build_id.h"

struct SpentBoots {
  std::array<std::optional<BuildId>, 2> builds;  // slot a, slot b
  int64_t boots = 0;
  bool operator==(const SpentBoots&) const = default;
};

std::string formatSpentBoots(const SpentBoots& spent);
Result<SpentBoots> parseSpentBoots(std::string_view content);

// None when there is no record; an error ("guard spent boots ...") when
// what is there cannot be read exactly.
Result<std::optional<SpentBoots>> readSpentBoots();
// Replaces the record durably, moving aside first what is no regular file
// at its names (each move told to REPORT).
Status writeSpentBoots(const SpentBoots& spent,
                       const std::function<void(const std::string&)>& report);
