/*
 * Tests GlobPattern: compile turns pattern text into a matcher or into a syntax error naming a
 * position, matches tests a path string, and expand lists the filesystem paths a pattern names. A
 * table fixes the rules for *, ?, bracket sets and the recursive ** component. A fixture tree with
 * links, a second way into a directory and a link loop checks expansion order, link following,
 * listing each file once and skipping what cannot be listed. has_glob_wildcard is checked on which
 * characters mark text as a pattern.
 */
#include "test_cmd/glob.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "support/process.h"
#include "test_cmd/current_dir.h"

namespace zoravel {
namespace {

namespace fs = std::filesystem;
using testing::CurrentDirGuard;
using testing::TempDir;
using testing::write_file;

// One matching case: the pattern text, the path tested against it, and whether it must match.
struct MatchCase {
  const char* pattern;
  const char* path;
  bool matches;
};

// Rules the table fixes. ? and * match whole characters, a leading dot included, but never a
// slash. Bracket sets take ranges and a leading ! to negate, and treat ] or - as literals where
// they come first or last. ** matches zero or more whole components. An absolute pattern matches
// only absolute paths, and repeated slashes count as one.
TEST(GlobMatch, Table) {
  const MatchCase cases[] = {
      {"*.deb", "tool_1.0.deb", true},
      {"*.deb", "tool.rpm", false},
      {"*.deb", "dist/tool.deb", false},  // "*" stays within one component
      {"*.deb", ".hidden.deb", true},     // wildcards match a leading "."
      {"?", ".", true},
      {"*", "", false},
      {"tool-?.deb", "tool-1.deb", true},
      {"tool-?.deb", "tool-12.deb", false},
      {"tool-?.deb", "tool-\xC3\xA9.deb", true},  // "?" is one character, not one byte
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYcZ", false},
      {"*a*", "bab", true},
      {"T*.deb", "tool.deb", false},  // case-sensitive
      {"[abc].deb", "b.deb", true},
      {"[abc].deb", "d.deb", false},
      {"[!abc].deb", "d.deb", true},
      {"[!abc].deb", "a.deb", false},
      {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"[a-]x", "-x", true},
      {"[-a]x", "-x", true},
      {"[]]", "]", true},
      {"[]a]", "a", true},
      {"[!]]", "]", false},
      {"[!]]", "x", true},
      {"[*]", "*", true},
      {"[*]", "x", false},
      {"[[]x", "[x", true},
      {"[\xC3\xA0-\xC3\xA9]", "\xC3\xA8", true},
      {"x\\y", "x\\y", true},  // no escape character: a backslash is literal
      {"dist/*/*.deb", "dist/amd64/t.deb", true},
      {"dist/*/*.deb", "dist/t.deb", false},
      {"**/*.deb", "t.deb", true},
      {"**/*.deb", "a/b/c/t.deb", true},
      {"a/**/t.deb", "a/t.deb", true},
      {"a/**/t.deb", "a/x/y/t.deb", true},
      {"a/**/t.deb", "b/x/t.deb", false},
      {"a/**", "a/x/y", true},
      {"**/**/t", "t", true},
      {"/opt/*.deb", "/opt/t.deb", true},
      {"/opt/*.deb", "opt/t.deb", false},  // absolute only against absolute
      {"opt/*.deb", "/opt/t.deb", false},
      {"a//b", "a/b", true},
  };
  // Every row must compile, so a bad pattern stops the test with its error instead of reporting a
  // misleading match.
  for (const auto& c : cases) {
    auto glob = GlobPattern::compile(c.pattern);
    ASSERT_TRUE(glob) << c.pattern << ": " << glob.error();
    EXPECT_EQ(glob->matches(c.path), c.matches) << c.pattern << " against " << c.path;
  }
}

// Positions count characters, not bytes: in the last case the bracket follows two multi-byte
// characters and is reported at 2. A run of three or more stars is reported at its start, and so
// is a ** sharing its component with other text. An unclosed, empty or slash-crossing set is
// reported at its bracket, and a reversed range at its first endpoint.
TEST(GlobCompile, SyntaxErrorsNameThePosition) {
  const std::pair<const char*, const char*> cases[] = {
      {"a**/b",
       "Pattern syntax error near position 1: recursive wildcards must form a single "
       "path component"},
      {"x/**b",
       "Pattern syntax error near position 2: recursive wildcards must form a single "
       "path component"},
      {"***",
       "Pattern syntax error near position 0: wildcards are either regular `*` or "
       "recursive `**`"},
      {"a/****.deb",
       "Pattern syntax error near position 2: wildcards are either regular `*` "
       "or recursive `**`"},
      {"ab[cd", "Pattern syntax error near position 2: invalid range pattern"},
      {"[]", "Pattern syntax error near position 0: invalid range pattern"},
      {"[!]", "Pattern syntax error near position 0: invalid range pattern"},
      {"a[b/c]", "Pattern syntax error near position 1: invalid range pattern"},
      {"x[az-a]", "Pattern syntax error near position 3: invalid range pattern"},
      {"\xC3\xA9\xC3\xA9[", "Pattern syntax error near position 2: invalid range pattern"},
  };
  for (const auto& [pattern, message] : cases) {
    auto glob = GlobPattern::compile(pattern);
    ASSERT_FALSE(glob) << pattern;
    EXPECT_EQ(glob.error(), message) << pattern;
  }
}

// Other characters, here ], braces, ! and -, do not by themselves mark text as a pattern.
TEST(GlobWildcard, OnlyStarQuestionAndBracket) {
  EXPECT_TRUE(has_glob_wildcard("a*"));
  EXPECT_TRUE(has_glob_wildcard("a?"));
  EXPECT_TRUE(has_glob_wildcard("a[1]"));
  EXPECT_FALSE(has_glob_wildcard("a]{b}!c-d"));
}

// Compiles and expands, recording a compile failure as a test failure and then giving no paths, so
// the caller's comparison still runs.
std::vector<fs::path> expand(const std::string& pattern) {
  auto glob = GlobPattern::compile(pattern);
  EXPECT_TRUE(glob) << glob.error();
  return glob ? glob->expand() : std::vector<fs::path>{};
}

// A small tree: files at two depths, a hidden file, a directory that looks
// like a package, a link to a build tree elsewhere, a second way into a
// directory and a link loop.
class GlobExpand : public ::testing::Test {
 protected:
  // root_ is canonical so that absolute expectations match expand's output. The loop link points
  // back at root_, alias reaches sub/deep a second way, and linked leads into a build tree in a
  // second temporary directory outside root_.
  void SetUp() override {
    root_ = fs::canonical(dir_.path());
    write_file(root_ / "a.deb", "a");
    write_file(root_ / ".hidden.deb", "h");
    write_file(root_ / "notes.txt", "n");
    fs::create_directories(root_ / "dir.deb");
    fs::create_directories(root_ / "sub" / "deep");
    write_file(root_ / "sub" / "b.deb", "b");
    write_file(root_ / "sub" / "deep" / "c.deb", "c");
    fs::create_directory_symlink(root_, root_ / "sub" / "loop");
    fs::create_directory_symlink(root_ / "sub" / "deep", root_ / "sub" / "alias");
    const fs::path build = fs::canonical(outside_.path()) / "build";
    fs::create_directories(build);
    write_file(build / "x.deb", "x");
    fs::create_directory_symlink(build, root_ / "linked");
  }
  TempDir dir_;
  TempDir outside_;
  fs::path root_;
};

// Relative patterns give paths relative to the current directory, sorted. Dotted names and a
// directory whose name matches are included, and the ./ and .. parts spelled in the pattern are
// kept as written.
TEST_F(GlobExpand, RelativePatternGivesRelativeSortedPaths) {
  CurrentDirGuard cwd(root_);
  EXPECT_EQ(expand("*.deb"), (std::vector<fs::path>{".hidden.deb", "a.deb", "dir.deb"}));
  EXPECT_EQ(expand("sub/*.deb"), (std::vector<fs::path>{"sub/b.deb"}));
  EXPECT_EQ(expand("./sub/../a.de?"), (std::vector<fs::path>{"./sub/../a.deb"}));
}

// Links to directories are followed; a directory already walked is not
// walked again, and one reachable without a link keeps that path.
TEST_F(GlobExpand, RecursiveWildcardFollowsLinksAndListsEachFileOnce) {
  CurrentDirGuard cwd(root_);
  // Each file appears once: alias and loop lead into directories already walked without a link, so
  // only the linkless paths remain, while linked/x.deb has no other path.
  EXPECT_EQ(expand("**/*.deb"),
            (std::vector<fs::path>{".hidden.deb", "a.deb", "dir.deb", "linked/x.deb", "sub/b.deb",
                                   "sub/deep/c.deb"}));
  EXPECT_EQ(expand("sub/**/c.deb"), (std::vector<fs::path>{"sub/deep/c.deb"}));
  // x.deb lies outside sub, so the only way to it from sub is loop, back to root_, then linked;
  // that path is listed because no other exists under sub.
  EXPECT_EQ(expand("sub/**/x.deb"), (std::vector<fs::path>{"sub/loop/linked/x.deb"}));
  // Two recursive components in a row still list each file once.
  EXPECT_EQ(expand("**/**/x.deb"), (std::vector<fs::path>{"linked/x.deb"}));
  EXPECT_EQ(expand((root_ / "**" / "c.deb").string()),
            (std::vector<fs::path>{root_ / "sub" / "deep" / "c.deb"}));
  // An explicit component goes through a link as before.
  EXPECT_EQ(expand("sub/loop/*.txt"), (std::vector<fs::path>{"sub/loop/notes.txt"}));
  // sub/alias and sub/loop also reach c.deb, but only the path without a link is listed.
  EXPECT_EQ(expand("*/**/c.deb"), (std::vector<fs::path>{"sub/deep/c.deb"}));
}

// No change of working directory is made: an absolute pattern searches from the filesystem root
// and gives absolute paths.
TEST_F(GlobExpand, AbsolutePatternSearchesFromTheRoot) {
  EXPECT_EQ(expand((root_ / "sub" / "d*" / "c.deb").string()),
            (std::vector<fs::path>{root_ / "sub" / "deep" / "c.deb"}));
}

// A trailing slash keeps only directory matches, so the files a.deb and .hidden.deb drop out; the
// result is given without the slash.
TEST_F(GlobExpand, TrailingSlashAsksForDirectories) {
  CurrentDirGuard cwd(root_);
  EXPECT_EQ(expand("*.deb/"), (std::vector<fs::path>{"dir.deb"}));
}

// A directory part that names a file or nothing gives an empty list, not an error.
TEST_F(GlobExpand, WhatCannotBeListedIsSkipped) {
  CurrentDirGuard cwd(root_);
  EXPECT_TRUE(expand("a.deb/*").empty());  // a file is no directory
  EXPECT_TRUE(expand("missing/*").empty());
}

// Root lists every directory, so the child drops to an unprivileged user
// before it meets the one it may not read.
TEST_F(GlobExpand, UnreadableDirectoryIsSkippedSilently) {
  // root_ is opened to group and others so a non-root user can walk it, while sub gets no
  // permissions at all.
  fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(root_ / "sub", fs::perms::none);
  const auto only_unreadable_is_missed = [this] {
    // Runs only in the death-test child. Root would read sub anyway, so under root it switches the
    // group first and then the user away from root, exiting 2 if either switch fails.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(2);
    const bool under_sub_skipped =
        expand((root_ / "**" / "*.deb").string()) ==
        std::vector<fs::path>{root_ / ".hidden.deb", root_ / "a.deb", root_ / "dir.deb"};
    // The child reports by exit status alone, so only exit 0 passes: the expansion must give
    // exactly the files outside sub, with sub skipped and nothing reported for it.
    std::_Exit(under_sub_skipped ? 0 : 1);
  };
  EXPECT_EXIT(only_unreadable_is_missed(), ::testing::ExitedWithCode(0), "");
  // Restores owner access to sub once the child has finished.
  fs::permissions(root_ / "sub", fs::perms::owner_all);
}

}  // namespace
}  // namespace zoravel
