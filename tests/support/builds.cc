// SPDX-License-Identifier: GPL-2.0-or-later
#include "support/builds.h"

#include <random>

#include "support/files.h"

namespace support {
namespace {

// A shell script that answers -version with EXIT_CODE and, started as
// init, says so ("booted LABEL KIND", KIND being what the boot guard told
// it, see support/action_model.h), runs AS_INIT and exits; padded with
// comment lines to SIZE bytes, which the shell never reads.
std::string paddedScript(const std::string& label, const std::string& version,
                         int exitCode, size_t size, unsigned seed,
                         const std::string& asInit = "") {
  std::string s = "#!/bin/sh\n# init " + version + "\n[ \"$1\" = -version ] && exit " +
                  std::to_string(exitCode) + "\nset -- $SLOTFLIP_GUARD_BOOT\necho \"booted " +
                  label + " ${1:-unguarded}\"\n" + asInit + "exit 0\n";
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

}  // namespace

const std::string& Builds::operator[](std::string_view label) const {
  return contents.find(label)->second;
}

std::string Builds::path(std::string_view label) const {
  return dir + "/init-" + std::string(label);
}

std::string Builds::firmwareInit() const { return dir + "/firmware-init"; }

std::string Builds::labelOf(std::string_view content) const {
  for (const auto& [label, bytes] : contents)
    if (bytes == content) return label;
  return "";
}

Builds smallBuilds(const std::string& dir) {
  return {dir,
          {{"C", kCurrentInit},
           {"P", kPreviousInit},
           {"N", kNewInit},
           {"M", kNextInit},
           {"R", kRejectedInit}}};
}

Builds blockSpanningBuilds(const std::string& dir) {
  return {dir,
          {{"C", paddedScript("C", "1.0", 0, 400 << 10, 1)},
           {"P", paddedScript("P", "0.9", 0, 336 << 10, 2)},
           {"N", paddedScript("N", "2.0", 0, 464 << 10, 3)},
           {"M", paddedScript("M", "2.1", 0, 368 << 10, 4)},
           {"R", paddedScript("R", "3.0", 1, 432 << 10, 5)},
           {"F", paddedScript("F", "2.2", 0, 440 << 10, 6,
                              "/usr/sbin/slotflip-guard confirm && echo \"confirmed F\"\n")}}};
}

void installBuilds(const Builds& builds) {
  for (const auto& [label, content] : builds.contents)
    putFile(builds.path(label), content, 0755);
  putFile(builds.firmwareInit(), builds["C"], 0750);
}

}  // namespace support
