// SPDX-License-Identifier: GPL-2.0-or-later
#include "guard/promotion.h"

#include <sys/stat.h>

#include <chrono>
#include <optional>

#include "base/console.h"
#include "base/sys.h"
#include "fileops/digest.h"
#include "guard/boot_record.h"
#include "guard/candidate.h"
#include "guard/candidate_boot.h"
#include "guard/candidate_record.h"
#include "guard/history.h"
#include "guard/layout.h"
#include "guard/writable_boot_dir.h"

namespace {

// Puts a pending candidate guard in the place of the guard the kernel starts. promoteCandidate
// holds three accounts of the candidate against each other: its record, the file at candidatePath
// and the marker read from process 1. The rename comes before the record and the history, so a
// pending record whose file is gone can mean an interrupted promotion, which finishCutPromotion
// completes on a later call. Failures after the rename go to warn and are not returned as errors.
int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void tell(const std::vector<HistoryEvent>& events,
          const std::function<void(const std::string&)>& warn) {
  if (Status recorded = recordHistory(events, false, warn); !recorded.ok())
    warn("cannot record the history: " + recorded.error().message);
}

std::vector<HistoryEvent> promotedEvents(const CandidateRecord& record, int64_t attempt) {
  std::vector<HistoryEvent> events;
  // Attempt 0 means there is no trial to close, so the promotion is told alone; attempt 2 gives
  // the end of trial 2 first, then the promotion.
  if (attempt > 0) events.push_back(candidateTrialEnded(record, attempt, "promoted"));
  events.push_back({"candidate", {{"happened", "promoted"}, {"build", record.sha256}}});
  return events;
}

CandidateRecord promoted(CandidateRecord record) {
  record.fate = CandidateFate::promoted;
  record.when = nowSeconds();
  return record;
}

// The record pending, its file gone, and the trusted guard is that file: a
// power cut fell between the rename and the record.
void finishCutPromotion(const CandidateRecord& record,
                        const std::function<void(const std::string&)>& warn) {
  auto digest = fileHash(std::string(kernelGuardPath));
  // A missing candidate file may also have been deleted, so only an equal digest shows that the
  // rename took place; otherwise the record stays as it is.
  if (!digest.ok() || digest.value() != record.sha256) return;
  if (Status written = writeCandidateRecord(promoted(record), warn); !written.ok()) {
    warn("cannot record the promotion of the candidate guard " + candidateTag(record) + ": " +
         written.error().message);
    return;
  }
  printOut("slotflip-guard: recorded the promotion of the candidate guard " + candidateTag(record) +
           ", which a power cut had cut short\n");
  tell(promotedEvents(record, record.attempts), warn);
}

}  // namespace

Result<bool> promoteCandidate(const std::function<void(const std::string&)>& warn) {
  auto read = readCandidateRecord();
  if (!read.ok() || !read.value() || read.value()->fate != CandidateFate::pending) return false;
  const CandidateRecord& record = *read.value();
  const std::string path(candidatePath);
  auto file = lstatPath(path);
  // Only ENOENT leads here. Any other lstat failure goes on to the comparison below, where
  // !file.ok() refuses the promotion.
  if (!file.ok() && file.error().code == ENOENT) {
    finishCutPromotion(record, warn);
    return false;
  }
  auto marker = processOneVariable(candidateBootVariable);
  if (!marker.ok() || !marker.value()) return false;
  const std::optional<CandidateBoot> boot = parseCandidateBoot(*marker.value());
  const std::string tag = candidateTag(record);
  // The marker, the record and the file must agree on build and attempt: a marker for attempt 1
  // beside a record that counts 2 promotes nothing.
  if (!boot || boot->candidate != record.build || boot->attempt != record.attempts ||
      !file.ok() || !S_ISREG(file.value().st_mode) || buildIdOf(file.value()) != record.build) {
    printOut("slotflip-guard: the candidate guard that started this boot is no longer the one "
             "recorded; nothing promoted\n");
    return false;
  }
  if (!boot->asPlanned) {
    printOut("slotflip-guard: the candidate guard " + tag + " did not start this boot as "
             "the trusted guard planned; it is not promoted\n");
    return false;
  }
  WritableBootDir dir{std::string(kernelGuardDir)};
  if (Status moved = dir.run([&]() -> Status {
        if (Status renamed = renamePath(path, std::string(kernelGuardPath)); !renamed.ok())
          return renamed;
        // The rename has to be on disk before the record says promoted.
        return flushDirectory(std::string(kernelGuardDir));
      });
      !moved.ok())
    return wrap("cannot promote the candidate guard " + tag, moved.error());
  dir.restore();
  printOut("slotflip-guard: promoted the candidate guard " + tag + " to " +
           std::string(kernelGuardPath) + "\n");
  // The new guard is in place already, so a failure here is a warning and the result stays true;
  // the next call finds the file gone and finishes the record.
  if (Status written = writeCandidateRecord(promoted(record), warn); !written.ok())
    warn("cannot record the promotion (the next confirm does): " + written.error().message);
  tell(promotedEvents(record, record.attempts), warn);
  return true;
}
