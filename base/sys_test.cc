// SPDX-License-Identifier: GPL-2.0-or-later
#include "base/sys.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/scratch_dir.h"

using namespace support;

namespace {

// Checks the system-call wrappers by the exact text of their errors, so wording such as "open
// PATH: reason" is part of what callers may rely on. The first tests build errors straight from
// errno constants; those on the SysFileTest fixture provoke real failures inside a scratch
// directory and look at the message, sometimes the error number, and what is left on disk. Each
// result is tested with ASSERT before its error or value is read, because the rest of the test
// makes no sense with the other outcome.
TEST(ErrnoTextTest, LowerCaseSystemWording) {
  struct Case {
    int err;
    std::string text;
  };
  // The expected texts are glibc's messages in lower case. Another C library may word some of them
  // differently, as musl does with "I/O error" for EIO.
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
  // For symlink the first argument is the text the link would hold, here a relative name, and it
  // must appear as given rather than resolved to a full path.
  EXPECT_EQ(linkError("symlink", "init-a", "/usr/orvanta/boot/init", EEXIST)
                .message,
            "symlink init-a /usr/orvanta/boot/init: file exists");
}

// Wrapping puts new text in front of the message but must carry the error number along, so that a
// caller several layers up can still ask about the cause.
TEST(ErrorFormatTest, TheSystemsErrorNumberStaysThroughWrapping) {
  const Error lower = pathError("open", "/usr/orvanta/boot/.init-tmp-7", EEXIST);
  EXPECT_EQ(lower.code, EEXIST);
  EXPECT_TRUE(lower.isAlreadyExists());
  const Error wrapped = wrap("failed to write slot b", lower);
  EXPECT_EQ(wrapped.message,
            "failed to write slot b: open /usr/orvanta/boot/.init-tmp-7: "
            "file exists");
  EXPECT_TRUE(wrapped.isAlreadyExists());

  // Another system error gives false, so the predicate can't simply mean that something failed.
  EXPECT_FALSE(pathError("open", "/x", EACCES).isAlreadyExists());
  // An error of the tool's own has no system cause.
  EXPECT_EQ(errorf("invalid slot file content: \"\"").code, 0);
  // The text equals the wording for EEXIST while the code is 0, which shows that the predicate
  // goes by the number and not by the message.
  EXPECT_FALSE(errorf("file exists").isAlreadyExists());
}

// GoogleTest builds a new fixture object for each test, so each gets its own ScratchDir and names
// such as "file" and "missing" can be used again from test to test.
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
    // Source and destination names are built from the case name, since all four cases share one
    // directory and a refused rename leaves both entries behind.
    const std::string dst = dir / (c.name + "-dst");
    if (c.sourceIsDir) {
      makeDir(src);
    } else {
      putFile(src, "payload");
    }
    makeDir(dst);
    if (!c.destinationEmpty) putFile(dst + "/inside", "kept");

    Status err = renamePath(src, dst);
    ASSERT_FALSE(err.ok());
    // The same reason is wanted in all four cases, although plain rename(2) would report EISDIR
    // for a file moved onto a directory and would succeed for a directory moved onto an empty one.
    EXPECT_EQ(err.error().message, "rename " + src + " " + dst + ": file exists");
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

// With two things wrong at once, the missing source wins: the caller must see its ENOENT and not
// the "file exists" that a directory destination gives otherwise.
TEST_F(SysFileTest, RenameMissingSourceOntoDirectoryNamesSourceProblem) {
  const std::string src = dir / "missing";
  const std::string dst = dir / "dir";
  makeDir(dst);
  Status err = renamePath(src, dst);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().message,
            "rename " + src + " " + dst + ": no such file or directory");
  EXPECT_TRUE(exists(dst));
}

TEST_F(SysFileTest, RenameReplacesFile) {
  const std::string src = dir / "new";
  const std::string dst = dir / "old";
  putFile(src, "new content");
  putFile(dst, "old content");
  ASSERT_TRUE(renamePath(src, dst).ok());
  EXPECT_FALSE(exists(src));
  EXPECT_EQ(fileContent(dst), "new content");
}

