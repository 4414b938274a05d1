#include "test_cmd/package_read.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/process.h"

namespace zoravel {
namespace {

namespace fs = std::filesystem;

TEST(ReadPackage, ReadsTheWholeFileAndHashesIt) {
  testing::TempDir dir;
  const auto file = dir.path() / "abc.deb";
  testing::write_file(file, "abc");
  const auto content = read_package(file, 3);  // exactly the limit passes
  ASSERT_TRUE(content) << content.error().message;
  EXPECT_EQ(content->bytes->view(), "abc");
  EXPECT_EQ(hex_digest(content->sha256),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  // Many pieces, with bytes that differ along the way: read and hashed on one
  // thread, and (the larger) on two.
  for (const std::size_t size : {1'000'003, 9'000'001}) {
    std::string big(size, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
    testing::write_file(file, big);
    const auto large = read_package(file, big.size());
    ASSERT_TRUE(large) << large.error().message;
    EXPECT_TRUE(large->bytes->view() == big) << size;
    EXPECT_EQ(large->sha256, sha256_digest(big).value()) << size;
  }
}

// What is read now is held to the size rules again, whatever an earlier
// check saw: nothing but a regular file within the limit is ever read.
TEST(ReadPackage, RefusesWhatCannotBeUploaded) {
  testing::TempDir dir;
  const auto p = [&](const char* name) { return (dir.path() / name).string(); };
  testing::write_file(p("empty.deb"), "");
  testing::write_file(p("big.deb"), "12345");
  fs::create_symlink("/dev/zero", p("zero.deb"));
  ASSERT_EQ(::mkfifo(p("fifo.deb").c_str(), 0600), 0);
  fs::create_directory(p("dir.deb"));
  struct Case {
    std::string path;
    std::string message;
  };
  const Case cases[] = {
      {p("empty.deb"), p("empty.deb") + " is empty"},
      {p("big.deb"), p("big.deb") + " is 5 bytes, over the upload limit of 4 bytes"},
      {p("zero.deb"), "cannot read " + p("zero.deb") + ": not a regular file"},
      {p("fifo.deb"), "cannot read " + p("fifo.deb") + ": not a regular file"},
      {p("dir.deb"), "cannot read " + p("dir.deb") + ": not a regular file"},
      {p("missing.deb"), "cannot read " + p("missing.deb") + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    const auto content = read_package(c.path, 4);
    ASSERT_FALSE(content) << c.path;
    EXPECT_EQ(content.error().message, c.message);
    EXPECT_FALSE(content.error().refused);
  }
}

TEST(SizeProblem, SameTextsAsTheSizeCheck) {
  EXPECT_EQ(size_problem("a.deb", 0, 10), "a.deb is empty");
  EXPECT_EQ(size_problem("a.deb", 11, 10), "a.deb is 11 bytes, over the upload limit of 10 bytes");
  EXPECT_EQ(size_problem("a.deb", 10, 10), std::nullopt);
}

}  // namespace
}  // namespace zoravel
