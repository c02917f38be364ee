// SPDX-License-Identifier: GPL-2.0-or-later
// make_device_root ROOT [--own-programs] [--slotflip PATH] [--guard PATH]:
// lays out a device's root file system at ROOT as device_root.h describes
// it, for the suites that are no C++ (the integrations' shell tests, the
// virtual machines' disks). Without --own-programs the device sees the
// host's programs read-only through bind mounts, which go with the caller's
// mount namespace; with it, the root brings its own. PATH is installed as
// ROOT/usr/sbin/slotflip or slotflip-guard; without --slotflip a device that
// sees the host's programs gets the built slotflip. Exits 1 with one line
// naming the failed steps, 2 for a wrong command line.
#include <cstdio>
#include <string>
#include <vector>

#include "support/device_root.h"
#include "support/files.h"
#include "support/problems.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  support::DeviceRootOptions options;
  options.guard.clear();
  bool wrong = args.empty();
  for (size_t i = 0; i < args.size() && !wrong; ++i) {
    if (i == 0 && !args[i].starts_with("--")) {
      options.root = args[i];
    } else if (args[i] == "--own-programs") {
      options.hostPrograms = false;
    } else if ((args[i] == "--slotflip" || args[i] == "--guard") && i + 1 < args.size()) {
      (args[i] == "--guard" ? options.guard : options.slotflip) = args[i + 1];
      ++i;
    } else {
      wrong = true;
    }
  }
  if (wrong || options.root.empty() || options.root[0] != '/') {
    std::fputs("usage: make_device_root /ROOT [--own-programs] [--slotflip PATH] [--guard PATH]\n",
               stderr);
    return 2;
  }
  const std::string parent = options.root.substr(0, options.root.rfind('/'));
  support::allowWritesBelow(parent.empty() ? "" : parent);
  support::CollectedProblems problems;
  support::makeDeviceRoot(options);
  const std::string failed = problems.take();
  if (failed.empty()) return 0;
  std::fprintf(stderr, "make_device_root: %s\n", failed.c_str());
  return 1;
}
