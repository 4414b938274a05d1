/*
 * Looks up local accounts and groups through the passwd and group databases, so tests can pick a
 * uid and gid whose members are known. The other two functions first collect every candidate gid
 * and only then call group_members. That order matters because group_members restarts the passwd
 * enumeration, which an outer getpwent loop would be walking.
 */
#include "support/accounts.h"

#include <grp.h>
#include <pwd.h>

namespace zoravel::testing {

std::set<uid_t> group_members(gid_t gid) {
  std::set<uid_t> members;
  ::setpwent();
  while (const passwd* pw = ::getpwent()) {
    if (pw->pw_gid == gid) members.insert(pw->pw_uid);
  }
  ::endpwent();
  if (const group* gr = ::getgrgid(gid)) {
    for (char** name = gr->gr_mem; *name != nullptr; ++name) {
      if (const passwd* pw = ::getpwnam(*name)) members.insert(pw->pw_uid);
    }
  }
  return members;
}

std::optional<std::pair<uid_t, gid_t>> private_group(uid_t preferred) {
  std::set<gid_t> primaries;
  std::optional<gid_t> preferred_gid;
  ::setpwent();
  while (const passwd* pw = ::getpwent()) {
    primaries.insert(pw->pw_gid);
    if (pw->pw_uid == preferred) preferred_gid = pw->pw_gid;
  }
  ::endpwent();
  if (preferred_gid && group_members(*preferred_gid) == std::set<uid_t>{preferred})
    return std::make_pair(preferred, *preferred_gid);
  // The gids sit in a std::set, so the fallback picks the lowest gid whose only member is one
  // account.
  for (const gid_t gid : primaries) {
    const auto members = group_members(gid);
    if (members.size() == 1) return std::make_pair(*members.begin(), gid);
  }
  return std::nullopt;
}

std::optional<gid_t> shared_group(uid_t owner) {
  std::set<gid_t> gids;
  ::setgrent();
  while (const group* gr = ::getgrent()) gids.insert(gr->gr_gid);
  ::endgrent();
  for (const gid_t gid : gids) {
    const auto members = group_members(gid);
    // A group counts as shared when it has two or more members, or when its one member is not
    // owner. An empty group is skipped.
    if (members.size() > 1 || (members.size() == 1 && !members.contains(owner))) return gid;
  }
  return std::nullopt;
}

}  // namespace zoravel::testing
