// SPDX-License-Identifier: GPL-2.0-or-later
#include "powercut/options.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include "support/action_model.h"

namespace powercut {
namespace {

// Empty pieces are dropped, so "ext4,,xfs," gives ext4 and xfs, and an empty text gives an empty
// list. For --actions an empty list means every action.
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, sep))
    if (!part.empty()) parts.push_back(part);
  return parts;
}

}  // namespace

// Options take effect from left to right over the defaults already in o, so a repeated option
// replaces its earlier value. On a complaint, o keeps whatever was set before the bad argument.
std::string parseOptions(int argc, char** argv, Options& o) {
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string a = argv[i];
      // Moves the loop's own i on to the value, so the next round starts at the argument after it.
      // The next argument is taken whatever it looks like: "--tool --guard" makes "--guard" the
      // tool's path. At the end of argv the throw lands in the catch below, as in "--seed needs a
      // value".
      auto value = [&]() -> std::string {
        if (i + 1 >= argc) throw std::runtime_error(a + " needs a value");
        return argv[++i];
      };
      if (a == "--tool") o.programs[support::kToolProgram] = value();
      else if (a == "--guard") o.programs[support::kGuardProgram] = value();
      else if (a == "--boot-as-init") o.bootAsInit = value();
      else if (a == "--disk-server") o.diskServer = value();
      else if (a == "--workdir") o.workdir = value();
      else if (a == "--fs") o.fsTypes = split(value(), ',');
      else if (a == "--actions") o.actionNames = split(value(), ',');
      else if (a == "--seed") o.seed = std::stoull(value());
      else if (a == "--every-prefix") o.plan.everyPrefix = true;
      else if (a == "--every-subset-up-to") o.plan.everySubsetUpTo = std::stoul(value());
      else if (a == "--subsets-per-segment") o.plan.subsetsPerSegment = std::stoi(value());
      else if (a == "--subsets-per-run") o.plan.subsetsPerLog = std::stoi(value());
      else if (a == "--mounted") o.mountedSeconds = std::stoi(value());
      else if (a == "--jobs") o.jobs = std::max(1, std::stoi(value()));
      else if (a == "--image-mib") o.imageMiB = std::stoi(value());
      else if (a == "--list") o.maxListed = std::stoi(value());
      else if (a == "--preload") o.preload = value();
      else if (a == "--expect") o.expected = split(value(), ',');
      else if (a == "--require") o.require = true;
      else throw std::runtime_error("unknown option " + a);
    }
  } catch (const std::exception& e) {
    // std::stoi and its kin say only "stoi": name the argument instead.
    return std::string(e.what()).starts_with("sto")
               ? "not a number after an option"
               : e.what();
  }
  // Checked after the loop, so the options may come in any order. The tool has an entry in the map
  // only once --tool was read.
  if (!o.programs.contains(support::kToolProgram) || o.diskServer.empty() ||
      o.workdir.empty())
    return "--tool, --disk-server and --workdir are needed";
  return "";
}

// The failure kinds are the names --expect takes, and they match the keys of kKindMeanings in
// report.cc; a new kind has to be added to both by hand.
std::string usage() {
  return "usage: powercut_sweep --tool PATH --disk-server PATH --workdir DIR\n"
         "         [--guard PATH --boot-as-init PATH]\n"
         "         [--fs ext4,xfs,btrfs] [--actions NAME,...] [--seed N]\n"
         "         [--every-prefix] [--every-subset-up-to N] [--subsets-per-segment N]\n"
         "         [--subsets-per-run N]\n"
         "         [--mounted SECONDS] [--jobs N] [--image-mib N] [--list N]\n"
         "         [--preload SHIM] [--expect KIND,...] [--require]\n"
         "Failure kinds: not-bootable, lost-success, status-fails, rerun-fails,\n"
         "rerun-unfinished, boot-loop, record-unreadable, does-not-mount, checker,\n"
         "harness-fault.\n";
}

}  // namespace powercut
