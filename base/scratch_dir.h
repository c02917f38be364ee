// SPDX-License-Identifier: GPL-2.0-or-later
// Test support: a private directory under /tmp that lives as long as the
// object, and a way to put files in it without going through the code under
// test. Nothing here is built into the tool.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

class ScratchDir {
 public:
  ScratchDir() {
    char pattern[] = "/tmp/slotflip-test-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
      ADD_FAILURE() << "mkdtemp: " << strerror(errno);
      return;
    }
    // Links are checked against absolute paths, so /tmp itself must not
    // hide a link.
    char* real = realpath(pattern, nullptr);
    path_ = real != nullptr ? real : pattern;
    free(real);
  }
  ~ScratchDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const {
    return path_ + "/" + std::string(name);
  }

 private:
  std::string path_;
};

// Creates or truncates PATH with exactly DATA and MODE (the umask is undone).
inline void putFile(const std::string& path, std::string_view data,
                    mode_t mode = 0644) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  ASSERT_GE(fd, 0) << "open " << path << ": " << strerror(errno);
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    ASSERT_GT(n, 0) << "write " << path << ": " << strerror(errno);
    data.remove_prefix(static_cast<size_t>(n));
  }
  ASSERT_EQ(::close(fd), 0);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

inline void makeDir(const std::string& path) {
  ASSERT_EQ(::mkdir(path.c_str(), 0755), 0)
      << "mkdir " << path << ": " << strerror(errno);
}

inline void makeLink(const std::string& text, const std::string& path) {
  ASSERT_EQ(::symlink(text.c_str(), path.c_str()), 0)
      << "symlink " << text << " " << path << ": " << strerror(errno);
}

inline bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The whole content of PATH, or the empty text when it cannot be read.
inline std::string fileContent(const std::string& path) {
  std::string content;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return content;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
    content.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return content;
}
