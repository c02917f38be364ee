// SPDX-License-Identifier: GPL-2.0-or-later
#include "guard/status.h"

#include <cstdio>
#include <string>
#include <vector>

#include "base/console.h"
#include "base/sys.h"
#include "guard/boot_identity.h"
#include "guard/boot_record.h"
#include "guard/check_record.h"
#include "guard/layout.h"
#include "guard/config.h"
#include "guard/decide.h"
#include "guard/observe.h"
#include "guard/script_lines.h"
#include "guard/state.h"
#include "slots/slots.h"

namespace {

// Reads what is known of this boot and the next into one Facts value, then prints it either as
// aligned text for a person or as NAME=VALUE lines. A source that cannot be read leaves a message
// or an empty field in Facts, so the printers still have something to show for it. Records of
// trials and failing checks are matched against the build a slot holds now, so those about a
// replaced build drop out. The pointers trialsOfSlot hands out lead into Facts, which must outlive
// them.
struct Facts {
  std::optional<BootRecord> booted;
  std::string bootedProblem;  // why it is unknown
  BootScene scene;            // what the next boot sees
  int attempts = 3;
  bool trialPending = false;
  int64_t attemptsLeft = 0;
  CheckRecord checks;        // what the health checks recorded
  std::string checksProblem;  // why it could not be read
  std::optional<std::string> results;  // this boot's, when they have run
};

Facts gather() {
  Facts f;
  // Three outcomes are kept apart: a record, an error text, or neither, which describeBoot reports
  // as a boot not made through the guard.
  auto booted = readBootRecord();
  if (booted.ok())
    f.booted = booted.value();
  else
    f.bootedProblem = booted.error().message;
  f.attempts = loadConfig().config.attempts;
  f.scene = observeBootDir(loadConfig().config, Look::everyCopy);
  const auto& link = f.scene.linkSlot;
  // A trial is pending when the live link names a slot that holds a build and that build is not
  // the confirmed one. An empty slot has nothing to try.
  if (link && f.scene.buildIn(*link) && !f.scene.confirmedBuildIn(*link)) {
    f.trialPending = true;
    // A trial record about another build counts as 0 boots, so a build just put in the slot shows
    // its full number of attempts.
    const int64_t started = f.scene.state.bootsStarted(*link, *f.scene.buildIn(*link));
    // The count of started boots can exceed the limit once the configuration lowers it: with 5
    // started and a limit of 2, this gives 0 rather than -3.
    f.attemptsLeft = std::max<int64_t>(0, f.attempts - started);
  }
  auto checks = readCheckRecord();
  if (!checks.ok())
    f.checksProblem = checks.error().message;
  else if (checks.value())
    f.checks = *checks.value();
  // A failed read is not reported: results stays empty, which the printers take as no checks run
  // at this boot.
  if (auto results = readWholeFile(std::string(checkResultsPath), 64 << 10); results.ok())
    f.results = results.value();
  return f;
}

// What the checks recorded of the trials of the build SLOT holds now.
const SlotTrials* trialsOfSlot(const Facts& f, Slot slot) {
  // Null when there is no record, when the slot holds no build, or when the record is about a
  // different build.
  const auto& trials = f.checks.trialsIn(slot);
  const auto& build = f.scene.buildIn(slot);
  return trials && build && trials->build == *build ? &*trials : nullptr;
}

// The required checks the confirmed build in SLOT failed at its last check.
std::string failingIn(const Facts& f, Slot slot) {
  const auto& failing = f.checks.failing[slot.index()];
  const auto& build = f.scene.buildIn(slot);
  if (!failing || !build || failing->build != *build) return "";
  std::string names;
  for (const std::string& name : failing->checks) {
    if (!names.empty()) names += ' ';
    names += name;
  }
  return names;
}

// This boot's checks of one kind and result, by name: "50-modem 60-net".
std::string resultNames(const Facts& f, std::string_view result, std::string_view kind) {
  std::string names;
  if (!f.results) return names;
  // The trailing space makes the kind match as a whole word and puts the name right at the
  // prefix's end.
  const std::string prefix = std::string(result) + " " + std::string(kind) + " ";
  std::string_view rest = *f.results;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    // A last line without a line feed must use up the rest: npos + 1 wraps to 0, which would
    // remove nothing and loop for ever.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (!line.starts_with(prefix)) continue;
    // For "failed required 50-modem ..." the prefix is 16 characters and the next space is at 24,
    // so 8 characters are taken. With no further space the count is huge, and substr stops at the
    // line's end.
    const std::string_view name = line.substr(prefix.size(), line.find(' ', prefix.size()) - prefix.size());
    if (!names.empty()) names += ' ';
    names += name;
  }
  return names;
}

