// SPDX-License-Identifier: GPL-2.0-or-later
// The file-system half of the system-call layer, and the one formatter of
// operating-system errors.
#include "base/sys.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "base/sys_internal.h"

// The text comes from strerrordesc_np, which knows no locale, so messages read the same in every
// language setting.
std::string errnoText(int err) {
  const char* desc = strerrordesc_np(err);
  // A number the C library has no text for still gives a usable message, such as "errno 9999".
  if (desc == nullptr) return "errno " + std::to_string(err);
  std::string text(desc);
  // "Input/output error" -> "input/output error"; keep a leading acronym.
  if (text.size() >= 2 && std::isupper(static_cast<unsigned char>(text[1])))
    return text;
  // Only the first letter changes: ENOENT's "No such file or directory" becomes "no such file or
  // directory".
  if (!text.empty())
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// ERR goes both into the text and into the error's code, so isAlreadyExists() still works after
// wrap() has put more context in front.
Error osError(std::string_view context, int err) {
  std::string m(context);
  m += ": ";
  m += errnoText(err);
  return Error{std::move(m), err};
}

// ERR is passed by value, so building the strings here cannot disturb it even if an allocation
// changes errno.
Error pathError(std::string_view op, std::string_view path, int err) {
  std::string context(op);
  context += ' ';
  context += path;
  return osError(context, err);
}

Error linkError(std::string_view op, std::string_view oldPath,
                std::string_view newPath, int err) {
  std::string context(op);
  context += ' ';
  context += oldPath;
  context += ' ';
  context += newPath;
  return osError(context, err);
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  // Without this test a self-move would close the descriptor and then take back -1.
  if (this != &other) {
    close();
    fd_ = other.release();
  }
  return *this;
}

// The result of close is lost here; a writer that must know about it calls close() itself first,
// as writeWholeFile does.
FileDescriptor::~FileDescriptor() { close(); }

int FileDescriptor::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

// Calling this again is harmless and returns 0. After a non-zero result errno is still the one
// close(2) set, so the caller can report it.
int FileDescriptor::close() {
  if (fd_ < 0) return 0;
  int r = ::close(fd_);
  // Forgotten even when close(2) failed: the number may soon belong to another file, which the
  // destructor must not close.
  fd_ = -1;
  return r;
}

// MODE counts only when FLAGS ask for a file to be created.
Result<FileDescriptor> openPath(const std::string& path, int flags,
                                mode_t mode) {
  int fd = retryOnEintr(
      [&] { return ::open(path.c_str(), flags | O_CLOEXEC, mode); });
  if (fd < 0) return pathError("open", path, errno);
  return FileDescriptor(fd);
}

Result<size_t> readSome(int fd, void* buf, size_t len, std::string_view path) {
  ssize_t n = retryOnEintr([&] { return ::read(fd, buf, len); });
  if (n < 0) return pathError("read", path, errno);
  // A count below LEN does not mean the end of the file; only 0 does, so callers loop until they
  // see it.
  return static_cast<size_t>(n);
}

Status writeAll(int fd, std::string_view data, std::string_view path) {
  while (!data.empty()) {
    ssize_t n =
        retryOnEintr([&] { return ::write(fd, data.data(), data.size()); });
    if (n < 0) return pathError("write", path, errno);
    // A write may take only part: if 6 of 10 bytes went out, the next round starts at the seventh.
    // Empty DATA makes no call at all.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return success();
}

Result<size_t> copyFileRange(int in, int out, size_t len,
                             std::string_view outPath) {
  // The null offsets make the kernel advance both descriptors' own positions, so a repeated call
  // carries on where the last one stopped.
  ssize_t n = retryOnEintr(
      [&] { return ::copy_file_range(in, nullptr, out, nullptr, len, 0); });
  if (n < 0) {
    return pathError("write", std::string(outPath) + ": copy_file_range",
                     errno);
  }
  return static_cast<size_t>(n);
}

Status syncFile(int fd, std::string_view path) {
  if (retryOnEintr([&] { return ::fsync(fd); }) != 0)
    return pathError("sync", path, errno);
  return success();
}

void adviseSequential(int fd) {
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
}

Result<struct stat> statPath(const std::string& path) {
  struct stat st {};
  if (retryOnEintr([&] { return ::stat(path.c_str(), &st); }) != 0)
    return pathError("stat", path, errno);
  return st;
}

Result<struct stat> lstatPath(const std::string& path) {
  struct stat st {};
  if (retryOnEintr([&] { return ::lstat(path.c_str(), &st); }) != 0)
    return pathError("lstat", path, errno);
  return st;
}

Result<struct stat> statOpenFile(int fd, std::string_view path) {
  struct stat st {};
  if (retryOnEintr([&] { return ::fstat(fd, &st); }) != 0)
    return pathError("stat", path, errno);
  return st;
}

Result<std::string> readLink(const std::string& path) {
  std::vector<char> buf(128);
  for (;;) {
    ssize_t n = retryOnEintr(
        [&] { return ::readlink(path.c_str(), buf.data(), buf.size()); });
    if (n < 0) return pathError("readlink", path, errno);
    // readlink(2) cuts a long text without saying so, and a full buffer may be a cut one. Only a
    // count below the size proves the text whole: 128 bytes fill the first buffer and are read
    // again with 256.
    if (static_cast<size_t>(n) < buf.size())
      return std::string(buf.data(), static_cast<size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

// Reads until the end instead of asking for the size first, so files that report size 0, as many
// under /proc do, are read whole too.
Result<std::string> readWholeFile(const std::string& path) {
  auto file = openPath(path, O_RDONLY);
  if (!file.ok()) return file.error();
  std::string content;
  char buf[4096];
  for (;;) {
    auto n = readSome(file.value().get(), buf, sizeof buf, path);
    if (!n.ok()) return n.error();
    if (n.value() == 0) return content;
    content.append(buf, n.value());
  }
}

Result<std::string> readWholeFile(const std::string& path, size_t limit) {
  // With O_NONBLOCK a FIFO that has no writer opens at once and reads as empty.
  auto file = openPath(path, O_RDONLY | O_NONBLOCK);
  if (!file.ok()) return file.error();
  return readWholeFile(file.value().get(), path, limit);
}

Result<std::string> readWholeFile(int fd, std::string_view path, size_t limit) {
  std::string content;
  char buf[4096];
  for (;;) {
    auto n = readSome(fd, buf, sizeof buf, path);
    if (!n.ok()) return n.error();
    if (n.value() == 0) return content;
    // The content never exceeds LIMIT, so the subtraction cannot wrap. With a limit of 5000, a
    // first block of 4096 leaves 904: a next block of 904 passes, one of 905 fails.
    if (n.value() > limit - content.size()) return pathError("read", path, EFBIG);
    content.append(buf, n.value());
  }
}

Result<std::string> readSmallRegularFile(const std::string& path, size_t limit) {
  auto file = openPath(path, O_RDONLY | O_NONBLOCK);
  if (!file.ok()) return file.error();
  auto st = statOpenFile(file.value().get(), path);
  if (!st.ok()) return st.error();
  if (!S_ISREG(st.value().st_mode))
    return Error{path + " is not a regular file: " + fileKindOf(st.value().st_mode), EINVAL};
  return readWholeFile(file.value().get(), path, limit);
}

std::string fileKindOf(mode_t mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "not a regular file";
}

Status writeWholeFile(const std::string& path, std::string_view data,
                      mode_t mode) {
  // A file that already exists keeps its own mode. A failure further down leaves it truncated or
  // partly written.
  auto file = openPath(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (!file.ok()) return file.error();
  if (Status written = writeAll(file.value().get(), data, path); !written.ok())
    return written;
  // Some file systems report a failed write only at close, so the result is checked here and not
  // left to the destructor.
  if (file.value().close() != 0) return pathError("close", path, errno);
  return success();
}

Status makeDirectory(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) == 0) return success();
  const int err = errno;
  struct stat st {};
  if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return success();
  return pathError("mkdir", path, err);
}

Status changeMode(const std::string& path, mode_t mode) {
  if (retryOnEintr([&] { return ::chmod(path.c_str(), mode); }) != 0)
    return pathError("chmod", path, errno);
  return success();
}

Status renamePath(const std::string& oldPath, const std::string& newPath) {
  struct stat dst {};
  // lstat, so a symbolic link to a directory does not count as one and is replaced like a file.
  // When nothing is at NEWPATH the check is passed over.
  if (retryOnEintr([&] { return ::lstat(newPath.c_str(), &dst); }) == 0 &&
      S_ISDIR(dst.st_mode)) {
    // rename(2) would move a directory source onto an empty directory, or
    // fail with a reason that depends on the source; refuse it the same
    // way every time, naming the source's own problem first.
    struct stat src {};
    if (retryOnEintr([&] { return ::lstat(oldPath.c_str(), &src); }) != 0)
      return linkError("rename", oldPath, newPath, errno);
    // An inode number is unique only within its device, so both are compared. A directory renamed
    // to itself goes on to rename(2), which leaves it as it is.
    if (src.st_dev != dst.st_dev || src.st_ino != dst.st_ino)
      return linkError("rename", oldPath, newPath, EEXIST);
  }
  if (retryOnEintr([&] {
        return ::rename(oldPath.c_str(), newPath.c_str());
      }) != 0)
    return linkError("rename", oldPath, newPath, errno);
  return success();
}

Status removePath(const std::string& path) {
  if (retryOnEintr([&] { return ::unlink(path.c_str()); }) == 0)
    return success();
  // Saved now because the rmdir below overwrites errno.
  int unlinkErr = errno;
  if (retryOnEintr([&] { return ::rmdir(path.c_str()); }) == 0)
    return success();
  // rmdir of a non-directory says ENOTDIR, so then unlink's reason is real.
  int err = errno == ENOTDIR ? unlinkErr : errno;
  // For a directory with entries this reports rmdir's "directory not empty" and not unlink's
  // refusal of a directory.
  return pathError("remove", path, err);
}

Status unlinkPath(const std::string& path) {
  if (retryOnEintr([&] { return ::unlink(path.c_str()); }) != 0)
    return pathError("remove", path, errno);
  return success();
}

// TEXT is stored as given and need not name anything that exists. An entry already at PATH fails
// with EEXIST, which isAlreadyExists() recognises.
Status createSymlink(const std::string& text, const std::string& path) {
  if (retryOnEintr([&] { return ::symlink(text.c_str(), path.c_str()); }) !=
      0)
    return linkError("symlink", text, path, errno);
  return success();
}

Result<std::vector<std::string>> listDirectory(const std::string& path) {
  // O_DIRECTORY makes anything but a directory fail here, as an "open" error.
  auto dir = openPath(path, O_RDONLY | O_DIRECTORY);
  if (!dir.ok()) return dir.error();
  // Names are kept in the order the kernel gives them, which is not sorted.
  std::vector<std::string> names;
  // getdents64 itself rather than a DIR stream, which adds calls of its own.
  alignas(dirent64) char buf[4096];
  for (;;) {
    ssize_t n = retryOnEintr(
        [&] { return ::getdents64(dir.value().get(), buf, sizeof buf); });
    if (n < 0) return pathError("read", path, errno);
    if (n == 0) return names;
    for (ssize_t pos = 0; pos < n;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buf + pos);
      std::string_view name = entry->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
      // Records vary in length, so each one tells where the next begins: with 56 bytes holding
      // records of 24 and 32, pos goes 0, 24, 56.
      pos += entry->d_reclen;
    }
  }
}

void syncDirectory(const std::string& path) { (void)flushDirectory(path); }

Status flushDirectory(const std::string& path) {
  // A directory can be opened only for reading, which is enough for fsync. If this fails the error
  // says "open", not "sync".
  auto dir = openPath(path, O_RDONLY | O_DIRECTORY);
  if (!dir.ok()) return dir.error();
  return syncFile(dir.value().get(), path);
}

std::optional<struct tm> localTime(time_t when) {
  // localtime_r need not look at TZ itself; tzset makes sure it has.
  ::tzset();
  struct tm local {};
  // Fails when the year does not fit struct tm.
  if (::localtime_r(&when, &local) == nullptr) return std::nullopt;
  return local;
}

uint64_t randomSeed() {
  uint64_t seed = 0;
  // GRND_NONBLOCK fails instead of waiting while the kernel's random pool is not ready. The
  // fallback puts the process number above the low 32 bits of the clock, so two processes started
  // in the same second get different seeds.
  if (::getrandom(&seed, sizeof seed, GRND_NONBLOCK) != sizeof seed)
    seed = static_cast<uint64_t>(::time(nullptr)) ^
           (static_cast<uint64_t>(::getpid()) << 32);
  return seed;
}
