// SPDX-License-Identifier: GPL-2.0-or-later
// File and link helpers for building a test's directory and inspecting it
// after a run, without going through the code under test. A failing system
// call is reported (support/problems.h) naming the call, the path and the
// reason. Writes go only below a directory a test has lent them.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace support {

// The sandbox's mounts and each ScratchDir lend their directory while they
// exist; a write anywhere else is refused, so that a wrong path in a test
// cannot reach the machine's own files.
void allowWritesBelow(const std::string& dir);
void disallowWritesBelow(const std::string& dir);
// A directory within a lent one that is not the test's to write (the
// source tree bound back into the scratch tmpfs): writes below it are
// refused all the same.
void protectBelow(const std::string& dir);
void unprotectBelow(const std::string& dir);

// Creates or replaces PATH with CONTENT and exactly MODE (no umask applied).
void putFile(const std::string& path, std::string_view content,
             mode_t mode = 0644);
void makeDir(const std::string& path, mode_t mode = 0755);
// A symbolic link at PATH holding TEXT.
void makeLink(const std::string& text, const std::string& path);
// Removes a file, link or empty directory.
void removeEntry(const std::string& path);
void changeMode(const std::string& path, mode_t mode);
// Sets both access and modification time to WHEN (whole seconds).
void setMtime(const std::string& path, std::time_t when);

bool exists(const std::string& path);  // without following a link
std::string fileContent(const std::string& path);
std::string readLinkText(const std::string& path);
// Entry names in DIR, sorted, without "." and "..".
std::vector<std::string> listDir(const std::string& dir);
// Permission, set-id and sticky bits, without following a link.
mode_t modeOf(const std::string& path);
// "file", "dir", "link", "other" or "missing", without following a link.
std::string kindOf(const std::string& path);

}  // namespace support
