// SPDX-License-Identifier: GPL-2.0-or-later
// The benchmark's reference points for hashing, without the tool around it:
//   hash_loop FILE...          reads each file in the tool's block size
//                              (ioBlockSize) into one buffer and hashes it
//                              with Nettle's SHA-256
//   hash_loop --memory BYTES   hashes BYTES from a buffer already in memory
// Prints one digest per file (or one for the memory run).
#include <fcntl.h>
#include <nettle/sha2.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/sys.h"

namespace {

constexpr size_t block = ioBlockSize;

void printDigest(sha256_ctx& ctx, const char* name) {
  uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_digest(&ctx, sizeof digest, digest);
  for (uint8_t b : digest) printf("%02x", b);
  printf("  %s\n", name);
}

}  // namespace

int main(int argc, char** argv) {
  static uint8_t buf[block];
  if (argc == 3 && strcmp(argv[1], "--memory") == 0) {
    size_t left = strtoull(argv[2], nullptr, 10);
    memset(buf, 0x5a, sizeof buf);
    sha256_ctx ctx;
    sha256_init(&ctx);
    while (left > 0) {
      size_t n = left < block ? left : block;
      sha256_update(&ctx, n, buf);
      left -= n;
    }
    printDigest(ctx, "-");
    return 0;
  }
  for (int i = 1; i < argc; ++i) {
    int fd = open(argv[i], O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      perror(argv[i]);
      return 1;
    }
    sha256_ctx ctx;
    sha256_init(&ctx);
    for (;;) {
      ssize_t n = read(fd, buf, block);
      if (n < 0) {
        perror(argv[i]);
        return 1;
      }
      if (n == 0) break;
      sha256_update(&ctx, static_cast<size_t>(n), buf);
    }
    close(fd);
    printDigest(ctx, argv[i]);
  }
  return 0;
}
