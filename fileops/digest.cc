// SPDX-License-Identifier: GPL-2.0-or-later
#include "fileops/digest.h"

#include <fcntl.h>
#include <nettle/sha2.h>

#include "base/sys.h"

namespace {

// Hashes a file block by block and tells whether two files match. sameFile compares the sizes
// first and calls fileHash only when they are equal; fileHash turns its raw digest into text
// through toHex.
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
  adviseSequential(fd);

  sha256_ctx ctx;
  sha256_init(&ctx);
  uint8_t buf[ioBlockSize];
  for (;;) {
    auto n = readSome(fd, buf, sizeof buf, path);
    if (!n.ok()) return n.error();
    // Zero bytes read means end of file, so an empty file still gets a digest, that of no input.
    if (n.value() == 0) break;
    sha256_update(&ctx, n.value(), buf);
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
  // Sizes are equal here, and a failure on the first file returns before the second is opened.
  auto hashA = fileHash(pathA);
  if (!hashA.ok()) return hashA.error();
  auto hashB = fileHash(pathB);
  if (!hashB.ok()) return hashB.error();
  return hashA.value() == hashB.value();
}
