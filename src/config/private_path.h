#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace zoravel {

// Why another user could steer what is read from `path` (given its stat):
// "{path} belongs to another user: ..." when neither `uid` nor root owns it,
// "{path} is writable by others: ..." when every user may write it, or its
// group may and that group has a member besides the owner. A user's own
// private group is fine, so folders made under umask 002 keep working.
std::optional<std::string> private_path_fault(const std::filesystem::path& path,
                                              const struct stat& st, uid_t uid);

// The same for the entry at `path` as the current user; none when there is
// no entry (or it cannot be looked at: reading it then says why).
std::optional<std::string> private_path_fault(const std::filesystem::path& path);

// Creates `dir` and its missing parents, each made here with mode 0700
// whatever the umask; folders that exist are left as they are. The error is
// "cannot create {}: {}".
std::optional<std::string> create_private_directories(const std::filesystem::path& dir);

}  // namespace zoravel
