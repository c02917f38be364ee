// SPDX-License-Identifier: GPL-2.0-or-later
#include "guard/plan_command.h"

#include <string>
#include <vector>

#include "base/console.h"
#include "guard/carry_out.h"
#include "guard/check_command.h"
#include "guard/config.h"
#include "guard/decide.h"
#include "guard/layout.h"
#include "guard/next_boot.h"
#include "guard/observe.h"
#include "guard/script_lines.h"
#include "guard/unusable_names.h"

namespace {

// Foretells the next boot by running the guard's own decision on what it sees now, and prints the
// result without carrying it out. predict gathers everything into one Prediction, and the two
// printers only read it, sharing the helpers that word the warnings and the case of a failed
// write. What is said to start comes from next.starts, the program expected to run, while writes,
// arming and log lines come from next.plan.
struct Prediction {
  GuardConfig config;
  BootScene scene;
  NextBoot next;
  std::vector<UnusableName> movedAside;  // before the first write
  ChecksWorstCase checks;
};

// The order matters: the plan needs the scene, the digests must be in the plan before it is moved
// into foreseeBoot, and afterwards it is found only as next.plan.
Prediction predict() {
  Prediction p;
  p.config = loadConfig().config;
  // The default look reads what process 1 would read. With everyCopy the scene could hold a copy
  // of a confirmed build that the boot itself would not look for.
  p.scene = observeBootDir(p.config);
  BootPlan plan = planBoot(p.scene);
  takeSwitchDigests(plan);
  p.next = foreseeBoot(p.scene, std::move(plan));
  // Names are moved aside only ahead of a write, so a boot that writes nothing has none to report.
  if (p.next.writes) p.movedAside = findUnusableNames();
  p.checks = checksWorstCase(p.config);
  return p;
}

// Why a trial may be restarted before its checks are done; empty when
// they fit in the deadline.
std::string checksWarning(const Prediction& p) {
  // Ending exactly at the deadline still counts as fitting: with a deadline of 300 s, 300 gives no
  // warning and 301 does.
  if (p.checks.end <= p.config.confirmDeadline) return "";
  return "the health checks may take up to " + std::to_string(p.checks.end.count()) +
         " s after the start, longer than confirm_deadline (" +
         std::to_string(p.config.confirmDeadline.count()) +
         " s): a trial whose checks take that long is restarted before it is confirmed";
}

std::string slotText(const std::optional<Slot>& slot) { return slot ? slot->letter() : ""; }

// Words the record of the program that will start, which need not be the first in the plan's list.
// The rescue and the programs without a slot are dealt with first, so everything further down may
// read first.slot without a test.
std::string howItStarts(const Prediction& p) {
  const BootPlan& plan = p.next.plan;
  const BootRecord& first = p.next.starts.record;
  if (first.kind == BootKind::rescue)
    return "the rescue " + p.next.starts.path + ", as process 1: " + plan.rescueWhy;
  if (!first.slot)
    return p.next.starts.path == stockInitPath
               ? "no slot: " + std::string(stockInitPath) + ", as no slot holds a build to start"
               : "no slot: the live link names no build to start";
  const std::string slot = "slot " + first.slot->letter();
  const std::string switched =
      plan.switchTo ? ", after a switch from slot " + oppositeSlot(*plan.switchTo).letter()
                    : "";
  const int64_t boot = p.next.boot;
  // The rescue has returned above and is listed only to cover the whole enum; a record of kind
  // other that names a slot gets the bare slot.
  switch (first.kind) {
    case BootKind::confirmed: return slot + ", confirmed" + switched;
    // Leaves out the switched text, as it already names the slot the boot falls back from.
    case BootKind::fallback:
      return slot + ", confirmed, after a fallback from slot " +
             oppositeSlot(*first.slot).letter();
    case BootKind::trial: {
      // With 3 attempts, boot 1 leaves 2 attempts, boot 2 leaves "1 attempt" and boot 3 leaves "0
      // attempts".
      const int64_t left = p.config.attempts - boot;
      return slot + ", trial boot " + std::to_string(boot) + " of " +
             std::to_string(p.config.attempts) + " (" + std::to_string(left) +
             (left == 1 ? " attempt" : " attempts") + " left after it)" + switched;
    }
    case BootKind::untried:
      return slot + ", not confirmed and out of attempts, with nothing armed" + switched;
    case BootKind::direct: return slot + ", by its own path";
    case BootKind::other:
    case BootKind::rescue: break;
  }
  return slot;
}

// Without a switch there is a single write of the state, and counted tells whether it holds the
// boot's number or only what the boot found. With a switch the text lists the writes in order:
// pending, link and slot record, done.
std::string whatItWrites(const BootPlan& plan) {
  if (!plan.before && !plan.after) return "nothing";
  if (!plan.switchTo)
    return plan.counted ? "the boot's count, synced, before the build starts"
                        : "the state, synced (what the boot found)";
  const std::string what = plan.kind == BootKind::fallback ? "the fallback" : "the switch";
  return what + " as pending, then the live link and the slot record, then " + what +
         " as done" + (plan.counted ? " with the boot's count" : "") + ", each synced";
}

// Called only for a plan that arms. rebootCommand must have at least one word, since its first is
// read untested.
std::string whatItArms(const GuardConfig& c) {
  return "a restart " + std::to_string(c.panicReboot.count()) +
         " s after a kernel panic (or as panic= on the command line says); " +
         (c.watchdog ? "/dev/watchdog, where it exists, with a timeout of " +
                           std::to_string(c.watchdogTimeout.count()) + " s; "
                     : std::string()) +
         "a restart when not confirmed within " + std::to_string(c.confirmDeadline.count()) +
         " s (" + c.rebootCommand[0] + ", forced " + std::to_string(c.rebootGrace.count()) +
         " s later)";
}

// The separator goes in front of a part once there is text: a and b with ", then " give "a, then
// b". An empty list gives an empty string.
std::string joined(const std::vector<std::string>& parts, const std::string& between) {
  std::string out;
  for (const std::string& part : parts) out += (out.empty() ? "" : between) + part;
  return out;
}

std::vector<std::string> programPaths(const BootPlan& plan) {
  std::vector<std::string> paths;
  for (const Program& program : plan.programs) paths.push_back(program.path);
  return paths;
}

// Empty when no failed write can change what starts. foreseeBoot sets startsIfUnwritable together
// with unwritable, so the one test covers both.
std::string ifUnwritable(const Prediction& p) {
  if (!p.next.unwritable) return "";
  const BootRecord& first = p.next.startsIfUnwritable->record;
  // Comes before the slot is looked at: observeBootDir tosses a new coin for each scene, so the
  // slot drawn here says nothing about the one the boot will draw.
  if (p.next.unwritable->chosenAtRandom) return "slot a or slot b, chosen at random, with nothing armed";
  if (!first.slot) return "no slot, with nothing armed";
  if (first.kind == BootKind::direct)
    return "slot " + slotText(first.slot) +
           (p.scene.confirmedBuildIn(*first.slot) ? ", confirmed," : "") +
           " by its own path for this boot only";
  return "slot " + slotText(first.slot) + ", with nothing armed";
}

void printForPeople(const Prediction& p) {
  const BootPlan& plan = p.next.plan;
  std::string out = "=== slotflip-guard plan ===\n";
  out += "Next boot:      " + howItStarts(p) + "\n";
  for (const UnusableName& name : p.movedAside)
    out += "Moves aside:    " + describeMove(name) + "\n";
  out += "Writes:         " + whatItWrites(plan) + "\n";
  out += "Arms:           " + (plan.arm ? whatItArms(p.config) : std::string("nothing")) + "\n";
  // This wait comes from the plan itself, unlike the one whatItArms shows, which is the configured
  // panicReboot.
  if (plan.panicSeconds)
    out += "Restarts:       a kernel panic restarts the machine after " +
           std::to_string(*plan.panicSeconds) + " s: no build is left to boot, and the wait " +
           "doubles at each such boot up to " + std::to_string(p.config.panicRebootMax.count()) +
           " s" + (plan.spentWrite ? "" : "; nothing more is written") + "\n";
  out += "Tries:          " + joined(programPaths(plan), ", then ") + "\n";
  const std::vector<std::string> lines = loggedLines(plan);
  // Only the first line carries the label; the others are indented by the same 16 columns to stay
  // aligned.
  for (size_t i = 0; i < lines.size(); ++i)
    out += (i == 0 ? "Logs:           " : "                ") + std::string("slotflip-guard: ") +
           lines[i] + "\n";
  if (p.next.unwritable) out += "If it cannot write: " + ifUnwritable(p) + "\n";
  if (!p.scene.stateProblem.empty()) out += "Warning:        " + p.scene.stateProblem + "\n";
  if (std::string warning = checksWarning(p); !warning.empty())
    out += "Warning:        " + warning + "\n";
  printOut(out);
}

// Adds every name on every run, with an empty value where it does not apply, so a script can read
// any of them without first asking which kind of boot it is.
void printForScripts(const Prediction& p) {
  const BootPlan& plan = p.next.plan;
  const BootRecord& first = p.next.starts.record;
  const int64_t boot = p.next.boot;
  std::vector<std::string> moved;
  for (const UnusableName& name : p.movedAside) moved.push_back(name.path);
  ScriptValues v;
  // The kind of the program that will start, which may differ from plan.kind when an earlier
  // program in the list cannot run.
  v.emplace_back("kind", std::string(bootKindName(first.kind)));
  v.emplace_back("slot", slotText(first.slot));
  v.emplace_back("switch_to", slotText(plan.switchTo));
  // foreseeBoot leaves the number at 0 for a boot that is not counted, and that is shown as empty,
  // not as boot 0.
  v.emplace_back("boot", boot ? std::to_string(boot) : "");
  v.emplace_back("attempts", std::to_string(p.config.attempts));
  v.emplace_back("attempts_left", plan.arm ? std::to_string(p.config.attempts - boot) : "");
  v.emplace_back("writes", p.next.writes ? "yes" : "no");
  v.emplace_back("moves_aside", joined(moved, " "));
  v.emplace_back("arms", plan.arm ? "yes" : "no");
  // One name for two sources: an armed boot shows the configured wait, otherwise the plan's own
  // wait if it sets one, else nothing.
  v.emplace_back("panic_reboot", plan.arm            ? std::to_string(p.config.panicReboot.count())
                                 : plan.panicSeconds ? std::to_string(*plan.panicSeconds)
                                                     : "");
  v.emplace_back("rescue", first.kind == BootKind::rescue ? p.next.starts.path : "");
  v.emplace_back("spent_boots", plan.spentWrite ? std::to_string(plan.spentWrite->boots) : "");
  v.emplace_back("watchdog_timeout", plan.arm && p.config.watchdog
                                         ? std::to_string(p.config.watchdogTimeout.count())
                                         : "");
  v.emplace_back("confirm_deadline",
                 plan.arm ? std::to_string(p.config.confirmDeadline.count()) : "");
  v.emplace_back("programs", joined(programPaths(plan), " "));
  v.emplace_back("log", joined(loggedLines(plan), "\n"));
  v.emplace_back("if_unwritable", ifUnwritable(p));
  v.emplace_back("state_problem", p.scene.stateProblem);
  v.emplace_back("checks", std::to_string(p.checks.checks));
  v.emplace_back("checks_worst_case", std::to_string(p.checks.end.count()));
  v.emplace_back("checks_warning", checksWarning(p));
  printOut(formatScriptLines(v));
}

}  // namespace

// Succeeds whatever the prediction says: a damaged state or checks that take too long are part of
// the output and do not change the exit status.
Status cmdPlan(bool forScripts) {
  const Prediction prediction = predict();
  if (forScripts)
    printForScripts(prediction);
  else
    printForPeople(prediction);
  return success();
}