// Local time, or the plain number of seconds when it cannot be converted. A struct tm counts years
// from 1900 and months from 0, hence the two additions below.
std::string formatTime(int64_t when) {
  auto t = localTime(static_cast<time_t>(when));
  if (!t) return std::to_string(when);
  char buf[64];
  snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t->tm_year + 1900,
           t->tm_mon + 1, t->tm_mday, t->tm_hour, t->tm_min, t->tm_sec);
  return buf;
}

// The first 16 of the 64 digits are enough for a person to compare; the script output gives the
// digest whole. Fallback digests may be empty, confirmed ones are not when parsed from the state
// file.
std::string shortDigest(const std::string& sha256) {
  return sha256.empty() ? "digest unknown" : "sha256:" + sha256.substr(0, 16) + "...";
}

// The rescue kind and a missing slot must be dealt with before the slot's letter is read, since a
// record may carry no slot. That is why rescue does nothing in the switch.
std::string describeBoot(const Facts& f) {
  if (!f.booted) {
    if (!f.bootedProblem.empty()) return "unknown (" + f.bootedProblem + ")";
    return "not through slotflip-guard";
  }
  const BootRecord& b = *f.booted;
  if (b.kind == BootKind::rescue) return "the rescue program: no build was left to boot";
  if (!b.slot) return "no slot (the live link could not be started)";
  const std::string slot = "slot " + b.slot->letter();
  switch (b.kind) {
    case BootKind::confirmed: return slot + ", confirmed";
    case BootKind::trial: return slot + ", trial";
    case BootKind::fallback: return slot + ", after an automatic fallback";
    case BootKind::untried:
      return slot + ", not confirmed, with nothing armed";
    case BootKind::direct: return slot + ", started by its own path";
    case BootKind::other:
    case BootKind::rescue: break;
  }
  return slot;
}

// Picks the most specific reason at hand: no runnable build, then what the check record says, then
// the bare count, such as "3 trial boots ended without confirmation". The check record only helps
// while the slot still holds the build it is about.
std::string reasonOf(const Facts& f, const Fallback& fb) {
  // No attempts: the guard moved the link away from a slot it could not
  // start at all.
  if (fb.attempts == 0) return "slot " + fb.from.letter() + " held no runnable build";
  if (const SlotTrials* trials = trialsOfSlot(f, fb.from))
    if (std::string why = whyTrialsEnded(*trials, fb.attempts); !why.empty()) return why;
  return std::to_string(fb.attempts) +
         (fb.attempts == 1 ? " trial boot" : " trial boots") +
         " ended without confirmation";
}

// The check a fallback's reason names, when the last trial boot's end does.
std::string checkOf(const Facts& f, const Fallback& fb) {
  const SlotTrials* trials = trialsOfSlot(f, fb.from);
  // The last recorded end must belong to the last attempt. If the fallback came after 3 attempts
  // and the newest end is of attempt 2, the third left no end, and naming the second's check would
  // mislead.
  if (!trials || trials->ends.empty() || trials->ends.back().attempt != fb.attempts) return "";
  return trials->ends.back().check;
}

