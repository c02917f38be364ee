// SPDX-License-Identifier: GPL-2.0-or-later
#include "fileops/resolve_links.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/scratch_dir.h"

using namespace support;

namespace {

// Checks resolveLinks against a real tree of directories, files and links in a scratch directory.
// SetUp builds the directories and plain files, each test adds the links it needs, and the two
// expect helpers compare the whole resolved path or the whole error message. Both "target" files
// exist, so a link text taken from the wrong directory gives a wrong path and not merely an error.
class ResolveLinksTest : public testing::Test {
 protected:
  void SetUp() override {
    // The expected paths start with this one unchanged, so it must itself contain no links.
    base = dir.path();
    makeDir(base + "/d1");
    makeDir(base + "/d2");
    makeDir(base + "/d2/sub");
    makeDir(base + "/d3");
    makeDir(base + "/a");
    makeDir(base + "/b");
    makeDir(base + "/deep");
    makeDir(base + "/deep/er");
    putFile(base + "/file", "x");
    putFile(base + "/d3/file", "x");
    putFile(base + "/a/target", "wrong one");
    putFile(base + "/b/target", "right one");
    putFile(base + "/deep/x", "x");
  }

  void expectResolves(const std::string& path, const std::string& expected) {
    auto resolved = resolveLinks(path);
    ASSERT_TRUE(resolved.ok()) << path << ": " << resolved.error().message;
    EXPECT_EQ(resolved.value(), expected) << path;
  }

  void expectFails(const std::string& path, const std::string& message) {
    auto resolved = resolveLinks(path);
    ASSERT_FALSE(resolved.ok()) << path << " gave " << resolved.value();
    EXPECT_EQ(resolved.error().message, message) << path;
  }

  // LINKS links named NAME-0 .. NAME-(LINKS-1), each naming the next and the
  // last naming "file"; returns the first.
  std::string makeChain(const std::string& name, int links) {
    // With three links named "c", c-0 names c-1, c-1 names c-2 and c-2 names "file".
    for (int i = 0; i < links; ++i) {
      std::string next =
          i + 1 < links ? name + "-" + std::to_string(i + 1) : "file";
      makeLink(next, base + "/" + name + "-" + std::to_string(i));
    }
    return base + "/" + name + "-0";
  }

  ScratchDir dir;
  std::string base;
};

TEST_F(ResolveLinksTest, ResolvesToCleanAbsolutePath) {
  makeLink("file", base + "/relative");
  makeLink(base + "/d3/file", base + "/absolute");
  // A chain through three directories, each text relative to its own link,
  // with "." and ".." parts and doubled slashes along the way.
  makeLink("..//d2/./l2", base + "/d1/l1");
  makeLink(".//sub/..//sub/l3", base + "/d2/l2");
  makeLink(base + "//d3/.//file", base + "/d2/sub/l3");
  // A link to a link elsewhere, whose own text is relative to where it is,
  // not to where the first link is.
  makeLink("../b/l2", base + "/a/l1");
  makeLink("target", base + "/b/l2");
  // ".." after a linked directory leaves the directory the link names.
  makeLink("deep/er", base + "/dirlink");
  // An absolute text clears what was walked so far, and with no component after it the result is
  // "/" itself.
  makeLink("/", base + "/root");
  // The text counts from d1, where the link lies, so it leads to the base directory.
  makeLink("..", base + "/d1/up");

  struct Case {
    std::string path;
    std::string resolved;
  };
  // For "dirlink/../x", cancelling ".." against the name before it would give x in the base
  // directory, which does not exist; following the link first gives deep/x.
  const std::vector<Case> cases = {
      {base + "/file", base + "/file"},
      {base + "/d3", base + "/d3"},
      {base + "/relative", base + "/file"},
      {base + "/absolute", base + "/d3/file"},
      {base + "/d1/l1", base + "/d3/file"},
      {base + "/a/l1", base + "/b/target"},
      {base + "/dirlink/../x", base + "/deep/x"},
      {base + "//d1/./l1", base + "/d3/file"},
      {base + "/root", "/"},
      {base + "/d1/up", base},
      {base + "/d1/up/d3/", base + "/d3"},
  };
  for (const Case& c : cases) expectResolves(c.path, c.resolved);
}

TEST_F(ResolveLinksTest, MissingTargetNamesThePathThatFailed) {
  makeLink("missing", base + "/dangling");
  // The walk stops at the first missing component, so the message names "nodir" and not the file
  // below it.
  makeLink("nodir/file", base + "/through-missing-dir");
  // The ".." parts are gone by the time lstat fails, so the message shows the clean path.
  makeLink("../d1/../gone", base + "/d2/dangling");
  expectFails(base + "/dangling",
              "lstat " + base + "/missing: no such file or directory");
  expectFails(base + "/through-missing-dir",
              "lstat " + base + "/nodir: no such file or directory");
  expectFails(base + "/d2/dangling",
              "lstat " + base + "/gone: no such file or directory");
}

TEST_F(ResolveLinksTest, FileUsedAsDirectory) {
  // The file exists, so its own lstat succeeds; the error comes from the "/x" still left, which
  // the message includes.
  makeLink("file/x", base + "/through-file");
  expectFails(base + "/through-file",
              "lstat " + base + "/file/x: not a directory");
}

TEST_F(ResolveLinksTest, LoopsFail) {
  makeLink("loop-b", base + "/loop-a");
  makeLink("loop-a", base + "/loop-b");
  // The shortest loop: its text leads straight back to itself, so only the count stops it.
  makeLink("self", base + "/self");
  expectFails(base + "/loop-a", "EvalSymlinks: too many links");
  expectFails(base + "/self", "EvalSymlinks: too many links");
}

TEST_F(ResolveLinksTest, FollowsAtMost255Links) {
  // The limit is inclusive: the 255th link is still followed, while in the longer chain the 256th
  // fails before "file" is reached.
  expectResolves(makeChain("ok", 255), base + "/file");
  expectFails(makeChain("long", 256), "EvalSymlinks: too many links");
}

}  // namespace
