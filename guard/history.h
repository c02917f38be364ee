// SPDX-License-Identifier: GPL-2.0-or-later
// The story of a device's boots, for the people who look after it: each
// trial boot and how it ended, each confirmation, each switch the guard made
// and why, each state moved aside, each start of the rescue program. It
// lives in guard.history beside the state, replaced whole as the state is,
// with at most historyLimit entries, the oldest dropped. No decision reads
// it, so its loss or damage never changes a boot; and only a boot or a
// command that writes something else anyway writes it.
//
// The file is a header line, then one entry per line as the NAME='VALUE'
// pairs `history --script` prints:
//   slotflip-guard history 1
//   boot='4' time='1798864928' clock='set' event='trial' slot='b' ...
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "guard/script_lines.h"

inline constexpr size_t historyLimit = 64;

struct HistoryEntry {
  // The boot it happened in: the first boot that recorded an entry is 1,
  // and each later boot that recorded one counts one more, so that entries
  // keep their order on a device whose clock is not set.
  int64_t boot = 0;
  int64_t time = 0;       // seconds since 1970, by the clock when recorded
  bool clockSet = false;  // whether that clock was later than the guard's release
  std::string event;      // trial, confirmed, fallback, switch, moved, rescue
  ScriptValues details;   // the event's own values, in the order shown

  // The value of NAME among the details; empty when it has none.
  std::string get(std::string_view name) const;
  void set(const std::string& name, std::string value);
  bool operator==(const HistoryEntry&) const = default;
};

struct History {
  std::vector<HistoryEntry> entries;
  int64_t lastBoot() const;
  bool operator==(const History&) const = default;
};

// What a boot or a command has to tell the history: an entry to add, or,
// for these events, a change to one already there:
//   ended   sets "ended" on the last trial entry of the slot and attempt
//           its details name, while that is still empty;
//   rescue  counts one more start on the last entry when it is a start of
//           the same rescue for the same reason, and is added otherwise.
struct HistoryEvent {
  std::string event;
  ScriptValues details;
  bool operator==(const HistoryEvent&) const = default;
};

// Applies EVENTS in order, as entries of boot BOOT recorded at NOW, and
// drops the oldest entries past the limit.
void applyHistory(History& history, const std::vector<HistoryEvent>& events, int64_t boot,
                  int64_t now);

// Whether a clock reading of NOW can be true: later than the guard's
// release, which a clock that was never set (1970, or a clock chip's own
// idea) is not.
bool clockIsSet(int64_t now);

// One line of NAME='VALUE' pairs, as the file and `history --script` have
// it; control characters in a value are replaced, a line end included.
std::string formatHistoryEntry(const HistoryEntry& entry);
std::string formatHistory(const History& history);
// The exact format of formatHistory; "line N: what is wrong" otherwise.
Result<History> parseHistory(std::string_view content);

// The history in the boot directory; empty when there is none, an error
// ("guard history ...") when what is there cannot be read exactly.
Result<History> readHistory();
// Adds EVENTS to the history and replaces the file durably, moving aside
// first what is no regular file at its names (each move told to REPORT). AT_BOOT: the
// entries are a new boot's; else the last boot's (a command run after
// it). A history that cannot be read is started again.
Status recordHistory(const std::vector<HistoryEvent>& events, bool atBoot,
                     const std::function<void(const std::string&)>& report);
