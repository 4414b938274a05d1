#include "config/private_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <gtest/gtest.h>

#include "support/accounts.h"
#include "support/process.h"

namespace zoravel {
namespace {

namespace fs = std::filesystem;

using testing::private_group;
using testing::shared_group;

struct stat stat_of(uid_t owner, gid_t group, mode_t mode) {
  struct stat st {};
  st.st_uid = owner;
  st.st_gid = group;
  st.st_mode = S_IFDIR | mode;
  return st;
}

TEST(PrivatePathFault, OwnerAndModes) {
  const fs::path path = "/c/zoravel";
  const uid_t me = 1000;
  EXPECT_EQ(private_path_fault(path, stat_of(me, 1000, 0700), me), std::nullopt);
  EXPECT_EQ(private_path_fault(path, stat_of(me, 1000, 0755), me), std::nullopt);
  // Root can do everything already: its folders are not refused.
  EXPECT_EQ(private_path_fault(path, stat_of(0, 0, 0755), me), std::nullopt);

  const auto foreign = private_path_fault(path, stat_of(65534, 65534, 0700), me);
  ASSERT_TRUE(foreign);
  EXPECT_TRUE(foreign->starts_with("/c/zoravel belongs to another user: ")) << *foreign;
  EXPECT_TRUE(foreign->ends_with("uid 65534")) << *foreign;

  for (const mode_t mode : {0777, 01777, 0702}) {
    EXPECT_EQ(private_path_fault(path, stat_of(me, 1000, mode), me).value_or(""),
              "/c/zoravel is writable by others: mode " +
                  std::string(mode == 01777  ? "1777"
                              : mode == 0777 ? "0777"
                                             : "0702") +
                  " lets every user write it");
  }
}

TEST(PrivatePathFault, GroupWritableOnlyByTheOwnersPrivateGroup) {
  const auto own = private_group(::geteuid());
  if (!own) GTEST_SKIP() << "no account here has a group of its own";
  const auto [owner, gid] = *own;
  EXPECT_EQ(private_path_fault("/c", stat_of(owner, gid, 0770), owner), std::nullopt);

  const auto shared = shared_group(owner);
  if (!shared) GTEST_SKIP() << "no group here has members besides uid " << owner;
  const auto fault = private_path_fault("/c", stat_of(owner, *shared, 0775), owner);
  ASSERT_TRUE(fault);
  EXPECT_TRUE(fault->starts_with("/c is writable by others: mode 0775 lets group ")) << *fault;
  EXPECT_TRUE(fault->ends_with(" write it, which has other members")) << *fault;
  // Not writable by the group: whoever is in it may only read.
  EXPECT_EQ(private_path_fault("/c", stat_of(owner, *shared, 0750), owner), std::nullopt);
}

TEST(CreatePrivateDirectories, EveryFolderMadeIsOwnerOnlyWhateverTheUmask) {
  testing::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const mode_t old_mask = ::umask(0);
  const auto failed = create_private_directories(dir.path() / "a" / "b" / "c");
  ::umask(old_mask);
  ASSERT_EQ(failed, std::nullopt) << *failed;
  for (const fs::path& p :
       {dir.path() / "a", dir.path() / "a" / "b", dir.path() / "a" / "b" / "c"}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 07777, 0700U) << p;
  }
  // A folder that was there is left as it was.
  struct stat st {};
  ASSERT_EQ(::stat(dir.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755U);

  testing::write_file(dir.path() / "file", "x");
  const auto blocked = create_private_directories(dir.path() / "file" / "sub");
  ASSERT_TRUE(blocked);
  EXPECT_EQ(*blocked, "cannot create " + (dir.path() / "file" / "sub").string() + ": " +
                          std::generic_category().message(ENOTDIR));
}

}  // namespace
}  // namespace zoravel
