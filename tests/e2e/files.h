// SPDX-License-Identifier: GPL-2.0-or-later
// File helpers for building a test's boot directory and inspecting it after
// a run. Each one reports a failing system call as a test failure naming the
// call, the path and the reason; writes are refused outside the sandbox.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace e2e {

// Creates or replaces PATH with CONTENT and exactly MODE (no umask applied).
void writeFile(const std::string& path, std::string_view content,
               mode_t mode = 0644);
// An executable shell script: "#!/bin/sh\n" followed by BODY, mode 0755.
void writeScript(const std::string& path, std::string_view body);
// Copies SRC (read from anywhere) to DST with exactly MODE.
void copyFile(const std::string& src, const std::string& dst, mode_t mode);
void makeSymlink(const std::string& text, const std::string& path);
void makeDir(const std::string& path, mode_t mode = 0755);
// Removes a file, link or empty directory.
void removeEntry(const std::string& path);
void changeMode(const std::string& path, mode_t mode);
// Sets both access and modification time to WHEN (whole seconds).
void setMtime(const std::string& path, std::time_t when);

bool exists(const std::string& path);  // without following a link
std::string readFile(const std::string& path);
std::string readLinkText(const std::string& path);
// Entry names in DIR, sorted, without "." and "..".
std::vector<std::string> listDir(const std::string& dir);
// Permission, set-id and sticky bits, without following a link.
mode_t modeOf(const std::string& path);
// "file", "dir", "link", "other" or "missing", without following a link.
std::string kindOf(const std::string& path);

// The SHA-256 of PATH as 64 lower-case hex digits, computed by sha256sum so
// that it does not share code with the tool.
std::string sha256Of(const std::string& path);

}  // namespace e2e