// The state's record alone does not make a slot confirmed: the scene must also find that build in
// the slot. A record without its build is told apart from no record at all.
std::string describeSlot(const Facts& f, Slot slot) {
  const auto& c = f.scene.state.confirmedIn(slot);
  if (!c) return "not confirmed";
  if (!f.scene.confirmedBuildIn(slot))
    return "not confirmed (the confirmed build " + shortDigest(c->sha256) + " is no longer there)";
  if (f.scene.copiedConfirmed[slot.index()])
    return "confirmed, " + shortDigest(c->sha256) +
           " (a copy: its new identity is recorded at the next boot)";
  return "confirmed, " + shortDigest(c->sha256);
}

// Each label is padded to 16 columns, so a new one must be too for the values to line up.
void printForPeople(const Facts& f) {
  const auto& link = f.scene.linkSlot;
  std::string out = "=== slotflip-guard status ===\n";
  out += "Booted:         " + describeBoot(f) + "\n";
  out += "Live link:      " + (link ? "slot " + link->letter() : std::string("names no slot")) + "\n";
  // Tested before trialPending, because an unconfirmed build with 0 attempts left still counts as
  // pending there.
  if (noBuildLeft(f.scene))
    out += "Trial:          none left: no build is confirmed, and each has used its " +
           std::to_string(f.attempts) + (f.attempts == 1 ? " attempt" : " attempts") +
           "; install a new one\n";
  else if (f.trialPending)
    out += "Trial:          pending, " + std::to_string(f.attemptsLeft) + " of " +
           std::to_string(f.attempts) + " attempts left\n";
  else
    out += "Trial:          none\n";
  for (Slot slot : {Slot::a, Slot::b})
    out += "Slot " + slot.letter() + ":         " + describeSlot(f, slot) + "\n";
  if (const auto& fb = f.scene.state.lastFallback)
    out += "Last fallback:  " + formatTime(fb->when) + ", from slot " + fb->from.letter() +
           " (" + shortDigest(fb->fromSha256) + ") to slot " + fb->to.letter() + " (" +
           shortDigest(fb->toSha256) + "): " + reasonOf(f, *fb) +
           (fb->done ? "" : " (switch interrupted; finished at the next boot)") + "\n";
  else
    out += "Last fallback:  none\n";
  for (Slot slot : {Slot::a, Slot::b}) {
    const SlotTrials* trials = trialsOfSlot(f, slot);
    // Once the slot's build is confirmed, how its earlier trials ended no longer matters to a
    // person. The script output still gives it.
    if (trials == nullptr || trials->ends.empty() || f.scene.confirmedBuildIn(slot)) continue;
    const TrialEnd& last = trials->ends.back();
    out += "Trial end:      slot " + slot.letter() + ", trial boot " +
           std::to_string(last.attempt) + ": " + describeCause(last) +
           (last.line.empty() ? "" : " (\"" + last.line + "\")") + "\n";
  }
  // Without results the line is left out, so that checks which did not run are not shown as
  // passed. With both kinds failing it reads "required failed: 60-net; wanted failed: 50-modem".
  if (f.results) {
    const std::string required = resultNames(f, "failed", "required");
    const std::string wanted = resultNames(f, "failed", "wanted");
    out += "Checks:         " +
           (required.empty() && wanted.empty()
                ? std::string("passed at this boot")
                : (required.empty() ? "" : "required failed: " + required) +
                      (!required.empty() && !wanted.empty() ? "; " : "") +
                      (wanted.empty() ? "" : "wanted failed: " + wanted)) +
           "\n";
  }
  for (Slot slot : {Slot::a, Slot::b})
    if (std::string failing = failingIn(f, slot); !failing.empty())
      out += "Failing checks: slot " + slot.letter() + " (confirmed): " + failing + "\n";
  if (!f.scene.stateProblem.empty()) out += "Warning:        " + f.scene.stateProblem + "\n";
  if (!f.checksProblem.empty()) out += "Warning:        " + f.checksProblem + "\n";
  printOut(out);
}

