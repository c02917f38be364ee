// SPDX-License-Identifier: GPL-2.0-or-later
// What the guard remembers between boots, in one small text file beside the
// slots: the build confirmed in each slot, the boots each slot's
// unconfirmed build has started, and the last automatic fallback. The file
// is replaced whole, synced, in one rename. Anything it cannot read exactly
// counts as an empty state: every build unconfirmed, which costs trial
// boots of both slots' builds, never the device.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "guard/build_id.h"
#include "slots/slots.h"

// A build that booted in its slot and was confirmed there; its digest was
// taken then, never at boot.
struct ConfirmedBuild {
  BuildId build;
  std::string sha256;  // 64 lower-case hex digits
  bool operator==(const ConfirmedBuild&) const = default;
};

// The boots a build not confirmed in its slot has started there, one
// record per slot. A record about another build than the slot holds now is
// stale: that build has started none.
struct Trial {
  BuildId build;
  int64_t bootsStarted = 0;
  bool operator==(const Trial&) const = default;
};

// The guard's own switch away from a build that used up its attempts, to
// the other slot's confirmed build or to one with attempts left. It is
// written as pending before the link moves and as done after, so that a
// power cut between the two is finished at the next boot.
struct Fallback {
  bool done = false;
  int64_t when = 0;  // seconds since 1970, by the clock at boot
  Slot from = Slot::a;
  std::string fromSha256;  // empty when it could not be read
  Slot to = Slot::b;
  std::string toSha256;
  int64_t attempts = 0;  // trial boots the abandoned build had
  bool operator==(const Fallback&) const = default;
};

struct GuardState {
  std::array<std::optional<ConfirmedBuild>, 2> confirmed;  // slot a, slot b
  std::array<std::optional<Trial>, 2> trials;              // slot a, slot b
  std::optional<Fallback> lastFallback;

  std::optional<ConfirmedBuild>& confirmedIn(Slot slot);
  const std::optional<ConfirmedBuild>& confirmedIn(Slot slot) const;
  std::optional<Trial>& trialIn(Slot slot);
  const std::optional<Trial>& trialIn(Slot slot) const;
  // Whether BUILD is the build confirmed in SLOT.
  bool isConfirmed(Slot slot, const BuildId& build) const;
  // The boots BUILD has started in SLOT, by its record there.
  int64_t bootsStarted(Slot slot, const BuildId& build) const;
  bool operator==(const GuardState&) const = default;
};

std::string formatState(const GuardState& state);
// The exact format of formatState; "line N: what is wrong" otherwise.
Result<GuardState> parseState(std::string_view content);

// None when there is nothing at the state's name. A link there is
// followed. A state that cannot be parsed, or that is no regular file (a
// directory, a FIFO, a device, a link to nothing, one over the size limit),
// is an error with no system error number, "guard state ...: ...", which a
// write replaces; one that the system cannot read keeps its number. Either
// is for the caller to report before going on with an empty state.
Result<std::optional<GuardState>> readState();
// Replaces the state file durably: written and synced under its staging
// name, renamed over the file, and the directory synced. What would block
// that is moved aside first (unusable_names.h), each move told to REPORT as
// one line.
Status writeState(const GuardState& state,
                  const std::function<void(const std::string&)>& report);
