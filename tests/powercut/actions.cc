// SPDX-License-Identifier: GPL-2.0-or-later
// The six recorded runs of the power-cut sweep and the states each may
// leave behind.
#include "powercut/actions.h"

#include <unistd.h>

#include <algorithm>
#include <random>
#include <set>

namespace powercut {
namespace {

// A shell script that answers -version with EXIT_CODE, padded with comment
// lines to SIZE bytes; the shell stops reading at its exit line.
std::string buildScript(const std::string& version, int exitCode, size_t size,
                        unsigned seed) {
  std::string s = "#!/bin/sh\n# init " + version + "\nexit " +
                  std::to_string(exitCode) + "\n";
  std::mt19937 rng(seed);
  static const char letters[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  while (s.size() < size) {
    std::string line = "# ";
    for (int i = 0; i < 61; ++i) line += letters[rng() % 62];
    s += line + "\n";
  }
  s.resize(size);
  return s;
}

Entry file(const std::string& content, mode_t mode) {
  return {"file", content, mode};
}
Entry link(const std::string& text) { return {"link", text, 0}; }

Snapshot arranged(const std::string& active, const Entry& a, const Entry& b) {
  return {{"init", link("init-" + active)},
          {"init-a", a},
          {"init-b", b},
          {"init.slot", file(active, 0644)}};
}

std::string prepareArranged(const std::string& boot, const Builds& b) {
  for (const std::string& problem :
       {writeFile(boot + "/init-a", b["C"], 0755),
        writeFile(boot + "/init-b", b["P"], 0755),
        writeFile(boot + "/init.slot", "a", 0644)}) {
    if (!problem.empty()) return problem;
  }
  if (symlink("init-a", (boot + "/init").c_str()) != 0)
    return sysError("symlink " + boot + "/init");
  return "";
}

bool slotFits(const Snapshot& s, const std::string& name,
              const std::vector<Content>& allowed) {
  auto it = s.find(name);
  if (it == s.end())
    return std::find(allowed.begin(), allowed.end(), std::nullopt) != allowed.end();
  const Entry& e = it->second;
  // Complete and executable by everyone, as the copy makes every slot.
  return e.kind == "file" && (e.mode & 0111) == 0111 &&
         std::find(allowed.begin(), allowed.end(), Content(e.data)) != allowed.end();
}

}  // namespace

std::string Builds::path(const std::string& label) const {
  return dir + "/init-" + label;
}

Builds makeBuilds(const std::string& dir) {
  Builds b;
  b.dir = dir;
  b.contents = {
      {"C", buildScript("1.0", 0, 400 << 10, 1)},
      {"P", buildScript("0.9", 0, 336 << 10, 2)},
      {"N", buildScript("2.0", 0, 464 << 10, 3)},
      {"M", buildScript("2.1", 0, 368 << 10, 4)},
      {"R", buildScript("3.0", 1, 432 << 10, 5)},
  };
  return b;
}

const std::vector<Action>& actions(const Builds& b) {
  const Content absent = std::nullopt;
  const Content C = b["C"], P = b["P"], N = b["N"], M = b["M"], R = b["R"];
  const std::vector<Stage> setupStages = {{std::nullopt, {absent, C}, {absent, C}},
                                          {"init-a", {C}, {C}}};
  const Promise setupDone{"✓ Setup complete — active slot: a", {{"init-a", {C}, {C}}}};
  static const std::vector<Action> list = {
      {"setup_plain", {{"-setup"}}, {0}, setupStages, {setupDone},
       [](const std::string& boot, const Builds& b) {
         return writeFile(boot + "/init", b["C"], 0755);
       }},
      // The init is a link to a program outside the device.
      {"setup_linked", {{"-setup"}}, {0}, setupStages, {setupDone},
       [](const std::string& boot, const Builds& b) {
         if (symlink((b.dir + "/firmware-init").c_str(), (boot + "/init").c_str()) != 0)
           return sysError("symlink " + boot + "/init");
         return std::string();
       }},
      {"update_good", {{"-update", b.path("N")}}, {0},
       {{"init-a", {C}, {P, N}}, {"init-b", {C}, {N}}},
       {{"✓ Init updated — active slot: b", {{"init-b", {C}, {N}}}}},
       prepareArranged},
      // The link never leaves slot a; slot b goes from the old build to the
      // rejected one and back to a copy of slot a, which the revert reports.
      {"update_rejected", {{"-update", b.path("R")}}, {1},
       {{"init-a", {C}, {P, R, C}}},
       {{"   Reverting slot b... ✓", {{"init-a", {C}, {C}}}}},
       prepareArranged},
      {"rollback", {{"-rollback"}}, {0},
       {{"init-a", {C}, {P}}, {"init-b", {C}, {P}}},
       {{"✓ Rollback complete — active slot: b", {{"init-b", {C}, {P}}}}},
       prepareArranged},
      // A second update right after the first: slot a takes M only once the
      // link has left it.
      {"update_twice", {{"-update", b.path("N")}, {"-update", b.path("M")}}, {0, 0},
       {{"init-a", {C}, {P, N}}, {"init-b", {C, M}, {N}}, {"init-a", {M}, {N}}},
       {{"✓ Init updated — active slot: b", {{"init-b", {C, M}, {N}}, {"init-a", {M}, {N}}}},
        {"✓ Init updated — active slot: a", {{"init-a", {M}, {N}}}}},
       prepareArranged},
  };
  return list;
}

std::string stageProblem(const std::vector<Stage>& stages, const Snapshot& start,
                         const Snapshot& s) {
  auto init = s.find("init");
  if (init == s.end()) return "init is missing";
  for (const Stage& stage : stages) {
    bool initFits = stage.link ? init->second == link(*stage.link)
                               : start.contains("init") && init->second == start.at("init");
    if (initFits && slotFits(s, "init-a", stage.slotA) &&
        slotFits(s, "init-b", stage.slotB))
      return "";
  }
  return "init and the slots are in none of the allowed arrangements";
}

std::string bootProblem(const std::vector<Stage>& stages, const Snapshot& start,
                        const Snapshot& s) {
  if (std::string problem = stageProblem(stages, start, s); !problem.empty())
    return problem;
  // The record is not synced: it may be lost, stale, or a file whose size
  // reached the disk before its data.
  if (auto it = s.find("init.slot"); it != s.end()) {
    static const std::set<std::string> allowed = {"a", "b", "", std::string(1, '\0')};
    if (it->second.kind != "file" || !allowed.contains(it->second.data))
      return "the slot record is neither a letter, empty nor a zero byte";
  }
  static const std::set<std::string> known = {"init", "init-a", "init-b", "init.slot",
                                              "init.slot.tmp", ".init-link-tmp"};
  for (const auto& [name, entry] : s) {
    if (!known.contains(name) && !isCopyStaging(name)) return "unexpected entry " + name;
  }
  return "";
}

bool isCopyStaging(const std::string& name) {
  const std::string prefix = ".init-tmp-";
  return name.size() > prefix.size() && name.starts_with(prefix) &&
         name.find_first_not_of("0123456789", prefix.size()) == std::string::npos;
}

Snapshot expectedAfterRerun(const Action& action, const Builds& b,
                            const Snapshot& afterCrash) {
  const std::string& name = action.name;
  if (name == "setup_plain" || name == "setup_linked") {
    // Slots copied before the crash keep the mode they got then.
    mode_t mode = name == "setup_plain" ? 0755 : 0751;
    return arranged("a", file(b["C"], mode), file(b["C"], mode));
  }
  if (name == "update_good") return arranged("b", file(b["C"], 0755), file(b["N"], 0755));
  if (name == "update_rejected")
    return arranged("a", file(b["C"], 0755), file(b["C"], 0755));
  if (name == "rollback") {
    auto init = afterCrash.find("init");
    bool onA = init != afterCrash.end() && init->second == link("init-a");
    return arranged(onA ? "b" : "a", file(b["C"], 0755), file(b["P"], 0755));
  }
  return arranged("a", file(b["M"], 0755), file(b["N"], 0755));
}

}  // namespace powercut
