// SPDX-License-Identifier: GPL-2.0-or-later
// What the guard started at this boot, handed to the init in its
// environment, where the kernel keeps it readable for as long as process 1
// runs (/proc/1/environ). It is how `confirm` and `status` know what runs,
// without the guard writing anything on a normal boot.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "guard/build_id.h"
#include "slots/slots.h"

// How the guard came to start what it started.
enum class BootKind {
  confirmed,  // the live link's build, confirmed in its slot
  trial,      // the live link's build, not yet confirmed: one attempt used
  fallback,   // the confirmed build the guard switched the link back to
  untried,    // the link's unconfirmed build, with nothing armed: no
              // attempt could be recorded, or none is left and there is
              // no confirmed build to return to
  direct,     // a slot started by its own path: the link could not be
  other,      // no slot: a link that names none, or the stock init
  rescue,     // the rescue program: no build was left to boot
};

struct BootRecord {
  BootKind kind = BootKind::confirmed;
  std::optional<Slot> slot;      // none for other programs
  std::optional<BuildId> build;  // as seen at boot
  bool operator==(const BootRecord&) const = default;
};

std::string_view bootKindName(BootKind kind);

// "KIND SLOT INODE SIZE MTIME CTIME", or "other" or "rescue".
std::string formatBootRecord(const BootRecord& record);
std::optional<BootRecord> parseBootRecord(std::string_view text);

// ENV with the record set in place of any earlier value.
std::vector<std::string> environmentWith(std::vector<std::string> env,
                                         const BootRecord& record);

// The value of the variable NAME in the environment of process 1: none when
// it is not set; an error when that environment cannot be read.
Result<std::optional<std::string>> processOneVariable(std::string_view name);

// The record in the environment of process 1: none when this boot did not
// start through the guard; an error when that environment cannot be read.
Result<std::optional<BootRecord>> readBootRecord();
