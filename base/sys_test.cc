// SPDX-License-Identifier: GPL-2.0-or-later
#include "base/sys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/scratch_dir.h"

using namespace support;

namespace {

TEST(ErrnoTextTest, LowerCaseSystemWording) {
  struct Case {
    int err;
    std::string text;
  };
  const std::vector<Case> cases = {
      {ENOENT, "no such file or directory"},
      {EACCES, "permission denied"},
      {EEXIST, "file exists"},
      {EINVAL, "invalid argument"},
      {EISDIR, "is a directory"},
      {ENOTDIR, "not a directory"},
      {EROFS, "read-only file system"},
      {ENOSPC, "no space left on device"},
      {ENOEXEC, "exec format error"},
      {EIO, "input/output error"},
      {ENOTEMPTY, "directory not empty"},
  };
  for (const Case& c : cases) EXPECT_EQ(errnoText(c.err), c.text);
}

TEST(ErrorFormatTest, OnePathAndTwoPaths) {
  EXPECT_EQ(pathError("open", "/usr/orvanta/boot/init.slot", ENOENT).message,
            "open /usr/orvanta/boot/init.slot: no such file or directory");
  EXPECT_EQ(linkError("rename", "/usr/orvanta/boot/.init-link-tmp",
                      "/usr/orvanta/boot/init", EACCES)
                .message,
            "rename /usr/orvanta/boot/.init-link-tmp /usr/orvanta/boot/init: "
            "permission denied");
  EXPECT_EQ(linkError("symlink", "init-a", "/usr/orvanta/boot/init", EEXIST)
                .message,
            "symlink init-a /usr/orvanta/boot/init: file exists");
}

class SysFileTest : public testing::Test {
 protected:
  ScratchDir dir;
};

TEST_F(SysFileTest, RenameRefusesDirectoryDestination) {
  struct Case {
    std::string name;
    bool sourceIsDir;
    bool destinationEmpty;
  };
  // rename(2) itself would move a directory onto an empty one; the refusal
  // must not depend on what the source is or whether the target is empty.
  const std::vector<Case> cases = {
      {"file-onto-full-dir", false, false},
      {"file-onto-empty-dir", false, true},
      {"dir-onto-full-dir", true, false},
      {"dir-onto-empty-dir", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string src = dir / (c.name + "-src");
    const std::string dst = dir / (c.name + "-dst");
    if (c.sourceIsDir) {
      makeDir(src);
    } else {
      putFile(src, "payload");
    }
    makeDir(dst);
    if (!c.destinationEmpty) putFile(dst + "/inside", "kept");

    Status err = renamePath(src, dst);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->message, "rename " + src + " " + dst + ": file exists");
    EXPECT_TRUE(exists(src));
    struct stat st {};
    ASSERT_EQ(lstat(dst.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    if (!c.sourceIsDir) {
      EXPECT_EQ(fileContent(src), "payload");
    }
    if (c.destinationEmpty) {
      EXPECT_TRUE(std::filesystem::is_empty(dst));
    } else {
      EXPECT_EQ(fileContent(dst + "/inside"), "kept");
    }
  }
}

TEST_F(SysFileTest, RenameMissingSourceOntoDirectoryNamesSourceProblem) {
  const std::string src = dir / "missing";
  const std::string dst = dir / "dir";
  makeDir(dst);
  Status err = renamePath(src, dst);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message,
            "rename " + src + " " + dst + ": no such file or directory");
  EXPECT_TRUE(exists(dst));
}

TEST_F(SysFileTest, RenameReplacesFile) {
  const std::string src = dir / "new";
  const std::string dst = dir / "old";
  putFile(src, "new content");
  putFile(dst, "old content");
  ASSERT_EQ(renamePath(src, dst), std::nullopt);
  EXPECT_FALSE(exists(src));
  EXPECT_EQ(fileContent(dst), "new content");
}

TEST_F(SysFileTest, RenameReplacesLinkToDirectoryNotTheDirectory) {
  const std::string target = dir / "target-dir";
  const std::string src = dir / "new";
  const std::string dst = dir / "link";
  makeDir(target);
  makeLink("target-dir", dst);
  putFile(src, "new content");
  ASSERT_EQ(renamePath(src, dst), std::nullopt);
  struct stat st {};
  ASSERT_EQ(lstat(dst.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(fileContent(dst), "new content");
  EXPECT_TRUE(std::filesystem::is_empty(target));
}

TEST_F(SysFileTest, RenameMissingSourceOntoFile) {
  const std::string src = dir / "missing";
  const std::string dst = dir / "file";
  putFile(dst, "kept");
  Status err = renamePath(src, dst);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message,
            "rename " + src + " " + dst + ": no such file or directory");
  EXPECT_EQ(fileContent(dst), "kept");
}

TEST_F(SysFileTest, RemoveFileLinkAndEmptyDirectory) {
  const std::string file = dir / "file";
  const std::string link = dir / "link";
  const std::string linkedDir = dir / "linked-dir";
  const std::string empty = dir / "empty";
  putFile(file, "x");
  makeDir(linkedDir);
  makeLink("linked-dir", link);
  makeDir(empty);
  for (const std::string& path : {file, link, empty}) {
    EXPECT_EQ(removePath(path), std::nullopt) << path;
    EXPECT_FALSE(exists(path)) << path;
  }
  // Removing a link leaves what it names.
  EXPECT_TRUE(exists(linkedDir));
}

TEST_F(SysFileTest, RemoveFailures) {
  const std::string full = dir / "full";
  makeDir(full);
  putFile(full + "/inside", "x");
  Status err = removePath(full);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message, "remove " + full + ": directory not empty");
  EXPECT_TRUE(exists(full + "/inside"));

  const std::string missing = dir / "missing";
  err = removePath(missing);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message, "remove " + missing + ": no such file or directory");
}

TEST_F(SysFileTest, ReadLinkGivesTextOrTheSystemReason) {
  const std::string shortLink = dir / "short";
  makeLink("init-b", shortLink);
  auto text = readLink(shortLink);
  ASSERT_TRUE(text.ok()) << text.error().message;
  EXPECT_EQ(text.value(), "init-b");

  // Longer than any first guess at the buffer size.
  const std::string longText = "/" + std::string(300, 'x') + "/init-a";
  const std::string longLink = dir / "long";
  makeLink(longText, longLink);
  text = readLink(longLink);
  ASSERT_TRUE(text.ok()) << text.error().message;
  EXPECT_EQ(text.value(), longText);

  const std::string file = dir / "plain";
  putFile(file, "x");
  text = readLink(file);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().message, "readlink " + file + ": invalid argument");

