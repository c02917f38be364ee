// SPDX-License-Identifier: GPL-2.0-or-later
// Init builds and file contents the tests install. The builds print
// nothing, so that everything on the tool's standard output is the tool's
// own; tests about what a trial shows write their own talking builds.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace support {

// The running init, the build before it, a build that passes its trial and
// one that fails it. The first and the new build are the same size, so
// telling them apart takes their digests.
inline const std::string kCurrentInit = "#!/bin/sh\n# init 1.0\nexit 0\n";
inline const std::string kPreviousInit = "#!/bin/sh\n# init 0.9\nexit 0\n";
inline const std::string kNewInit = "#!/bin/sh\n# init 2.0\nexit 0\n";
inline const std::string kRejectedInit = "#!/bin/sh\n# init 3.0\nexit 1\n";
// A second good build, installed after the new one.
inline const std::string kNextInit = "#!/bin/sh\n# init 2.1\nexit 0\n";

// SIZE bytes of varied content, for files sized against a small tmpfs;
// contents with different SEEDs differ.
inline std::string pattern(size_t size, unsigned seed = 0) {
  std::string content(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    content[i] = static_cast<char>((i * 131 + i / 251 + seed) % 253);
  }
  return content;
}

// The builds an action works with, by label: "C" the running init, "P" the
// build before it, "N" a good new build, "M" a second good one and "R" one
// its trial rejects; among the block-spanning builds also "F", a good new
// build that confirms itself to the boot guard when it boots. They are
// installed outside the boot directory.
struct Builds {
  std::string dir;
  std::map<std::string, std::string, std::less<>> contents;

  const std::string& operator[](std::string_view label) const;
  // DIR/init-LABEL.
  std::string path(std::string_view label) const;
  // DIR/firmware-init: a copy of C with mode 0750 that the live link of a
  // device not yet set up may name.
  std::string firmwareInit() const;
  // Which build CONTENT is ("C", ...), or "" for none.
  std::string labelOf(std::string_view content) const;
};

// The small builds above: what the end-to-end sweeps copy hundreds of times.
Builds smallBuilds(const std::string& dir);
// Builds of several hundred KiB with distinct contents, so that every copy
// spans many blocks of a disk: what a power cut may tear. Started as init,
// each prints "booted LABEL KIND", KIND being the first word of what the
// boot guard told it (its SLOTFLIP_GUARD_BOOT), and exits.
Builds blockSpanningBuilds(const std::string& dir);
// Writes every build (mode 0755) and the firmware init into DIR.
void installBuilds(const Builds& builds);

}  // namespace support
