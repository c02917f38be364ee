// SPDX-License-Identifier: GPL-2.0-or-later
#include "fileops/digest.h"

#include <fcntl.h>
#include <nettle/sha2.h>

#include "base/sys.h"

namespace {

// Large enough that system calls cost little beside the hashing, small
// enough to stay in the CPU's caches while it is hashed. A 1 MiB block
// hashed no faster and its first touch cost more than hashing a small file.
constexpr size_t hashBlock = size_t{128} << 10;

std::string toHex(const uint8_t* bytes, size_t len) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex(len * 2, '0');
  for (size_t i = 0; i < len; ++i) {
    hex[2 * i] = digits[bytes[i] >> 4];
    hex[2 * i + 1] = digits[bytes[i] & 0xf];
  }
  return hex;
}

}  // namespace

Result<std::string> fileHash(const std::string& path) {
  auto file = openPath(path, O_RDONLY);
  if (!file.ok()) return file.error();
  const int fd = file.value().get();
  (void)posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  sha256_ctx ctx;
  sha256_init(&ctx);
  // On the stack, the block's pages stay mapped from one file to the next;
  // a heap block this large would be mapped and faulted in anew each time.
  uint8_t buf[hashBlock];
  for (;;) {
    ssize_t n = readSome(fd, buf, hashBlock);
    if (n < 0) return pathError("read", path, errno);
    if (n == 0) break;
    sha256_update(&ctx, static_cast<size_t>(n), buf);
  }
  uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_digest(&ctx, sizeof digest, digest);
  return toHex(digest, sizeof digest);
}

Result<bool> sameFile(const std::string& pathA, const std::string& pathB) {
  auto a = statPath(pathA);
  if (!a.ok()) return a.error();
  auto b = statPath(pathB);
  if (!b.ok()) return b.error();
  if (a.value().st_size != b.value().st_size) return false;
  auto hashA = fileHash(pathA);
  if (!hashA.ok()) return hashA.error();
  auto hashB = fileHash(pathB);
  if (!hashB.ok()) return hashB.error();
  return hashA.value() == hashB.value();
}
