// SPDX-License-Identifier: GPL-2.0-or-later
#include "support/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "support/problems.h"

namespace support {
namespace {

// Changes and inspects a test's files through plain system calls, with a gate in front of every
// change. Two process-wide lists hold the directories lent for writing and the ones protected
// inside them. The helpers that create, alter or remove an entry ask mayWrite first and leave the
// disk alone when it refuses, so a directory has to be lent before anything is put below it. A
// refused or failed write is reported, not returned, and the caller carries on; the inspecting
// helpers need no loan.
std::vector<std::string>& writableDirs() {
  static std::vector<std::string> dirs;
  return dirs;
}

std::vector<std::string>& protectedDirs() {
  static std::vector<std::string> dirs;
  return dirs;
}

// Reads errno, so it has to be called before another library call can overwrite the failed call's
// value.
std::string reason() { return std::strerror(errno); }

// The slash added to DIR keeps siblings out: for "/tmp/x" the prefix is "/tmp/x/", which
// "/tmp/xy/f" does not start with. DIR itself is not within DIR. The comparison is on the text
// alone, and a "/../" anywhere in PATH refuses it.
bool within(const std::string& path, const std::string& dir) {
  std::string prefix = dir + "/";
  return path.compare(0, prefix.size(), prefix) == 0 &&
         path.find("/../") == std::string::npos;
}

bool mayWrite(const std::string& path) {
  // Protection is checked first, so that it wins over a loan of a directory further up. Unlike a
  // lent directory, a protected one is matched itself as well as what lies below it.
  for (const std::string& dir : protectedDirs()) {
    if (path == dir || within(path, dir)) {
      reportProblem("refusing to write " + path + " in the tests' own files");
      return false;
    }
  }
  for (const std::string& dir : writableDirs()) {
    if (within(path, dir)) return true;
  }
  reportProblem(std::string("refusing to write ") + path +
                " outside the directories this test owns");
  return false;
}

}  // namespace

void allowWritesBelow(const std::string& dir) { writableDirs().push_back(dir); }

void disallowWritesBelow(const std::string& dir) {
  // Erases every equal entry, so one call ends the loan even if the directory was lent twice. The
  // text must match the one that was lent.
  std::erase(writableDirs(), dir);
}

void protectBelow(const std::string& dir) { protectedDirs().push_back(dir); }

void unprotectBelow(const std::string& dir) { std::erase(protectedDirs(), dir); }

void putFile(const std::string& path, std::string_view content, mode_t mode) {
  if (!mayWrite(path)) return;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    reportProblem(std::string("open ") + path + ": " + reason());
    return;
  }
  size_t done = 0;
  while (done < content.size()) {
    // A write may take fewer bytes than asked, so the loop continues from what is done; an
    // interrupted call is simply repeated.
    ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      reportProblem(std::string("write ") + path + ": " + reason());
      // Leaves only the loop, so that the descriptor is still closed below.
      break;
    }
    done += static_cast<size_t>(n);
  }
  // The mode given to open passes through the umask and applies only to a new file; setting it
  // here gives a replaced file the exact mode too.
  if (fchmod(fd, mode) != 0)
    reportProblem(std::string("chmod ") + path + ": " + reason());
  if (close(fd) != 0)
    reportProblem(std::string("close ") + path + ": " + reason());
}

void makeDir(const std::string& path, mode_t mode) {
  if (!mayWrite(path)) return;
  // The umask can narrow mkdir's mode, for example 0755 to 0700 under 077, and chmod puts it
  // right. An existing directory makes mkdir fail, which is reported and leaves its mode as it
  // was.
  if (mkdir(path.c_str(), mode) != 0 || chmod(path.c_str(), mode) != 0) {
    reportProblem(std::string("mkdir ") + path + ": " + reason());
  }
}

void makeLink(const std::string& text, const std::string& path) {
  if (!mayWrite(path)) return;
  // Only the link's own path is checked against the loans; TEXT is stored as given and need not
  // name anything that exists.
  if (symlink(text.c_str(), path.c_str()) != 0) {
    reportProblem(std::string("symlink ") + text + " " + path + ": " +
                  reason());
  }
}

void removeEntry(const std::string& path) {
  if (!mayWrite(path)) return;
  if (remove(path.c_str()) != 0) {
    reportProblem(std::string("remove ") + path + ": " + reason());
  }
}

void changeMode(const std::string& path, mode_t mode) {
  if (!mayWrite(path)) return;
  if (chmod(path.c_str(), mode) != 0) {
    reportProblem(std::string("chmod ") + path + ": " + reason());
  }
}

void setMtime(const std::string& path, std::time_t when) {
  if (!mayWrite(path)) return;
  struct timespec times[2] = {{when, 0}, {when, 0}};
  if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
    reportProblem(std::string("utimensat ") + path + ": " + reason());
  }
}

bool exists(const std::string& path) {
  struct stat st;
  // A dangling link counts as existing, since lstat looks at the link itself.
  return lstat(path.c_str(), &st) == 0;
}

std::string fileContent(const std::string& path) {
  std::string content;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    reportProblem(std::string("open ") + path + ": " + reason());
    return content;
  }
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) reportProblem(std::string("read ") + path + ": " + reason());
    // End of file and a failed read both stop here; after a failure the caller gets the bytes read
    // so far.
    if (n <= 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return content;
}

std::string readLinkText(const std::string& path) {
  char buf[4096];
  ssize_t n = readlink(path.c_str(), buf, sizeof buf);
  if (n < 0) {
    reportProblem(std::string("readlink ") + path + ": " + reason());
    return "";
  }
  // readlink adds no terminating zero, so the length has to come from its result.
  return std::string(buf, static_cast<size_t>(n));
}

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  DIR* stream = opendir(dir.c_str());
  if (stream == nullptr) {
    reportProblem(std::string("opendir ") + dir + ": " + reason());
    return names;
  }
  while (struct dirent* entry = readdir(stream)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(stream);
  // readdir promises no order; sorting lets tests compare the list directly.
  std::sort(names.begin(), names.end());
  return names;
}

mode_t modeOf(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    reportProblem(std::string("lstat ") + path + ": " + reason());
    return 0;
  }
  // Drops the file type bits: a regular file's 0100644 becomes 0644.
  return st.st_mode & 07777;
}

std::string kindOf(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return "missing";
  if (S_ISREG(st.st_mode)) return "file";
  if (S_ISDIR(st.st_mode)) return "dir";
  if (S_ISLNK(st.st_mode)) return "link";
  return "other";
}

}  // namespace support
