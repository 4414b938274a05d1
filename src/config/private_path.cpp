/*
 * Judges whether the owner and mode of a path let another user change it, and makes folders with
 * mode 0700. The short `private_path_fault` stats the path and runs the full check as the
 * effective user. The full check tests ownership, then world write, then group write; only the
 * last asks a `GroupLookup`, by default `system_group_members`. The helpers above it turn modes
 * and uids into message text.
 */
#include "config/private_path.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "util/fd_io.h"

namespace zoravel {
namespace {

namespace fs = std::filesystem;

// Keeps the permission and special bits only, as four octal digits: a folder with st_mode 040775
// gives "0775".
std::string mode_text(mode_t mode) {
  std::array<char, 8> buf{};
  std::snprintf(buf.data(), buf.size(), "%04o", static_cast<unsigned>(mode & 07777));
  return buf.data();
}

// Falls back to "uid N" alone when the password database has no entry; otherwise it gives "name,
// uid N".
std::string user_text(uid_t uid) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  std::string id = "uid " + std::to_string(uid);
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return id;
  return std::string(found->pw_name) + ", " + id;
}

// An unknown name yields uid_t(-1), which matches no real owner, so the group cannot pass as
// private.
uid_t uid_of_name(const char* name) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwnam_r(name, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr)
    return static_cast<uid_t>(-1);
  return found->pw_uid;
}

}  // namespace

// Joins the names listed in the group with a full scan of the password database for accounts whose
// primary group is `gid`. A uid may appear twice, which the all-owner test tolerates.
std::optional<GroupMembers> system_group_members(gid_t gid) {
  std::vector<char> buf(65536);
  group gr{};
  group* found = nullptr;
  if (::getgrgid_r(gid, &gr, buf.data(), buf.size(), &found) != 0 || found == nullptr)
    return std::nullopt;
  GroupMembers result{found->gr_name, {}};
  for (char** name = found->gr_mem; *name != nullptr; ++name)
    result.members.push_back(uid_of_name(*name));
  ::setpwent();
  std::vector<char> ent_buf(16384);
  passwd ent{};
  passwd* next = nullptr;
  // getpwent_r returns nonzero or a null result at the end of the database, which ends the scan.
  while (::getpwent_r(&ent, ent_buf.data(), ent_buf.size(), &next) == 0 && next != nullptr) {
    if (next->pw_gid == gid) result.members.push_back(next->pw_uid);
  }
  ::endpwent();
  return result;
}

std::optional<std::string> private_path_fault(const fs::path& path, const struct stat& st,
                                              uid_t uid, const GroupLookup& groups) {
  // Root can read and change everything already; it takes nothing from us.
  if (st.st_uid != uid && st.st_uid != 0)
    return path.string() + " belongs to another user: " + user_text(st.st_uid);
  if ((st.st_mode & S_IWOTH) != 0)
    return path.string() + " is writable by others: mode " + mode_text(st.st_mode) +
           " lets every user write it";
  // Without group write no lookup is made.
  if ((st.st_mode & S_IWGRP) == 0) return std::nullopt;
  const auto group = groups(st.st_gid);
  // A group without members is not anyone's private group.
  const bool private_group = group && !group->members.empty() &&
                             std::all_of(group->members.begin(), group->members.end(),
                                         [&](uid_t member) { return member == st.st_uid; });
  if (private_group) return std::nullopt;
  return path.string() + " is writable by others: mode " + mode_text(st.st_mode) + " lets group " +
         (group ? group->name : "gid " + std::to_string(st.st_gid)) +
         " write it, which has other members";
}

std::optional<std::string> private_path_fault(const fs::path& path) {
  struct stat st {};
  // A path that cannot be stat'ed reports nothing here.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return private_path_fault(path, st, ::geteuid());
}

std::optional<std::string> create_private_directories(const fs::path& dir) {
  // The missing folders, deepest first.
  std::vector<fs::path> missing;
  // Walks up from `dir` until an ancestor exists; a relative path stops once it becomes empty.
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) break;
    if (errno != ENOENT) return "cannot create " + dir.string() + ": " + errno_text(errno);
    missing.push_back(p);
    // The root is its own parent, so the walk ends there.
    if (p == p.parent_path()) break;
  }
  // Shallowest first, so each mkdir finds its parent made.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;  // made meanwhile by someone else; checked by the caller
      return "cannot create " + dir.string() + ": " + errno_text(errno);
    }
    // The umask may have taken bits from the owner too.
    if (::chmod(it->c_str(), 0700) != 0)
      return "cannot create " + dir.string() + ": " + errno_text(errno);
  }
  return std::nullopt;
}

}  // namespace zoravel
