// SPDX-License-Identifier: GPL-2.0-or-later
// Follows a path through all its symbolic links, component by component, to
// the path of the file it finally names.
#pragma once

#include <string>

#include "base/error.h"

// PATH must be absolute. The result is absolute and clean (no "." or ".."
// parts, no doubled or trailing slashes); a relative link text is taken from
// the link's own directory. A failure names its step, as "lstat PATH: reason"
// or "readlink PATH: reason"; more than 255 links fail as
// "EvalSymlinks: too many links".
Result<std::string> resolveLinks(const std::string& path);
