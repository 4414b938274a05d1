/*
 * Tests expand_package_files, which turns command-line arguments into package files. Each argument
 * is trimmed and taken as a file when one of that name exists; otherwise it is expanded as a glob,
 * keeping only matches that are files, sorted by component. Duplicates are found by the file each
 * path reaches, and the first name and position are kept. The first bad argument ends the
 * expansion with one message. add_unique_file with SeenFiles, the step that finds duplicates, is
 * also tested on paths that cannot be resolved.
 */
#include "test_cmd/package_files.h"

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
using Paths = std::vector<fs::path>;

// Package files, one with glob characters in its name (and a file its name
// would match as a pattern), a directory, links good and broken, and two
// directories whose names sort differently as whole text than by component.
class PackageFiles : public ::testing::Test {
 protected:
  // link.deb resolves to a.deb and broken.deb to nothing. x[1].deb is a real name whose pattern
  // reading would match x1.deb, and v and v-2 each hold a t.deb.
  void SetUp() override {
    root_ = fs::canonical(dir_.path());
    for (const char* name : {"b.deb", "a.deb", "x[1].deb", "x1.deb", "star*.deb", "c.rpm"}) {
      write_file(root_ / name, name);
    }
    fs::create_directories(root_ / "pkgs.deb");
    fs::create_symlink("a.deb", root_ / "link.deb");
    fs::create_symlink("gone.deb", root_ / "broken.deb");
    for (const char* dir : {"v", "v-2"}) {
      fs::create_directories(root_ / dir);
      write_file(root_ / dir / "t.deb", dir);
    }
  }
  TempDir dir_;
  fs::path root_;
};

// Arguments keep the order given rather than being sorted, and whitespace around each, including
// the bytes before a.deb, is trimmed.
TEST_F(PackageFiles, KeepsArgumentOrderAndTrimmedText) {
  CurrentDirGuard cwd(root_);
  EXPECT_EQ(expand_package_files({"  b.deb\t",
                                  "\xE2\x80\x83"
                                  "a.deb"}),
            (Paths{"b.deb", "a.deb"}));
}

// An existing file is taken literally before any pattern reading, so x[1].deb is not expanded to
// x1.deb.
TEST_F(PackageFiles, ExistingNameWithGlobCharactersIsAPlainFile) {
  CurrentDirGuard cwd(root_);
  EXPECT_EQ(expand_package_files({"x[1].deb", "star*.deb"}), (Paths{"x[1].deb", "star*.deb"}));
}

TEST_F(PackageFiles, PatternMatchesAreSortedByComponentAndSkipWhatIsNoFile) {
  CurrentDirGuard cwd(root_);
  // pkgs.deb is a directory and broken.deb a dangling link: both dropped;
  // link.deb points at a.deb, which came first.
  EXPECT_EQ(expand_package_files({"*.deb"}),
            (Paths{"a.deb", "b.deb", "star*.deb", "x1.deb", "x[1].deb"}));
  // "v" sorts before "v-2" by component, though "v-2/" < "v/" as whole text.
  EXPECT_EQ(expand_package_files({"*/t.deb"}), (Paths{"v/t.deb", "v-2/t.deb"}));
}

TEST_F(PackageFiles, EachFileOnceAtItsFirstPlaceUnderItsFirstName) {
  CurrentDirGuard cwd(root_);
  const auto absolute_b = (root_ / "b.deb").string();
  EXPECT_EQ(expand_package_files({"b.deb", absolute_b, "./b.deb", "[ab].deb", "link.deb"}),
            (Paths{"b.deb", "a.deb"}));
  EXPECT_EQ(expand_package_files({"link.deb", "a.deb", "v/../v/t.deb", "v/t.deb"}),
            (Paths{"link.deb", "v/../v/t.deb"}));
}

// An absolute pattern gives absolute paths, in the same component order as relative ones.
TEST_F(PackageFiles, AbsolutePatternGivesAbsolutePaths) {
  EXPECT_EQ(expand_package_files({(root_ / "v*" / "t.deb").string()}),
            (Paths{root_ / "v" / "t.deb", root_ / "v-2" / "t.deb"}));
}

// Arguments are checked in order, so in the first case the directory stops the expansion before
// the missing file is reached. Messages show the trimmed argument, and an invalid glob is quoted
// with its inner quote escaped. A pattern that matches only directories counts as no match, and
// arguments that all trim to nothing give one message for the whole list.
TEST_F(PackageFiles, FirstProblemEndsTheExpansion) {
  CurrentDirGuard cwd(root_);
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"a.deb", " pkgs.deb ", "missing.deb"},
       "pkgs.deb is a directory; pass files or a glob like pkgs.deb/*.deb"},
      {{"missing.deb", "pkgs.deb"}, "file not found: missing.deb"},
      {{"broken.deb"}, "file not found: broken.deb"},
      {{"a.deb", " x\"[y "},
       "invalid glob \"x\\\"[y\": Pattern syntax error near position 2: "
       "invalid range pattern"},
      {{"a.deb", "**.deb"},
       "invalid glob \"**.deb\": Pattern syntax error near position 0: "
       "recursive wildcards must form a single path component"},
      {{"a.deb", "***/x"},
       "invalid glob \"***/x\": Pattern syntax error near position 0: "
       "wildcards are either regular `*` or recursive `**`"},
      {{"a.deb", " *.zip "}, "no files match *.zip"},
      {{"pkgs.*"}, "no files match pkgs.*"},  // matches only a directory
      {{"", " \t ", "\n"}, "no package files given"},
  };
  for (const auto& [args, message] : cases) {
    auto result = expand_package_files(args);
    ASSERT_FALSE(result) << message;
    EXPECT_EQ(result.error(), message);
  }
}

// A path that cannot be resolved is compared by its own text: the doubled slash folds onto the
// first spelling, while a change of letter case stays a separate file.
TEST(AddUniqueFile, UnresolvablePathStandsForItself) {
  SeenFiles seen;
  Paths files;
  add_unique_file(seen, "/nonexistent-dir/x.deb", files);
  add_unique_file(seen, "/nonexistent-dir//x.deb", files);
  add_unique_file(seen, "/nonexistent-dir/X.deb", files);
  EXPECT_EQ(files, (Paths{"/nonexistent-dir/x.deb", "/nonexistent-dir/X.deb"}));
}

}  // namespace
}  // namespace zoravel
