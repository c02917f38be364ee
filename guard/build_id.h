// SPDX-License-Identifier: GPL-2.0-or-later
// How the guard recognises the build in a slot without reading it: the
// slot file's inode number, size, and modification and change times. Every
// copy into a slot is a new file renamed over the old one, so a new build
// arrives as another inode, with change times of its own; comparing these
// costs one stat at boot where a digest would read the whole build.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

struct FileTime {
  int64_t seconds = 0;
  int64_t nanoseconds = 0;
  bool operator==(const FileTime&) const = default;
};

struct BuildId {
  uint64_t inode = 0;
  int64_t size = 0;
  FileTime modified, changed;
  bool operator==(const BuildId&) const = default;
};

BuildId buildIdOf(const struct stat& st);

// The build at PATH, following links, when it is a regular file with at
// least one execute bit and some content: what the kernel can start as
// init. Otherwise the stat error, "PATH is not an executable file" or "PATH
// is empty".
Result<BuildId> observeBuild(const std::string& path);

// "INODE SIZE MSEC.MNSEC CSEC.CNSEC", nanoseconds with nine digits.
std::string formatBuildId(const BuildId& id);
// The four fields of formatBuildId; none unless they are exactly that.
std::optional<BuildId> parseBuildId(std::string_view inode,
                                    std::string_view size,
                                    std::string_view modified,
                                    std::string_view changed);

// A decimal number of at most 18 digits, with no sign and no leading zero;
// none otherwise.
std::optional<int64_t> parseCount(std::string_view digits);
// The same with leading zeros allowed, as in a fraction.
std::optional<int64_t> parseDigits(std::string_view digits);
