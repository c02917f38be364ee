// SPDX-License-Identifier: GPL-2.0-or-later
// The promotion of a candidate guard, made by `confirm` from the running
// system once it has found this boot's build confirmed: when the candidate
// started this boot as the trusted guard planned, and its record still
// names it on that trial, it is renamed over the guard the kernel starts,
// in one rename on one file system, the directory synced (remounted
// read-write for the moment when it is read-only), and then its record is
// marked promoted. A power cut between the two leaves a record whose file
// is gone: no candidate, and the next `confirm` finishes the record.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"

// Prints what it did; WARN takes a line that went wrong but changes
// nothing. Whether it promoted; the error when the promotion failed.
Result<bool> promoteCandidate(const std::function<void(const std::string&)>& warn);
