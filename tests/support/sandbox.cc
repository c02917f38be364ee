// SPDX-License-Identifier: GPL-2.0-or-later
#include "support/sandbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "support/files.h"
#include "support/mount_plan.h"
#include "support/tool.h"

namespace support {
namespace {

bool ready = false;
dev_t namespaceBeforeUnshare = 0;
ino_t namespaceInodeBeforeUnshare = 0;

std::string failure(std::string_view what, std::string_view path) {
  return std::string(what) + " " + std::string(path) + ": " +
         std::strerror(errno);
}

// A directory made here gets 0755 whatever the umask, so that unprivileged
// runs can reach the boot directory.
std::string makeDirIfMissing(const char* path) {
  if (mkdir(path, 0755) == 0) {
    if (chmod(path, 0755) != 0) return failure("chmod", path);
  } else if (errno != EEXIST) {
    return failure("mkdir", path);
  }
  struct stat st;
  if (stat(path, &st) != 0) return failure("stat", path);
  if (!S_ISDIR(st.st_mode)) return std::string(path) + " is not a directory";
  return "";
}

// A CI job may start us with a standard descriptor closed; a pipe opened for
// a run must never land on 0, 1 or 2, or the child's dup2 calls would clobber
// it.
void fillStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) < 0) open("/dev/null", O_RDWR);
  }
}

bool sameNamespace(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Proves DIR is a tmpfs mounted in this process's own namespace and that it
// is empty, before a test writes a byte into it.
std::string checkFreshTmpfs(const char* dir) {
  struct statfs fs;
  if (statfs(dir, &fs) != 0) return failure("statfs", dir);
  if (fs.f_type != TMPFS_MAGIC) return std::string(dir) + " is not a tmpfs";

  // The namespace we started in must be gone. Init's namespace is compared
  // too where it can be seen (a container may hide it from us).
  struct stat self, init;
  if (stat("/proc/self/ns/mnt", &self) != 0) {
    return failure("stat", "/proc/self/ns/mnt");
  }
  if (self.st_dev == namespaceBeforeUnshare &&
      self.st_ino == namespaceInodeBeforeUnshare) {
    return "still in the mount namespace the tests started in";
  }
  if (stat("/proc/1/ns/mnt", &init) == 0 && sameNamespace(self, init)) {
    return "still in init's mount namespace";
  }

  struct stat here, parent;
  std::string parentPath = std::string(dir) + "/..";
  if (stat(dir, &here) != 0) return failure("stat", dir);
  if (stat(parentPath.c_str(), &parent) != 0) return failure("stat", parentPath);
  if (here.st_dev == parent.st_dev) return std::string(dir) + " is no mount point";

  DIR* stream = opendir(dir);
  if (stream == nullptr) return failure("opendir", dir);
  int entries = 0;
  while (struct dirent* entry = readdir(stream)) {
    if (std::strcmp(entry->d_name, ".") != 0 &&
        std::strcmp(entry->d_name, "..") != 0) {
      ++entries;
    }
  }
  closedir(stream);
  if (entries != 0) return std::string(dir) + " is not empty";
  return "";
}

bool bootMounted = false;
bool scratchMounted = false;

std::string mountTmpfs(const char* dir, const std::string& options) {
  if (mount("e2e-tmpfs", dir, "tmpfs", 0, options.c_str()) != 0) {
    return failure("mount tmpfs on", dir);
  }
  return "";
}

void unmount(const char* dir, bool& mounted) {
  if (!mounted) return;
  if (umount2(dir, 0) != 0 && umount2(dir, MNT_DETACH) != 0) {
    ADD_FAILURE() << failure("umount", dir);
  }
  mounted = false;
}

}  // namespace

std::string enterPrivateNamespace() {
  fillStandardDescriptors();
  if (geteuid() != 0) {
    return "must run as root: it mounts a tmpfs over " + std::string(kBootDir) +
           " in a private mount namespace";
  }
  for (const char* dir : {"/usr/orvanta", kBootDir}) {
    std::string problem = makeDirIfMissing(dir);
    if (!problem.empty()) return problem;
  }
  struct stat before, after;
  if (stat("/proc/self/ns/mnt", &before) != 0) {
    return failure("stat", "/proc/self/ns/mnt");
  }
  namespaceBeforeUnshare = before.st_dev;
  namespaceInodeBeforeUnshare = before.st_ino;
  if (unshare(CLONE_NEWNS) != 0) {
    return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
  }
  // Without this, mounts made here would propagate back to the machine.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return failure("make private", "/");
  }
  if (stat("/proc/self/ns/mnt", &after) != 0) {
    return failure("stat", "/proc/self/ns/mnt");
  }
  if (sameNamespace(before, after)) return "unshare left the mount namespace as it was";
  return "";
}

std::string bootPath(std::string_view name) {
  return std::string(kBootDir) + "/" + std::string(name);
}

std::string scratchPath(std::string_view name) {
  return std::string(kScratchDir) + "/" + std::string(name);
}