// A link to a directory is not a directory destination. A check that followed the link would
// refuse this rename, so the kind of the destination has to be judged on the link itself.
TEST_F(SysFileTest, RenameReplacesLinkToDirectoryNotTheDirectory) {
  const std::string target = dir / "target-dir";
  const std::string src = dir / "new";
  const std::string dst = dir / "link";
  makeDir(target);
  // The link text is relative and resolves against the directory holding the link, so it names the
  // directory made just above.
  makeLink("target-dir", dst);
  putFile(src, "new content");
  ASSERT_TRUE(renamePath(src, dst).ok());
  struct stat st {};
  // lstat looks at the entry itself; stat would follow a link that had wrongly been left in place.
  ASSERT_EQ(lstat(dst.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(fileContent(dst), "new content");
  // An empty target shows that the file took the link's place and was not moved into the directory
  // behind it, as the mv command would do.
  EXPECT_TRUE(std::filesystem::is_empty(target));
}

TEST_F(SysFileTest, RenameMissingSourceOntoFile) {
  const std::string src = dir / "missing";
  const std::string dst = dir / "file";
  putFile(dst, "kept");
  Status err = renamePath(src, dst);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().message,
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
  // The link names a directory, so a removal that chose its call by following the link would treat
  // it as a directory and fail.
  makeLink("linked-dir", link);
  makeDir(empty);
  for (const std::string& path : {file, link, empty}) {
    EXPECT_TRUE(removePath(path).ok()) << path;
    EXPECT_FALSE(exists(path)) << path;
  }
  // Removing a link leaves what it names.
  EXPECT_TRUE(exists(linkedDir));
}

// Removal is not recursive: a directory with content is refused and its content stays.
TEST_F(SysFileTest, RemoveFailures) {
  const std::string full = dir / "full";
  makeDir(full);
  putFile(full + "/inside", "x");
  Status err = removePath(full);
  ASSERT_FALSE(err.ok());
  // This is the reason rmdir(2) gives. unlink(2) on a directory fails with a different error,
  // which must not be the one reported.
  EXPECT_EQ(err.error().message, "remove " + full + ": directory not empty");
  EXPECT_TRUE(exists(full + "/inside"));

  const std::string missing = dir / "missing";
  err = removePath(missing);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().message, "remove " + missing + ": no such file or directory");
}

TEST_F(SysFileTest, ReadLinkGivesTextOrTheSystemReason) {
  const std::string shortLink = dir / "short";
  // Nothing named "init-b" exists here, so reading a link must not depend on its target being
  // there.
  makeLink("init-b", shortLink);
  auto text = readLink(shortLink);
  ASSERT_TRUE(text.ok()) << text.error().message;
  EXPECT_EQ(text.value(), "init-b");

  // Longer than any first guess at the buffer size.
  const std::string longText = "/" + std::string(300, 'x') + "/init-a";
  // The text has 1 + 300 + 7 = 308 characters. readlink(2) cuts a text that doesn't fit without
  // reporting an error, so only the full comparison below can show a loss.
  const std::string longLink = dir / "long";
  makeLink(longText, longLink);
  text = readLink(longLink);
  ASSERT_TRUE(text.ok()) << text.error().message;
  EXPECT_EQ(text.value(), longText);

  const std::string file = dir / "plain";
  putFile(file, "x");
  text = readLink(file);
  ASSERT_FALSE(text.ok());
  // readlink(2) answers EINVAL for anything that is not a symbolic link.
  EXPECT_EQ(text.error().message, "readlink " + file + ": invalid argument");

  const std::string missing = dir / "missing";
  text = readLink(missing);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().message,
            "readlink " + missing + ": no such file or directory");
}

TEST_F(SysFileTest, ReadWholeFile) {
  const std::string file = dir / "file";
  // The 10004 bytes span more than two 4096-byte pages, and the distinct tail shows that the last
  // part arrives too.
  const std::string content = std::string(10000, 'q') + "\nend";
  putFile(file, content);
  auto read = readWholeFile(file);
  ASSERT_TRUE(read.ok()) << read.error().message;
  EXPECT_EQ(read.value(), content);

  // Opening a directory for reading succeeds and only the read fails, hence "read" in this message
  // but "open" for the missing file below.
  read = readWholeFile(dir.path());
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().message, "read " + dir.path() + ": is a directory");

  const std::string missing = dir / "missing";
  read = readWholeFile(missing);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().message,
            "open " + missing + ": no such file or directory");
}

