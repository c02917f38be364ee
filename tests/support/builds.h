// SPDX-License-Identifier: GPL-2.0-or-later
// Init builds and file contents the tests install. The builds print
// nothing, so that everything on the tool's standard output is the tool's
// own; tests about what a trial shows write their own talking builds.
#pragma once

#include <string>

namespace support {

// The running init, the build before it, a build that passes its trial and
// one that fails it. The first and the new build are the same size, so
// telling them apart takes their digests.
inline const std::string kCurrentInit = "#!/bin/sh\n# init 1.0\nexit 0\n";
inline const std::string kPreviousInit = "#!/bin/sh\n# init 0.9\nexit 0\n";
inline const std::string kNewInit = "#!/bin/sh\n# init 2.0\nexit 0\n";
inline const std::string kRejectedInit = "#!/bin/sh\n# init 3.0\nexit 1\n";

// SIZE bytes of varied content, for files sized against a small tmpfs;
// contents with different SEEDs differ.
inline std::string pattern(size_t size, unsigned seed = 0) {
  std::string content(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    content[i] = static_cast<char>((i * 131 + i / 251 + seed) % 253);
  }
  return content;
}

}  // namespace support
