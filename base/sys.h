// SPDX-License-Identifier: GPL-2.0-or-later
// Thin wrappers over the Linux calls the tool uses. Each one repeats a call
// interrupted by a signal, opens every descriptor close-on-exec, and reports
// a failure in the operating-system wording users see inside the tool's
// messages: "op path: reason", or "op old new: reason" for two paths, the
// reason being the system's error text in lower case.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

// Repeats a call that failed with EINTR (returned -1 with errno EINTR).
template <typename Call>
auto retryOnEintr(Call call) {
  for (;;) {
    auto r = call();
    if (r != -1 || errno != EINTR) return r;
  }
}

// The system's text for an errno value, e.g. "no such file or directory".
std::string errnoText(int err);

Error pathError(std::string_view op, std::string_view path, int err);
Error linkError(std::string_view op, std::string_view oldPath,
                std::string_view newPath, int err);

// Owns one open descriptor and closes it on every path out of its scope.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor();

  int get() const { return fd_; }
  int release();
  // Closes now and reports a failure (EINTR is not retried, as the
  // descriptor is gone either way).
  int close();

 private:
  int fd_ = -1;
};

// open(2) with O_CLOEXEC added; fails as "open PATH: reason".
Result<FileDescriptor> openPath(const std::string& path, int flags,
                                mode_t mode = 0);

// read(2) and write(2) repeated on EINTR; they return -1 with errno set.
ssize_t readSome(int fd, void* buf, size_t len);
ssize_t writeSome(int fd, const void* buf, size_t len);

Result<struct stat> statPath(const std::string& path);   // follows links
Result<struct stat> lstatPath(const std::string& path);  // does not
Result<std::string> readLink(const std::string& path);

// The whole content of a file; "open PATH" or "read PATH" on failure.
Result<std::string> readWholeFile(const std::string& path);
// Creates or truncates PATH with MODE (less the umask) and writes DATA.
Status writeWholeFile(const std::string& path, std::string_view data,
                      mode_t mode);

// rename(2), except that a directory at NEWPATH is refused with "file exists"
// before any rename is attempted.
Status renamePath(const std::string& oldPath, const std::string& newPath);
// Removes PATH as a file, or else as an empty directory.
Status removePath(const std::string& path);
// "symlink TEXT PATH: reason" on failure.
Status createSymlink(const std::string& text, const std::string& path);
// The entry names of a directory, without "." and "..".
Result<std::vector<std::string>> listDirectory(const std::string& path);
// Forces a directory's entries to disk, best effort: a rename the tool
// reports as done must survive a power cut.
void syncDirectory(const std::string& path);