// Every name is written on every run, with an empty value where there is nothing to tell, so a
// script finds the same set whatever the state.
void printForScripts(const Facts& f) {
  ScriptValues v;
  auto slotText = [](const std::optional<Slot>& s) { return s ? s->letter() : ""; };
  v.emplace_back("booted", f.booted                 ? std::string(bootKindName(f.booted->kind))
                           : f.bootedProblem.empty() ? std::string("unguarded")
                                                     : std::string("unknown"));
  v.emplace_back("booted_slot", f.booted ? slotText(f.booted->slot) : "");
  v.emplace_back("link_slot", slotText(f.scene.linkSlot));
  v.emplace_back("trial_pending", f.trialPending ? "yes" : "no");
  v.emplace_back("attempts", std::to_string(f.attempts));
  // Empty means that no trial is pending, while "0" means one is pending with its attempts used
  // up.
  v.emplace_back("attempts_left", f.trialPending ? std::to_string(f.attemptsLeft) : "");
  v.emplace_back("spent", noBuildLeft(f.scene) ? "yes" : "no");
  for (Slot slot : {Slot::a, Slot::b}) {
    // When the confirmed build is gone from the slot, the answer is "no" with an empty digest,
    // even though the state still has its record. The dereference below relies on holds being true
    // only where that record exists.
    const bool holds = f.scene.confirmedBuildIn(slot);
    v.emplace_back("confirmed_" + slot.letter(), holds ? "yes" : "no");
    v.emplace_back("sha256_" + slot.letter(),
                   holds ? f.scene.state.confirmedIn(slot)->sha256 : "");
  }
  const auto& fb = f.scene.state.lastFallback;
  // Seconds since 1970 as stored, not the local time printForPeople shows.
  v.emplace_back("fallback_time", fb ? std::to_string(fb->when) : "");
  v.emplace_back("fallback_from", fb ? fb->from.letter() : "");
  v.emplace_back("fallback_from_sha256", fb ? fb->fromSha256 : "");
  v.emplace_back("fallback_to", fb ? fb->to.letter() : "");
  v.emplace_back("fallback_to_sha256", fb ? fb->toSha256 : "");
  v.emplace_back("fallback_reason", fb ? reasonOf(f, *fb) : "");
  v.emplace_back("fallback_check", fb ? checkOf(f, *fb) : "");
  for (Slot slot : {Slot::a, Slot::b}) {
    const SlotTrials* trials = trialsOfSlot(f, slot);
    const TrialEnd* last = trials && !trials->ends.empty() ? &trials->ends.back() : nullptr;
    const std::string l = slot.letter();
    // Empty when no record matches the slot's build, which differs from a recorded count of 0.
    v.emplace_back("trial_failed_checks_" + l, trials ? std::to_string(trials->failedChecks) : "");
    v.emplace_back("trial_end_attempt_" + l, last ? std::to_string(last->attempt) : "");
    v.emplace_back("trial_end_" + l, last ? describeCause(*last) : "");
    v.emplace_back("trial_end_check_" + l, last ? last->check : "");
    v.emplace_back("trial_end_line_" + l, last ? last->line : "");
    v.emplace_back("failing_checks_" + l, failingIn(f, slot));
  }
  // Tells the two empty lists below apart: with "yes" no check failed, with "no" there are no
  // results to go by.
  v.emplace_back("checks_run", f.results ? "yes" : "no");
  v.emplace_back("checks_failed_required", resultNames(f, "failed", "required"));
  v.emplace_back("checks_failed_wanted", resultNames(f, "failed", "wanted"));
  v.emplace_back("state_problem", f.scene.stateProblem);
  v.emplace_back("check_record_problem", f.checksProblem);
  v.emplace_back("boot_id", bootIdentity());
  printOut(formatScriptLines(v));
}

}  // namespace

Status cmdStatus(bool forScripts) {
  const Facts facts = gather();
  if (forScripts)
    printForScripts(facts);
  else
    printForPeople(facts);
  return success();
}