  const std::string missing = dir / "missing";
  text = readLink(missing);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().message,
            "readlink " + missing + ": no such file or directory");
}

TEST_F(SysFileTest, ReadWholeFile) {
  const std::string file = dir / "file";
  const std::string content = std::string(10000, 'q') + "\nend";
  putFile(file, content);
  auto read = readWholeFile(file);
  ASSERT_TRUE(read.ok()) << read.error().message;
  EXPECT_EQ(read.value(), content);

  read = readWholeFile(dir.path());
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().message, "read " + dir.path() + ": is a directory");

  const std::string missing = dir / "missing";
  read = readWholeFile(missing);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().message,
            "open " + missing + ": no such file or directory");
}

TEST_F(SysFileTest, OpenedDescriptorsCloseOnExec) {
  const std::string file = dir / "file";
  putFile(file, "x");
  for (int flags : {O_RDONLY, O_WRONLY | O_TRUNC, O_RDWR}) {
    auto fd = openPath(file, flags);
    ASSERT_TRUE(fd.ok()) << fd.error().message;
    int fdFlags = fcntl(fd.value().get(), F_GETFD);
    ASSERT_NE(fdFlags, -1);
    EXPECT_TRUE(fdFlags & FD_CLOEXEC) << "open flags " << flags;
  }
}

}  // namespace
