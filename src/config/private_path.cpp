#include "config/private_path.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "util/fd_io.h"

namespace zoravel {
namespace {

namespace fs = std::filesystem;

std::string mode_text(mode_t mode) {
  std::array<char, 8> buf{};
  std::snprintf(buf.data(), buf.size(), "%04o", static_cast<unsigned>(mode & 07777));
  return buf.data();
}

std::string user_text(uid_t uid) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  std::string id = "uid " + std::to_string(uid);
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return id;
  return std::string(found->pw_name) + ", " + id;
}

// True when the group's only member is `owner`: either as the primary group
// of the owner's account alone, or listed alone. A group without members is
// not anyone's private group.
bool is_private_group_of(gid_t gid, uid_t owner) {
  std::vector<char> buf(65536);
  group gr{};
  group* found = nullptr;
  if (::getgrgid_r(gid, &gr, buf.data(), buf.size(), &found) != 0 || found == nullptr) return false;
  std::vector<char> pw_buf(16384);
  passwd pw{};
  passwd* owner_pw = nullptr;
  if (::getpwuid_r(owner, &pw, pw_buf.data(), pw_buf.size(), &owner_pw) != 0 || owner_pw == nullptr)
    return false;
  const std::string owner_name = owner_pw->pw_name;
  bool has_member = false;
  for (char** name = found->gr_mem; *name != nullptr; ++name) {
    if (owner_name != *name) return false;
    has_member = true;
  }
  // Accounts whose primary group it is count as members too.
  ::setpwent();
  bool only_owner = true;
  std::vector<char> ent_buf(16384);
  passwd ent{};
  passwd* next = nullptr;
  while (::getpwent_r(&ent, ent_buf.data(), ent_buf.size(), &next) == 0 && next != nullptr) {
    if (next->pw_gid != gid) continue;
    if (next->pw_uid != owner) {
      only_owner = false;
      break;
    }
    has_member = true;
  }
  ::endpwent();
  return only_owner && has_member;
}

std::string group_text(gid_t gid) {
  std::vector<char> buf(65536);
  group gr{};
  group* found = nullptr;
  if (::getgrgid_r(gid, &gr, buf.data(), buf.size(), &found) != 0 || found == nullptr)
    return "gid " + std::to_string(gid);
  return found->gr_name;
}

}  // namespace

std::optional<std::string> private_path_fault(const fs::path& path, const struct stat& st,
                                              uid_t uid) {
  // Root can read and change everything already; it takes nothing from us.
  if (st.st_uid != uid && st.st_uid != 0)
    return path.string() + " belongs to another user: " + user_text(st.st_uid);
  if ((st.st_mode & S_IWOTH) != 0)
    return path.string() + " is writable by others: mode " + mode_text(st.st_mode) +
           " lets every user write it";
  if ((st.st_mode & S_IWGRP) != 0 && !is_private_group_of(st.st_gid, st.st_uid))
    return path.string() + " is writable by others: mode " + mode_text(st.st_mode) +
           " lets group " + group_text(st.st_gid) + " write it, which has other members";
  return std::nullopt;
}

std::optional<std::string> private_path_fault(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return private_path_fault(path, st, ::geteuid());
}

std::optional<std::string> create_private_directories(const fs::path& dir) {
  // The missing folders, deepest first.
  std::vector<fs::path> missing;
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) break;
    if (errno != ENOENT) return "cannot create " + dir.string() + ": " + errno_text(errno);
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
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
