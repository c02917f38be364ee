// SPDX-License-Identifier: GPL-2.0-or-later
#include "support/action_model.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "guard/candidate_record.h"
#include "support/boot_names.h"
#include "support/files.h"
#include "support/messages.h"

namespace support {
namespace {

// TEXT, one line of the tool's dialogue, without its line end.
std::string line(std::string text) {
  if (text.ends_with('\n')) text.pop_back();
  return text;
}

BootSnapshot arrangedOf(std::string_view active, std::string_view contentA,
                        std::string_view contentB, mode_t mode = 0755) {
  return arranged(active, fileEntry(contentA, mode), fileEntry(contentB, mode));
}

// Slot a active with build C, slot b holding SLOT_B (the build before it).
void prepareArranged(const std::string& boot, const Builds& b,
                     std::string_view slotB = "P") {
  putFile(boot + "/init-a", b["C"], 0755);
  putFile(boot + "/init-b", b[slotB], 0755);
  makeLink("init-a", boot + "/init");
  putFile(boot + "/init.slot", "a", 0644);
}

// Once the link names slot a, both slots are complete and setup only
// rewrites the record. The slots keep the mode of the program copied, made
// executable by everyone.
Finish setupFinish(const Builds& b, const BootSnapshot& s, mode_t slotMode) {
  const bool linked = linkTextOf(s) == "init-a";
  return {.lastLine = linked ? kAlreadyArranged : kSetupDone,
          .disk = arrangedOf("a", b["C"], b["C"], slotMode)};
}

bool slotFits(const BootSnapshot& s, const std::string& name,
              const std::vector<Content>& allowed) {
  auto it = s.find(name);
  if (it == s.end())
    return std::find(allowed.begin(), allowed.end(), std::nullopt) !=
           allowed.end();
  const BootEntry& e = it->second;
  // Complete and executable by everyone, as the copy makes every slot.
  return e.kind == "file" && (e.mode & 0111) == 0111 &&
         std::find(allowed.begin(), allowed.end(), Content(e.data)) !=
             allowed.end();
}

// Whether OUT holds LINE as a whole line at or after FROM; FROM moves past it.
bool printed(std::string_view out, const std::string& line, size_t& from) {
  const std::string wanted = line + "\n";
  for (size_t at = out.find(wanted, from); at != std::string_view::npos;
       at = out.find(wanted, at + 1)) {
    if (at == 0 || out[at - 1] == '\n') {
      from = at + wanted.size();
      return true;
    }
  }
  return false;
}

}  // namespace

std::vector<ActionModel> actionModels(const Builds& b) {
  const Content absent = std::nullopt;
  const Content C = b["C"], P = b["P"], N = b["N"], M = b["M"], R = b["R"];
  auto tool = [](std::vector<std::string> args, int exitCode = 0) {
    return Invocation{kToolProgram, std::move(args), Start::command, exitCode};
  };
  // Before the link moves, either slot may be absent or complete.
  const std::vector<Stage> setupStages = {
      {std::nullopt, {absent, C}, {absent, C}}, {"init-a", {C}, {C}}};
  const Promise setupDone{line(kSetupDone), {{"init-a", {C}, {C}}}};
  return {
      {.name = "setup_plain",
       .runs = {tool({"-setup"})},
       .prepare =
           [](const std::string& boot, const Builds& b) {
             putFile(boot + "/init", b["C"], 0755);
           },
       .stages = setupStages,
       .promises = {setupDone},
       .rerun = [](const Builds& b,
                   const BootSnapshot& s) { return setupFinish(b, s, 0755); }},
      // A link to a program outside the boot directory: the copies cross
      // file systems, so they take the read and write loop.
      {.name = "setup_linked",
       .runs = {tool({"-setup"})},
       .prepare =
           [](const std::string& boot, const Builds& b) {
             makeLink(b.firmwareInit(), boot + "/init");
           },
       .stages = setupStages,
       .promises = {setupDone},
       .rerun = [](const Builds& b,
                   const BootSnapshot& s) { return setupFinish(b, s, 0751); }},
      // Slot b holds the old build, a partial copy never shows, until the
      // link names it; from then on it holds the new build, which a rerun
      // finds identical to the active slot.
      {.name = "update_good",
       .runs = {tool({"-update", b.path("N")})},
       .prepare = [](const std::string& boot, const Builds& b) { prepareArranged(boot, b); },
       .stages = {{"init-a", {C}, {P, N}}, {"init-b", {C}, {N}}},
       .promises = {{line(updated("b")), {{"init-b", {C}, {N}}}}},
       .rerun =
           [](const Builds& b, const BootSnapshot& s) {
             const bool switched = linkTextOf(s) == "init-b";
             return Finish{
                 .lastLine = switched ? kIdenticalBuild : updated("b"),
                 .disk = arrangedOf("b", b["C"], b["N"])};
           }},
      // The link never leaves slot a; slot b goes from the old build to the
      // rejected one and back to a copy of slot a, which the revert reports.
      {.name = "update_rejected",
       .runs = {tool({"-update", b.path("R")}, 1)},
       .prepare = [](const std::string& boot, const Builds& b) { prepareArranged(boot, b); },
       .stages = {{"init-a", {C}, {P, R, C}}},
       .promises = {{reverting("b") + " ✓", {{"init-a", {C}, {C}}}}},
       .rerun =
           [](const Builds& b, const BootSnapshot&) {
             return Finish{.lastLine = reverting("b") + " ✓\n",
                           .err = verificationFailed("exit status 1"),
                           .disk = arrangedOf("a", b["C"], b["C"])};
           }},
      // Rollback switches from whatever it finds: one that got as far as
      // the switch is rolled back again by the rerun.
      {.name = "rollback",
       .runs = {tool({"-rollback"})},
       .prepare = [](const std::string& boot, const Builds& b) { prepareArranged(boot, b); },
       .stages = {{"init-a", {C}, {P}}, {"init-b", {C}, {P}}},
       .promises = {{line(rollbackDone("b")), {{"init-b", {C}, {P}}}}},
       .rerun =
           [](const Builds& b, const BootSnapshot& s) {
             const std::string target = linkTextOf(s) == "init-a" ? "b" : "a";
             return Finish{.lastLine = rollbackDone(target),
                           .disk = arrangedOf(target, b["C"], b["P"])};
           }},
      // A second update right after the first: slot a takes M only once
      // the link has left it. Whatever the interruption left, the rerun's
      // second update ends on slot a.
      {.name = "update_twice",
       .runs = {tool({"-update", b.path("N")}), tool({"-update", b.path("M")})},
       .prepare = [](const std::string& boot, const Builds& b) { prepareArranged(boot, b); },
       .stages = {{"init-a", {C}, {P, N}},
                  {"init-b", {C, M}, {N}},
                  {"init-a", {M}, {N}}},
       .promises = {{line(updated("b")),
                     {{"init-b", {C, M}, {N}}, {"init-a", {M}, {N}}}},
                    {line(updated("a")), {{"init-a", {M}, {N}}}}},
       .rerun =
           [](const Builds& b, const BootSnapshot&) {
             return Finish{.lastLine = updated("a"),
                           .disk = arrangedOf("a", b["M"], b["N"])};
           }},
  };
}

std::string stageProblem(const std::vector<Stage>& stages,
                         const BootSnapshot& start, const BootSnapshot& s,
                         const std::string& guard, const std::string& candidate) {
  auto init = s.find("init");
  if (init == s.end()) return "init is missing";
  bool arranged = false;
  for (const Stage& stage : stages) {
    const bool initFits =
        stage.link ? init->second == linkEntry(*stage.link)
                   : start.contains("init") && init->second == start.at("init");
    if (!initFits || !slotFits(s, "init-a", stage.slotA) ||
        !slotFits(s, "init-b", stage.slotB))
      continue;
    arranged = true;
    const bool guardFits =
        stage.guard.empty() ||
        std::find(stage.guard.begin(), stage.guard.end(), guard) != stage.guard.end();
    const bool candidateFits =
        stage.candidate.empty() ||
        std::find(stage.candidate.begin(), stage.candidate.end(), candidate) != stage.candidate.end();
    if (guardFits && candidateFits) return "";
  }
  if (arranged)
    return "the boot guard's state \"" + guard + "\"" +
           (candidate.empty() ? "" : " and its upgrade's \"" + candidate + "\"") +
           " do not go with init and the slots";
  return "init and the slots are in none of the allowed arrangements";
}

std::string bootProblem(const ActionModel& action, Interruption interruption,
                        const BootSnapshot& start, const BootSnapshot& s,
                        const std::string& guard, const std::string& candidate) {
  if (std::string problem = stageProblem(action.stages, start, s, guard, candidate);
      !problem.empty())
    return problem;
  if (auto it = s.find("init.slot"); it != s.end()) {
    const std::string& data = it->second.data;
    const bool letter = data == "a" || data == "b";
    // The record's size may reach the disk before its data.
    const bool unwritten = data.empty() || data == std::string(1, '\0');
    if (it->second.kind != "file" ||
        !(letter || (interruption == Interruption::powerCut && unwritten)))
      return interruption == Interruption::kill
                 ? "the slot record is neither a nor b"
                 : "the slot record is neither a letter, empty nor a zero byte";
  }
  for (const auto& [name, entry] : s)
    if (!isKnownBootName(name)) return "unexpected entry " + name;
  return "";
}

std::string promiseProblem(const ActionModel& action, std::string_view out,
                           const BootSnapshot& start, const BootSnapshot& s,
                           const std::string& guard, const std::string& candidate) {
  size_t from = 0;
  for (const Promise& promise : action.promises) {
    if (!printed(out, promise.line, from)) break;
    if (std::string problem = stageProblem(promise.stages, start, s, guard, candidate);
        !problem.empty())
      return "reported \"" + promise.line + "\", then: " + problem;
  }
  return "";
}

std::vector<ActionModel> guardActionModels(const Builds& b) {
  const Content C = b["C"], N = b["N"], F = b["F"], P = b["P"];
  const Invocation boot{kGuardProgram, {}, Start::boot, 0};
  const Invocation adopt{kGuardProgram, {"adopt"}, Start::command, 0};
  const Invocation rollback{kToolProgram, {"-rollback"}, Start::command, 0};
  const Invocation stage{kGuardProgram, {"stage", kCandidateSource}, Start::device, 0};
  // C confirmed in slot a, the build in slot b active and not confirmed.
  const std::vector<Invocation> onTrial = {adopt, rollback};
  std::vector<Invocation> usedUp = onTrial;
  usedUp.insert(usedUp.end(), {boot, boot, boot});
  return {
      // The attempt is synced before the build starts.
      {.name = "guard_trial",
       .runs = {boot},
       .prepare = [](const std::string& boot,
                     const Builds& b) { prepareArranged(boot, b, "N"); },
       .stages = {{"init-b", {C}, {N}, {"confirmed a", "confirmed a; trial b 1"}}},
       .promises = {{"booted N trial",
                     {{"init-b", {C}, {N}, {"confirmed a; trial b 1"}}}}},
       .setup = onTrial,
       .settling = Settling{.counted = "N", .settled = "C"}},
      // The fallback is written as pending, the link switched and the
      // record rewritten, the fallback written as done; then C starts.
      {.name = "guard_fallback",
       .runs = {boot},
       .prepare = [](const std::string& boot,
                     const Builds& b) { prepareArranged(boot, b, "N"); },
       .stages = {{"init-b", {C}, {N},
                   {"confirmed a; trial b 3",
                    "confirmed a; trial b 3; fallback pending b to a"}},
                  {"init-a", {C}, {N},
                   {"confirmed a; trial b 3; fallback pending b to a",
                    "confirmed a; fallback done b to a"}}},
       .promises = {{"booted C fallback",
                     {{"init-a", {C}, {N}, {"confirmed a; fallback done b to a"}}}}},
       .setup = usedUp,
       .settling = Settling{.counted = "N", .settled = "C"}},
      // No confirmed build to return to (the state was lost): after N's
      // attempts the switch to slot a is written as pending, the link
      // switched and the record rewritten, the switch written as done with
      // F's attempt counted; then F starts on trial and confirms itself.
      {.name = "guard_switch",
       .runs = {boot},
       .prepare =
           [](const std::string& boot, const Builds& b) {
             putFile(boot + "/init-a", b["F"], 0755);
             putFile(boot + "/init-b", b["N"], 0755);
             makeLink("init-a", boot + "/init");
             putFile(boot + "/init.slot", "a", 0644);
           },
       .stages = {{"init-b", {F}, {N}, {"trial b 3", "trial b 3; fallback pending b to a"}},
                  {"init-a", {F}, {N},
                   {"trial b 3; fallback pending b to a",
                    "trial a 1; trial b 3; fallback done b to a",
                    "confirmed a; trial b 3; fallback done b to a"}}},
       .promises = {{"booted F trial",
                     {{"init-a", {F}, {N},
                       {"trial a 1; trial b 3; fallback done b to a",
                        "confirmed a; trial b 3; fallback done b to a"}}}},
                    {"confirmed F",
                     {{"init-a", {F}, {N}, {"confirmed a; trial b 3; fallback done b to a"}}}}},
       .setup = {rollback, boot, boot, boot},
       .settling = Settling{.counted = "N", .settled = "F"}},
      // The link names a slot that holds nothing: the switch back to C is
      // written as pending, the link switched and the record rewritten, the
      // switch written as done; then C starts, confirmed.
      {.name = "guard_repair",
       .runs = {boot},
       .prepare = [](const std::string& boot,
                     const Builds& b) { prepareArranged(boot, b, "N"); },
       .stages = {{"init-b", {C}, {std::nullopt},
                   {"confirmed a", "confirmed a; fallback pending b to a"}},
                  {"init-a", {C}, {std::nullopt},
                   {"confirmed a; fallback pending b to a", "confirmed a; fallback done b to a"}}},
       .promises = {{"booted C confirmed",
                     {{"init-a", {C}, {std::nullopt}, {"confirmed a; fallback done b to a"}}}}},
       .setup = onTrial,
       .settling = Settling{.settled = "C"},
       .afterSetup = [](const std::string& boot) { removeEntry(boot + "/init-b"); }},
      // The attempt, then the build's own confirmation.
      {.name = "guard_confirm",
       .runs = {boot},
       .prepare = [](const std::string& boot,
                     const Builds& b) { prepareArranged(boot, b, "F"); },
       .stages = {{"init-b", {C}, {F},
                   {"confirmed a", "confirmed a; trial b 1", "confirmed a; confirmed b"}}},
       .promises = {{"booted F trial", {{"init-b", {C}, {F}, {"confirmed a; trial b 1",
                                                              "confirmed a; confirmed b"}}}},
                    {"confirmed F", {{"init-b", {C}, {F}, {"confirmed a; confirmed b"}}}}},
       .setup = onTrial,
       .settling = Settling{.settled = "F"}},
      // C and N never confirm and have used their attempts, and the device
      // has written seven of the eight boots that may write in that state:
      // the eighth records the switch to the other build's slot as pending,
      // switches the link, records it as done with the turn counted, and
      // writes its count and the history; from then on a boot writes
      // nothing.
      {.name = "guard_spent",
       .runs = {boot},
       .prepare = [](const std::string& boot,
                     const Builds& b) { prepareArranged(boot, b, "N"); },
       .stages = {{"init-a", {C}, {N},
                   {"trial a 7; trial b 6; fallback done b to a",
                    "trial a 7; trial b 6; fallback pending a to b"}},
                  {"init-b", {C}, {N},
                   {"trial a 7; trial b 6; fallback pending a to b",
                    "trial a 7; trial b 7; fallback done a to b"}}},
       .promises = {{"booted N untried",
                     {{"init-b", {C}, {N}, {"trial a 7; trial b 7; fallback done a to b"}}}}},
       .setup = std::vector<Invocation>(13, boot),
       .settling = Settling{.spent = {"C", "N"}}},
      // The candidate staged (its file placed, synced, renamed, then its
      // record), and the boot that tries it: the attempt recorded before
      // process 1 goes to the candidate, which starts C as planned.
      {.name = "guard_candidate_trial",
       .runs = {stage, boot},
       .prepare = [](const std::string& boot,
                     const Builds& b) { prepareArranged(boot, b); },
       .stages = {{"init-a", {C}, {P}, {"confirmed a"},
                   {"trusted none", "trusted pending 0 named", "trusted pending 1 named"}}},
       .promises = {{"booted C confirmed",
                     {{"init-a", {C}, {P}, {"confirmed a"}, {"trusted pending 1 named"}}}}},
       .setup = {adopt},
       .settling = Settling{.settled = "C"},
       .kernelGuardOnDisk = true},
      // Its trial promoted nothing (C confirms nothing); with one candidate
      // attempt, the next boot drops it and boots C.
      {.name = "guard_candidate_drop",
       .runs = {boot},
       .prepare = [](const std::string& boot,
                     const Builds& b) { prepareArranged(boot, b); },
       .stages = {{"init-a", {C}, {P}, {"confirmed a"},
                   {"trusted pending 1 named", "trusted dropped"}}},
       .promises = {{"booted C confirmed",
                     {{"init-a", {C}, {P}, {"confirmed a"}, {"trusted dropped"}}}}},
       .setup = {adopt, stage, boot},
       .settling = Settling{.settled = "C"},
       .kernelGuardOnDisk = true},
      // F, confirmed in slot a, confirms its boot: the candidate that
      // started it is renamed over the kernel's path, then its record says
      // promoted. Cut between the two, the record names a file that is
      // gone, and the next confirmation records the promotion.
      {.name = "guard_promote",
       .runs = {boot},
       .prepare =
           [](const std::string& boot, const Builds& b) {
             putFile(boot + "/init-a", b["F"], 0755);
             putFile(boot + "/init-b", b["P"], 0755);
             makeLink("init-a", boot + "/init");
             putFile(boot + "/init.slot", "a", 0644);
           },
       .stages = {{"init-a", {F}, {P}, {"confirmed a"},
                   {"trusted pending 0 named", "trusted pending 1 named", "candidate pending 1",
                    "candidate promoted"}}},
       .promises = {{"confirmed F", {{"init-a", {F}, {P}, {"confirmed a"}, {"candidate promoted"}}}}},
       .setup = {adopt, stage},
       .settling = Settling{.settled = "F"},
       .kernelGuardOnDisk = true},
  };
}

namespace {

// The file at PATH, when it is a regular one; none otherwise.
std::optional<std::string> regularFile(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

}  // namespace

std::string candidateSummary(const std::string& bootDir, const std::string& sbinDir,
                             const std::string& trusted, const std::string& candidate) {
  const auto kernel = regularFile(sbinDir + "/slotflip-guard");
  const std::string held = kernel == trusted ? "trusted" : kernel == candidate ? "candidate" : "broken";
  const auto text = regularFile(bootDir + "/guard.candidate");
  if (!text) return held + " none";
  auto record = parseCandidateRecord(*text);
  if (!record.ok()) return held + " unreadable";
  const CandidateRecord& r = record.value();
  if (r.fate != CandidateFate::pending) return held + " " + std::string(candidateFateName(r.fate));
  std::string out = held + " pending " + std::to_string(r.attempts);
  const std::string file = sbinDir + "/.slotflip-guard.candidate";
  struct stat st {};
  if (regularFile(file) == candidate && lstat(file.c_str(), &st) == 0 && buildIdOf(st) == r.build)
    out += " named";
  return out;
}

std::string settlingProblem(const Settling& settling,
                            const std::vector<std::string>& booted,
                            int countedBefore) {
  const int allowed = std::max(0, settling.attempts - countedBefore);
  const std::string counted = "booted " + settling.counted + " ";
  const std::string settled = "booted " + settling.settled + " ";
  int countedBoots = 0;
  for (size_t i = 0; i < booted.size(); ++i) {
    if (!settling.counted.empty() && booted[i].starts_with(counted) &&
        ++countedBoots > allowed)
      return settling.counted + " booted " + std::to_string(countedBoots) +
             " times after the cut, with " + std::to_string(allowed) +
             " attempts left";
    if (!booted[i].starts_with(settled)) continue;
    // From the next boot on, nothing changes any more.
    if (i + 1 < booted.size() && booted[i + 1] == settled + "confirmed") return "";
    return "after \"" + booted[i] + "\" the next boot was \"" +
           (i + 1 < booted.size() ? booted[i + 1] : std::string("none")) +
           "\", not \"" + settled + "confirmed\"";
  }
  return "never settled on " + settling.settled + " in " +
         std::to_string(booted.size()) + " boots";
}

std::string spentProblem(const Settling& settling, const std::vector<std::string>& booted,
                         const std::vector<bool>& changed) {
  for (size_t i = 0; i < booted.size(); ++i) {
    const bool spentBuild =
        std::any_of(settling.spent.begin(), settling.spent.end(), [&](const std::string& label) {
          return booted[i].starts_with("booted " + label + " ");
        });
    if (!spentBuild)
      return "boot " + std::to_string(i + 1) + " after the cut started none of the spent builds: \"" +
             booted[i] + "\"";
    if (i > 0 && changed[i])
      return "boot " + std::to_string(i + 1) +
             " after the cut changed the boot directory, past the boots that may write";
  }
  return "";
}

std::string statusProblem(const RunResult& status, const BootSnapshot& s) {
  if (status.exitCode != 0)
    return "-status ends with " + ::testing::PrintToString(status);
  const std::string link = linkTextOf(s);
  if ((link == "init-a" || link == "init-b") &&
      status.out.find("\n" + activeLine(link.substr(5)) + "\n") ==
          std::string::npos)
    return "-status names another slot than the link: " + status.out;
  return "";
}

BootSnapshot expectedAfterRerun(const Finish& finish,
                                const BootSnapshot& interrupted,
                                std::string_view rerunOut) {
  const bool copied =
      rerunOut.find(kCreatingSlotA) != std::string_view::npos ||
      rerunOut.find(writingSlot("a")) != std::string_view::npos ||
      rerunOut.find(writingSlot("b")) != std::string_view::npos;
  BootSnapshot disk = finish.disk;
  for (const auto& [name, entry] : interrupted)
    if (isCopyStagingName(name) && !copied) disk[name] = entry;
  return disk;
}

std::string linkTextOf(const BootSnapshot& s, const std::string& name) {
  auto it = s.find(name);
  return it != s.end() && it->second.kind == "link" ? it->second.data : "";
}

std::string lastLine(std::string_view out) {
  std::string_view body = out.substr(0, out.size() - out.ends_with('\n'));
  return std::string(out.substr(body.rfind('\n') + 1));
}

}  // namespace support