// The limit is inclusive: 5000 bytes pass with a limit of 5000 and fail with 4999. Excess is an
// error, not a shortened result.
TEST_F(SysFileTest, ReadWholeFileWithinALimit) {
  const std::string file = dir / "file";
  putFile(file, std::string(5000, 'q'));
  auto read = readWholeFile(file, 5000);
  ASSERT_TRUE(read.ok()) << read.error().message;
  EXPECT_EQ(read.value().size(), 5000u);
  read = readWholeFile(file, 4999);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().message, "read " + file + ": file too large");
  EXPECT_EQ(read.error().code, EFBIG);
  // A FIFO with no writer reads as empty instead of holding the caller up.
  const std::string fifo = dir / "fifo";
  // An ordinary blocking open for reading would wait here for a writer that never comes, so a
  // regression would show as a hanging test.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  read = readWholeFile(fifo, 100);
  ASSERT_TRUE(read.ok()) << read.error().message;
  EXPECT_EQ(read.value(), "");
}

TEST_F(SysFileTest, ExclusiveCreateTellsATakenNameFromOtherFailures) {
  const std::string taken = dir / "taken";
  putFile(taken, "kept");
  auto fd = openPath(taken, O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_FALSE(fd.ok());
  EXPECT_TRUE(fd.error().isAlreadyExists());
  EXPECT_EQ(fd.error().message, "open " + taken + ": file exists");
  EXPECT_EQ(fileContent(taken), "kept");

  // The parent directory is absent, so the open fails with ENOENT and must not be mistaken for a
  // taken name.
  const std::string noDir = dir / "missing/new";
  fd = openPath(noDir, O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_FALSE(fd.ok());
  EXPECT_FALSE(fd.error().isAlreadyExists());
  EXPECT_EQ(fd.error().message,
            "open " + noDir + ": no such file or directory");
}

TEST_F(SysFileTest, WriteAllGoesOnAfterAShortWrite) {
  // Past the file size limit write(2) writes what fits and returns that
  // count; only the next call fails. A loop that took the short count for
  // the whole would report success with the file cut short.
  const std::string file = dir / "file";
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // The default action of SIGXFSZ ends the process; with the signal ignored, write(2) returns
  // EFBIG instead.
  struct sigaction ignore {}, savedAction {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &savedAction), 0);
  // Only the soft limit is lowered. The hard limit keeps its value, so even an unprivileged
  // process can raise the soft one again.
  rlimit small = saved;
  small.rlim_cur = 100000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);

  auto out = openPath(file, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Of 150000 bytes the first write can take 100000, and the next one fails. A failed open is
  // folded into the status, as an ASSERT here would return before the limit and signal action are
  // restored for the tests that follow.
  Status written = out.ok() ? writeAll(out.value().get(),
                                       std::string(150000, 'w'), file)
                            : Status(out.error());
  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &savedAction, nullptr);

  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().message, "write " + file + ": file too large");
  EXPECT_EQ(written.error().code, EFBIG);
  EXPECT_EQ(fileContent(file), std::string(100000, 'w'));
}

// A write-only descriptor makes read(2) fail with EBADF. The descriptor carries no name, so the
// path is passed in for the message.
TEST_F(SysFileTest, ReadSomeNamesTheFile) {
  const std::string file = dir / "file";
  auto out = openPath(file, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_TRUE(out.ok()) << out.error().message;
  char buf[16];
  auto n = readSome(out.value().get(), buf, sizeof buf, file);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().message, "read " + file + ": bad file descriptor");
  EXPECT_EQ(n.error().code, EBADF);
}

// None of the flags passed includes O_CLOEXEC, so openPath has to add it whatever the access mode.
TEST_F(SysFileTest, OpenedDescriptorsCloseOnExec) {
  const std::string file = dir / "file";
  putFile(file, "x");
  for (int flags : {O_RDONLY, O_WRONLY | O_TRUNC, O_RDWR}) {
    auto fd = openPath(file, flags);
    ASSERT_TRUE(fd.ok()) << fd.error().message;
    int fdFlags = fcntl(fd.value().get(), F_GETFD);
    // The value -1 has every bit set, so without this check a failed fcntl would pass the
    // FD_CLOEXEC test below.
    ASSERT_NE(fdFlags, -1);
    EXPECT_TRUE(fdFlags & FD_CLOEXEC) << "open flags " << flags;
  }
}

}  // namespace
