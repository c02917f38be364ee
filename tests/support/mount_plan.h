// SPDX-License-Identifier: GPL-2.0-or-later
// The mounts the end-to-end harness makes, as values, and what they would
// hide. The tests read and run files of the source and build trees (their
// roots, testRoots() in tool.h), which may lie anywhere, /tmp included,
// where the scratch tmpfs goes: the harness binds every root it covers back
// at its own path, and refuses to run when a mount would still hide one.
#pragma once

#include <string>
#include <vector>

namespace support {

struct Mount {
  enum class Kind {
    tmpfs,       // a fresh, empty file system
    bindBack,    // the root at POINT, as it was before the mounts above it
    deviceRoot,  // the device root's directory, whose own mounts lie below it
  };
  Kind kind;
  std::string point;
};

// What the harness mounts, in order, for a test whose files lie below ROOTS
// (absolute paths): the boot directory's tmpfs, the scratch tmpfs, each
// root below the scratch directory bound back (the outermost only: a root
// within another comes with it), and the device root.
std::vector<Mount> harnessMounts(const std::vector<std::string>& roots);

// The roots, of ROOTS, that MOUNTS (made in order) leave showing anything
// but what they held before. A mount covers the mounts made before it at or
// below its point; of those left, a root is hidden when the deepest at or
// above it is not a bind of a root that holds it, or when one other than
// such a bind lies within it.
std::vector<std::string> hiddenRoots(const std::vector<Mount>& mounts,
                                     const std::vector<std::string>& roots);

// Whether PATH is DIR or lies below it ("/tmpfile" is not below "/tmp").
bool isWithin(const std::string& path, const std::string& dir);

}  // namespace support
