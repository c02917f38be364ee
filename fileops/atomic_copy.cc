// SPDX-License-Identifier: GPL-2.0-or-later
#include "fileops/atomic_copy.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>

#include "base/sys.h"
#include "slots/slots.h"

namespace {

constexpr int maxCreateAttempts = 10000;
constexpr size_t kernelCopyChunk = size_t{1} << 30;

struct StagingFile {
  FileDescriptor fd;
  std::string path;
};

uint32_t nextRandom() {
  static uint64_t state = randomSeed() | 1;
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
    auto fd = openPath(path, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd.ok()) return StagingFile{std::move(fd.value()), std::move(path)};
    if (!fd.error().isAlreadyExists()) return fd.error();
  }
  // Not the system's "file exists": every one of the names was taken.
  return Error{"createtemp " + dir + "/" + std::string(pattern) +
                   ": file already exists",
               EEXIST};
}

// Reasons for which the kernel will not copy between this pair of files,
// while reading and writing them works.
bool kernelCopyUnavailable(const Error& err) {
  switch (err.code) {
    case ENOSYS: case EXDEV: case EINVAL: case EOPNOTSUPP: case EPERM:
    case EIO:
      return true;
    default:
      return false;
  }
}

Status plainCopy(int in, const std::string& src, int out,
                 const std::string& dst) {
  char buf[ioBlockSize];
  for (;;) {
    auto n = readSome(in, buf, sizeof buf, src);
    if (!n.ok()) return n.error();
    if (n.value() == 0) return success();
    if (Status written = writeAll(out, {buf, n.value()}, dst); !written.ok())
      return written;
  }
}

// Keeps the copy inside the kernel where it can, and falls back to reading
// and writing only when the kernel does not offer it for this pair of files.
Status copyContent(int in, const std::string& src, int out,
                   const std::string& dst) {
  for (bool first = true;; first = false) {
    auto n = copyFileRange(in, out, kernelCopyChunk, dst);
    if (n.ok() && n.value() > 0) continue;
    if (first && (n.ok() || kernelCopyUnavailable(n.error())))
      return plainCopy(in, src, out, dst);
    return n.status();
  }
}

}  // namespace

Status atomicCopy(const std::string& src, const std::string& dst) {
  auto in = openPath(src, O_RDONLY);
  if (!in.ok()) return in.error();
  auto st = statOpenFile(in.value().get(), src);
  if (!st.ok()) return st.error();

  auto staging = createStagingFile();
  if (!staging.ok()) return staging.error();
  FileDescriptor& out = staging.value().fd;
  const std::string& tmp = staging.value().path;
  auto discard = [&](const Status& failed) {
    out.close();
    (void)unlinkPath(tmp);
    return failed;
  };

  if (Status copied = copyContent(in.value().get(), src, out.get(), tmp);
      !copied.ok())
    return discard(copied);
  if (Status synced = syncFile(out.get(), tmp); !synced.ok())
    return discard(synced);
  out.close();  // the data is on disk; a late close error changes nothing

  const mode_t mode = (st.value().st_mode & 07777) | 0111;
  if (Status changed = changeMode(tmp, mode); !changed.ok())
    return discard(changed);
  if (Status renamed = renamePath(tmp, dst); !renamed.ok())
    return discard(renamed);
  syncDirectory(std::string(bootDir));
  return success();
}

Status copyFileDurably(const std::string& src, const std::string& staging,
                       const std::string& dst, mode_t mode) {
  auto in = openPath(src, O_RDONLY);
  if (!in.ok()) return in.error();
  auto out = openPath(staging, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!out.ok()) return out.error();
  auto discard = [&](const Status& failed) {
    out.value().close();
    (void)unlinkPath(staging);
    return failed;
  };
  if (Status copied = copyContent(in.value().get(), src, out.value().get(), staging);
      !copied.ok())
    return discard(copied);
  // The mode before the sync, so that the sync takes it to the disk too.
  if (Status changed = changeMode(staging, mode); !changed.ok()) return discard(changed);
  if (Status synced = syncFile(out.value().get(), staging); !synced.ok()) return discard(synced);
  out.value().close();
  if (Status renamed = renamePath(staging, dst); !renamed.ok()) return discard(renamed);
  const size_t slash = dst.rfind('/');
  return flushDirectory(slash == 0 ? "/" : dst.substr(0, slash));
}
