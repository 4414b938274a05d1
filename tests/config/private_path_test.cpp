/*
 * Tests two things: private_path_fault, which judges a folder's stat values against the current
 * uid and returns a message when the folder is foreign or writable by others, and
 * create_private_directories, which creates the missing folders of a path. The fault cases use
 * hand-built stat values from stat_of, so no real folder is needed. The group case is given a
 * lookup over a map, so group members come from the test and not from the machine. The creation
 * test sets the umask to zero around the call and runs inside a temporary folder.
 */
#include "config/private_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <gtest/gtest.h>

#include "support/process.h"

namespace zoravel {
namespace {

namespace fs = std::filesystem;

// Builds a stat that looks like a directory with the given owner, group and permission bits; every
// other field stays zero.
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
  // 0755 passes because neither the group nor others have the write bit.
  EXPECT_EQ(private_path_fault(path, stat_of(me, 1000, 0755), me), std::nullopt);
  // Root can do everything already: its folders are not refused.
  EXPECT_EQ(private_path_fault(path, stat_of(0, 0, 0755), me), std::nullopt);

  // Neither the current uid nor root owns this folder, so it is refused even at 0700.
  const auto foreign = private_path_fault(path, stat_of(65534, 65534, 0700), me);
  ASSERT_TRUE(foreign);
  EXPECT_TRUE(foreign->starts_with("/c/zoravel belongs to another user: ")) << *foreign;
  // The other owner is shown by raw uid.
  EXPECT_TRUE(foreign->ends_with("uid 65534")) << *foreign;

  // 01777 shows that the sticky bit is kept in the printed four-digit mode, and 0702 shows that
  // the others-write bit alone is enough.
  for (const mode_t mode : {0777, 01777, 0702}) {
    // value_or("") turns a missing fault into an empty string, so the comparison fails and prints
    // it.
    EXPECT_EQ(private_path_fault(path, stat_of(me, 1000, mode), me).value_or(""),
              "/c/zoravel is writable by others: mode " +
                  std::string(mode == 01777  ? "1777"
                              : mode == 0777 ? "0777"
                                             : "0702") +
                  " lets every user write it");
  }
}

// The groups are the test's own, whatever accounts this machine has.
TEST(PrivatePathFault, GroupWritableOnlyByTheOwnersPrivateGroup) {
  const uid_t owner = 1000;
  const uid_t unknown_name = static_cast<uid_t>(-1);
  const std::map<gid_t, GroupMembers> groups = {
      {1000, {"alice", {owner}}},                // primary group of the owner alone
      {1001, {"alice-too", {owner, owner}}},     // listed and primary: still one person
      {1002, {"staff", {owner, 1001}}},          // someone else too
      {1003, {"empty", {}}},                     // no one's group
      {1004, {"ghost", {owner, unknown_name}}},  // lists a name without an account
  };
  // Gids missing from the map yield nullopt, as 4242 does; the message then names the group as
  // "gid 4242".
  const GroupLookup lookup = [&](gid_t gid) -> std::optional<GroupMembers> {
    const auto found = groups.find(gid);
    if (found == groups.end()) return std::nullopt;
    return found->second;
  };
  const auto shared = [](const std::string& group) {
    return "/c is writable by others: mode 0775 lets group " + group +
           " write it, which has other members";
  };
  // Only 1000 and 1001 pass, because their members are the owner alone, and duplicates count once.
  // An empty group, a group with another uid and a group with an unknown name are all treated as
  // shared.
  const std::pair<gid_t, std::optional<std::string>> cases[] = {
      {1000, std::nullopt},    {1001, std::nullopt},    {1002, shared("staff")},
      {1003, shared("empty")}, {1004, shared("ghost")}, {4242, shared("gid 4242")},
  };
  for (const auto& [gid, fault] : cases) {
    // 0775 sets the group-write bit, which is the only thing that triggers the group check.
    EXPECT_EQ(private_path_fault("/c", stat_of(owner, gid, 0775), owner, lookup), fault) << gid;
    // Not writable by the group: whoever is in it may only read.
    EXPECT_EQ(private_path_fault("/c", stat_of(owner, gid, 0755), owner, lookup), std::nullopt)
        << gid;
  }
}

TEST(CreatePrivateDirectories, EveryFolderMadeIsOwnerOnlyWhateverTheUmask) {
  testing::TempDir dir;
  // The existing folder is set to 0755, so the later check proves the call leaves folders that
  // already exist as they were.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  // With umask 0 nothing is masked off, so a 0700 result must come from the function itself.
  const mode_t old_mask = ::umask(0);
  const auto failed = create_private_directories(dir.path() / "a" / "b" / "c");
  ::umask(old_mask);
  ASSERT_EQ(failed, std::nullopt) << *failed;
  for (const fs::path& p :
       {dir.path() / "a", dir.path() / "a" / "b", dir.path() / "a" / "b" / "c"}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
    // file-type bits.
    EXPECT_EQ(st.st_mode & 07777, 0700U) << p;
  }
  // A folder that was there is left as it was.
  struct stat st {};
  ASSERT_EQ(::stat(dir.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755U);

  testing::write_file(dir.path() / "file", "x");
  // A regular file in the middle of the path makes creation fail with ENOTDIR. The message names
  // the full requested path, not the file.
  const auto blocked = create_private_directories(dir.path() / "file" / "sub");
  ASSERT_TRUE(blocked);
  EXPECT_EQ(*blocked, "cannot create " + (dir.path() / "file" / "sub").string() + ": " +
                          std::generic_category().message(ENOTDIR));
}

}  // namespace
}  // namespace zoravel
