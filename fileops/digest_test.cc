// SPDX-License-Identifier: GPL-2.0-or-later
#include "fileops/digest.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/scratch_dir.h"
#include "support/sha256.h"

using namespace support;

namespace {

// Runs fileHash and sameFile on real files in a scratch directory that the fixture makes anew for
// each test. Digests are checked against fixed strings, and for a larger generated file against
// what the sha256sum helper returns. Failure cases compare the whole message, so a change in its
// wording or in which step fails first shows up here.
class DigestTest : public testing::Test {
 protected:
  ScratchDir dir;
};

// Bytes that repeat with no short period, so that a block read twice or
// skipped changes the digest.
std::string scrambled(size_t size) {
  std::string data(size, '\0');
  // The state must start nonzero: the xor-shift steps turn zero into zero, and every byte would
  // then be the same.
  uint32_t x = 2463534242u;
  for (char& c : data) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return data;
}

TEST_F(DigestTest, KnownDigests) {
  struct Case {
    std::string name;
    std::string content;
    std::string digest;
  };
  // The 56-byte entry has no room left in its first 64-byte block for the padding byte and the
  // 8-byte length, so it spills into a second.
  const std::vector<Case> cases = {
      {"empty", "",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"two-blocks",
       "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"million-a", std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    const std::string path = dir / c.name;
    putFile(path, c.content);
    auto hash = fileHash(path);
    // Leaves the test on failure, because value() below needs a successful result.
    ASSERT_TRUE(hash.ok()) << c.name << ": " << hash.error().message;
    EXPECT_EQ(hash.value(), c.digest) << c.name;
  }
}

TEST_F(DigestTest, LargeFileWithOddTailMatchesSha256sum) {
  const std::string path = dir / "large";
  // 5 * 524288 + 4099 = 2625539 bytes, an odd number, so no even block size divides it and the
  // last read comes up short.
  putFile(path, scrambled((size_t{5} << 19) + 4099));  // 2.5 MiB and a bit
  const std::string expected = sha256sum(path);
  // Checks the reference value first, so that a helper that gave no digest is not mistaken for a
  // wrong hash.
  ASSERT_EQ(expected.size(), 64u) << expected;
  auto hash = fileHash(path);
  ASSERT_TRUE(hash.ok()) << hash.error().message;
  EXPECT_EQ(hash.value(), expected);
}

TEST_F(DigestTest, FollowsLinks) {
  putFile(dir / "file", "abc");
  makeLink("file", dir / "link");
  auto hash = fileHash(dir / "link");
  ASSERT_TRUE(hash.ok()) << hash.error().message;
  EXPECT_EQ(hash.value(),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(DigestTest, HashFailures) {
  // A directory can be opened for reading, so the error comes from the read step; the missing path
  // below already fails at open.
  auto hash = fileHash(dir.path());
  ASSERT_FALSE(hash.ok());
  EXPECT_EQ(hash.error().message, "read " + dir.path() + ": is a directory");

  const std::string missing = dir / "missing";
  hash = fileHash(missing);
  ASSERT_FALSE(hash.ok());
  EXPECT_EQ(hash.error().message,
            "open " + missing + ": no such file or directory");
}

TEST_F(DigestTest, SameFile) {
  // The directory operand is compared by its size, so it gets no entries
  // that could change that size once measured.
  const std::string emptyDir = dir / "empty-dir";
  makeDir(emptyDir);
  struct stat dirStat {};
  ASSERT_EQ(stat(emptyDir.c_str(), &dirStat), 0);
  const size_t dirSize = static_cast<size_t>(dirStat.st_size);

  const std::string one = dir / "one";
  const std::string oneAgain = dir / "one-again";
  const std::string other = dir / "other";
  const std::string longer = dir / "longer";
  const std::string link = dir / "link-to-one";
  const std::string dirSized = dir / "dir-sized";
  const std::string notDirSized = dir / "not-dir-sized";
  const std::string missing = dir / "missing";
  putFile(one, "init build 1");
  putFile(oneAgain, "init build 1");
  putFile(other, "init build 2");
  putFile(longer, "init build 1 and more");
  makeLink("one", link);
  // As large as the directory, so sameFile gets past its size check and fails on reading the
  // directory.
  putFile(dirSized, std::string(dirSize, 'd'));
  // One byte larger, so the sizes alone give false and the directory is never read.
  putFile(notDirSized, std::string(dirSize + 1, 'd'));

  struct Case {
    std::string a;
    std::string b;
    bool same;
    std::string error;  // empty when none is expected
  };
  // The cases with a directory, a missing file or a longer file run in both operand orders, so an
  // answer that depends on position is caught.
  const std::vector<Case> cases = {
      {one, oneAgain, true, ""},
      {one, one, true, ""},
      {link, oneAgain, true, ""},
      {one, other, false, ""},
      {one, longer, false, ""},
      {longer, one, false, ""},
      {notDirSized, emptyDir, false, ""},
      {emptyDir, notDirSized, false, ""},
      {missing, one, false, "stat " + missing + ": no such file or directory"},
      {one, missing, false, "stat " + missing + ": no such file or directory"},
      {emptyDir, dirSized, false, "read " + emptyDir + ": is a directory"},
      {dirSized, emptyDir, false, "read " + emptyDir + ": is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("sameFile(" + c.a + ", " + c.b + ")");
    auto same = sameFile(c.a, c.b);
    if (c.error.empty()) {
      ASSERT_TRUE(same.ok()) << same.error().message;
      EXPECT_EQ(same.value(), c.same);
    } else {
      ASSERT_FALSE(same.ok());
      EXPECT_EQ(same.error().message, c.error);
    }
  }
}

}  // namespace
