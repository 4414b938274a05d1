#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zoravel {

// A group as the account databases describe it: its name, and everyone in
// it (the accounts listed in it and those whose primary group it is). A
// listed name without an account counts as someone other than any owner.
struct GroupMembers {
  std::string name;
  std::vector<uid_t> members;
};
// None for a group the databases do not know.
using GroupLookup = std::function<std::optional<GroupMembers>(gid_t)>;

// The system's group and password databases.
std::optional<GroupMembers> system_group_members(gid_t gid);

// Why another user could steer what is read from `path` (given its stat):
// "{path} belongs to another user: ..." when neither `uid` nor root owns it,
// "{path} is writable by others: ..." when every user may write it, or its
// group may and that group has a member besides the owner. A user's own
// private group is fine, so folders made under umask 002 keep working.
std::optional<std::string> private_path_fault(const std::filesystem::path& path,
                                              const struct stat& st, uid_t uid,
                                              const GroupLookup& groups = system_group_members);

// The same for the entry at `path` as the current user; none when there is
// no entry (or it cannot be looked at: reading it then says why).
std::optional<std::string> private_path_fault(const std::filesystem::path& path);

// Creates `dir` and its missing parents, each made here with mode 0700
// whatever the umask; folders that exist are left as they are. The error is
// "cannot create {}: {}".
std::optional<std::string> create_private_directories(const std::filesystem::path& dir);

}  // namespace zoravel
