// SPDX-License-Identifier: GPL-2.0-or-later
// What a boot tells the history (history.h), from what the guard saw and
// the plan it carries out: the attempt before this boot and how it ended,
// the trial it counts, the fallback or switch it makes and why, a copy of
// a confirmed build it recognises. A boot that writes nothing tells
// nothing.
#pragma once

#include <string>
#include <vector>

#include "guard/decide.h"
#include "guard/history.h"

// How an attempt ended when nothing at the next boot can tell more.
inline constexpr std::string_view unknownEnding =
    "without confirmation (a panic, a reset or a power cut)";

// PLAN as carried out (its switch's digests filled in); DIGEST the digest
// of the build the plan counts a trial of, empty when unread.
std::vector<HistoryEvent> historyOfBoot(const BootScene& scene, const BootPlan& plan,
                                        const std::string& digest);