namespace {

// Each root of the tests' files, opened before any mount could cover it:
// a root below the scratch directory is bound back from its descriptor.
int rootDescriptor(const std::string& root) {
  static std::vector<std::pair<std::string, int>> opened;
  for (const auto& [path, fd] : opened) {
    if (path == root) return fd;
  }
  opened.emplace_back(root, open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  return opened.back().second;
}

std::vector<std::string> boundBack;

std::string bindBack(const std::string& root) {
  const int descriptor = rootDescriptor(root);
  if (descriptor < 0) return failure("open", root);
  for (size_t slash = root.find('/', 1); slash != std::string::npos;
       slash = root.find('/', slash + 1)) {
    std::string dir = root.substr(0, slash);
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return failure("mkdir", dir);
  }
  if (mkdir(root.c_str(), 0755) != 0 && errno != EEXIST) return failure("mkdir", root);
  const std::string source = "/proc/self/fd/" + std::to_string(descriptor);
  if (mount(source.c_str(), root.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
    return failure("bind back", root);
  boundBack.push_back(root);
  protectBelow(root);
  return "";
}

std::string join(const std::vector<std::string>& paths) {
  std::string text;
  for (const std::string& path : paths) text += (text.empty() ? "" : ", ") + path;
  return text;
}

}  // namespace

void BootDir::SetUp() {
  ASSERT_FALSE(ready) << "an earlier test left its mounts behind";
  const std::vector<Mount> mounts = harnessMounts(testRoots());
  const std::vector<std::string> hidden = hiddenRoots(mounts, testRoots());
  ASSERT_TRUE(hidden.empty()) << "the tests' files lie where the harness mounts its file systems: "
                              << join(hidden);
  for (const Mount& m : mounts) {
    if (m.kind == Mount::Kind::bindBack) rootDescriptor(m.point);
  }
  std::string problem = mountTmpfs(kBootDir, "mode=0755,size=64m");
  ASSERT_EQ(problem, "");
  bootMounted = true;
  // Room for a device root with a sanitizer build of the guard and of the
  // faulty guard beside it (41 and 24 MB).
  problem = mountTmpfs(kScratchDir, "mode=1777,size=128m");
  ASSERT_EQ(problem, "");
  scratchMounted = true;
  ASSERT_EQ(checkFreshTmpfs(kBootDir), "");
  ASSERT_EQ(checkFreshTmpfs(kScratchDir), "");
  for (const Mount& m : mounts) {
    if (m.kind == Mount::Kind::bindBack) {
      ASSERT_EQ(bindBack(m.point), "");
    }
  }
  ready = true;
  allowWritesBelow(kBootDir);
  allowWritesBelow(kScratchDir);
}

void BootDir::TearDown() {
  disallowWritesBelow(kBootDir);
  disallowWritesBelow(kScratchDir);
  ready = false;
  for (auto root = boundBack.rbegin(); root != boundBack.rend(); ++root) {
    unprotectBelow(*root);
    bool mounted = true;
    unmount(root->c_str(), mounted);
  }
  boundBack.clear();
  unmount(kScratchDir, scratchMounted);
  unmount(kBootDir, bootMounted);
}

void remountBoot(const std::string& options) {
  ASSERT_TRUE(ready);
  if (mount(nullptr, kBootDir, nullptr, MS_REMOUNT, options.c_str()) != 0) {
    FAIL() << failure("remount " + options, kBootDir);
  }
}

void remountBootReadOnly() {
  ASSERT_TRUE(ready);
  if (mount(nullptr, kBootDir, nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
    FAIL() << failure("remount read-only", kBootDir);
  }
}

void remountBootNoExec() {
  ASSERT_TRUE(ready);
  if (mount(nullptr, kBootDir, nullptr, MS_REMOUNT | MS_NOEXEC, nullptr) != 0) {
    FAIL() << failure("remount noexec", kBootDir);
  }
}

void fillBootDir() {
  ASSERT_TRUE(ready);
  struct statfs fs;
  ASSERT_EQ(statfs(kBootDir, &fs), 0) << failure("statfs", kBootDir);
  const unsigned long long used =
      static_cast<unsigned long long>(fs.f_blocks - fs.f_bfree) * fs.f_bsize;
  // tmpfs refuses a size below what it holds, but takes exactly that.
  remountBoot("size=" + std::to_string(used));
  ASSERT_EQ(statfs(kBootDir, &fs), 0) << failure("statfs", kBootDir);
  ASSERT_EQ(fs.f_bfree, 0u) << kBootDir << " still has room";
}

void setBootDirMode(mode_t mode) {
  ASSERT_TRUE(ready);
  ASSERT_EQ(chmod(kBootDir, mode), 0) << failure("chmod", kBootDir);
}

BootSnapshot snapshotBoot() { return snapshotOf(kBootDir); }

void arrangeSlots(std::string_view active, std::string_view contentA,
                  std::string_view contentB) {
  putFile(bootPath("init-a"), contentA, 0755);
  putFile(bootPath("init-b"), contentB, 0755);
  makeLink("init-" + std::string(active), bootPath("init"));
  putFile(bootPath("init.slot"), active, 0644);
}

}  // namespace support
