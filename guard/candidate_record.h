// SPDX-License-Identifier: GPL-2.0-or-later
// The record of the candidate guard: a new guard that `slotflip-guard
// stage` put beside the trusted one, and that must prove itself as process
// 1 before it replaces it. One small text file in the boot directory,
// replaced whole as the state is, and never read by a guard that knows no
// candidates, so that guard.state keeps the format every guard in the
// field reads.
//
//   slotflip-guard candidate 1
//   build INODE SIZE MTIME CTIME SHA256
//   version TEXT
//   staged WHEN
//   attempts N
//   pending | promoted WHEN | dropped WHEN REASON
//
// in that order, each line ended by a line feed. A record whose file is no
// longer there, under the identity it names, is no candidate.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "guard/build_id.h"

enum class CandidateFate {
  pending,   // waits for its trial boots, or is in one
  promoted,  // it became the trusted guard
  dropped,   // it did not prove itself, or could not be started
};

struct CandidateRecord {
  BuildId build;       // the candidate file, as staged
  std::string sha256;  // 64 lower-case hex digits
  std::string version;  // the first line of its --version
  int64_t staged = 0;   // seconds since 1970
  int64_t attempts = 0;  // trial boots begun
  CandidateFate fate = CandidateFate::pending;
  int64_t when = 0;     // when it was promoted or dropped
  std::string reason;   // why it was dropped
  bool operator==(const CandidateRecord&) const = default;
};

std::string_view candidateFateName(CandidateFate fate);

std::string formatCandidateRecord(const CandidateRecord& record);
// The exact format of formatCandidateRecord; "line N: what is wrong"
// otherwise.
Result<CandidateRecord> parseCandidateRecord(std::string_view content);

// TEXT as a record line may hold it: printable ASCII, a run of anything
// else one "?", at most LIMIT characters; "-" for nothing.
std::string recordableText(std::string_view text, size_t limit = 200);

// None when nothing is at the record's name; an error ("candidate record
// ...") when what is there cannot be read exactly, which counts as no
// candidate and which a write replaces.
Result<std::optional<CandidateRecord>> readCandidateRecord();
// Replaces the record durably, moving aside first what is no regular file
// at its names (each move told to REPORT as one line).
Status writeCandidateRecord(const CandidateRecord& record,
                            const std::function<void(const std::string&)>& report);
