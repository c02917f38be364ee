// SPDX-License-Identifier: GPL-2.0-or-later
#include "fileops/atomic_copy.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

#include "base/sys.h"
#include "slots/slots.h"

namespace {

constexpr int maxCreateAttempts = 10000;
constexpr size_t kernelCopyChunk = size_t{1} << 30;
constexpr size_t plainCopyBlock = size_t{128} << 10;

struct StagingFile {
  FileDescriptor fd;
  std::string path;
};

uint32_t nextRandom() {
  static uint64_t state = [] {
    uint64_t seed = 0;
    if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) != sizeof seed)
      seed = static_cast<uint64_t>(time(nullptr)) ^
             (static_cast<uint64_t>(getpid()) << 32);
    return seed | 1;
  }();
  // xorshift64*: names only need to be unlikely to collide, not secret.
  state ^= state >> 12;
  state ^= state << 25;
  state ^= state >> 27;
  return static_cast<uint32_t>((state * 0x2545F4914F6CDD1DULL) >> 32);
}

// Staging copies left by a run that was killed or lost power would fill a
// small boot partition one interrupted update at a time. Only regular files
// of exactly the staging form go; nothing here is worth a message.
void removeStaleStagingCopies(const std::string& dir, std::string_view prefix) {
  auto names = listDirectory(dir);
  if (!names.ok()) return;
  for (const std::string& name : names.value()) {
    if (!name.starts_with(prefix) || name.size() == prefix.size()) continue;
    const std::string_view number = std::string_view(name).substr(prefix.size());
    if (number.find_first_not_of("0123456789") != std::string_view::npos)
      continue;
    const std::string path = dir + "/" + name;
    auto st = lstatPath(path);
    if (st.ok() && S_ISREG(st.value().st_mode)) (void)removePath(path);
  }
}

Result<StagingFile> createStagingFile() {
  const std::string dir(bootDir);
  const std::string_view pattern = copyTempPattern;
  const std::string prefix(pattern.substr(0, pattern.find('*')));
  removeStaleStagingCopies(dir, prefix);
  for (int attempt = 0; attempt < maxCreateAttempts; ++attempt) {
    std::string path = dir + "/" + prefix + std::to_string(nextRandom());
    int fd = retryOnEintr([&] {
      return open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    });
    if (fd >= 0) return StagingFile{FileDescriptor(fd), std::move(path)};
    if (errno != EEXIST) return pathError("open", path, errno);
  }
  return pathError("createtemp", dir + "/" + std::string(pattern), EEXIST);
}

bool kernelCopyUnavailable(int err) {
  return err == ENOSYS || err == EXDEV || err == EINVAL ||
         err == EOPNOTSUPP || err == EPERM || err == EIO;
}

Status plainCopy(int in, const std::string& src, int out,
                 const std::string& dst) {
  // On the stack rather than the heap: a fresh heap block is zero-filled
  // and faulted in page by page, which cost more than a small copy itself.
  char buf[plainCopyBlock];
  for (;;) {
    ssize_t n = readSome(in, buf, sizeof buf);
    if (n < 0) return pathError("read", src, errno);
    if (n == 0) return std::nullopt;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = writeSome(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0) return pathError("write", dst, errno);
      done += w;
    }
  }
}

// Keeps the copy inside the kernel where it can, and falls back to reading
// and writing only when the kernel does not offer it for this pair of files.
Status copyContent(int in, const std::string& src, int out,
                   const std::string& dst) {
  for (bool first = true;; first = false) {
    ssize_t n = retryOnEintr([&] {
      return copy_file_range(in, nullptr, out, nullptr, kernelCopyChunk, 0);
    });
    if (n > 0) continue;
    if (first && (n == 0 || kernelCopyUnavailable(errno)))
      return plainCopy(in, src, out, dst);
    if (n == 0) return std::nullopt;
    return Error{"write " + dst + ": copy_file_range: " + errnoText(errno)};
  }
}

}  // namespace

Status atomicCopy(const std::string& src, const std::string& dst) {
  auto in = openPath(src, O_RDONLY);
  if (!in.ok()) return in.error();
  struct stat st {};
  if (retryOnEintr([&] { return fstat(in.value().get(), &st); }) != 0) return pathError("stat", src, errno);

  auto staging = createStagingFile();
  if (!staging.ok()) return staging.error();
  FileDescriptor& out = staging.value().fd;
  const std::string& tmp = staging.value().path;
  auto discard = [&](Error err) -> Status {
    out.close();
    (void)unlink(tmp.c_str());
    return err;
  };

  if (Status err = copyContent(in.value().get(), src, out.get(), tmp))
    return discard(*err);
  if (retryOnEintr([&] { return fsync(out.get()); }) != 0) return discard(pathError("sync", tmp, errno));
  out.close();  // the data is on disk; a late close error changes nothing

  mode_t mode = (st.st_mode & 07777) | 0111;
  if (retryOnEintr([&] { return chmod(tmp.c_str(), mode); }) != 0)
    return discard(pathError("chmod", tmp, errno));
  if (Status err = renamePath(tmp, dst)) return discard(*err);
  syncDirectory(std::string(bootDir));
  return std::nullopt;
}
