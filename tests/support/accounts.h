#pragma once

#include <sys/types.h>

#include <optional>
#include <set>
#include <utility>

namespace zoravel::testing {

// Everyone in a group: the accounts whose primary group it is and those listed in it.
std::set<uid_t> group_members(gid_t gid);

// An account and a group that only it belongs to, as useradd makes them;
// `preferred` when it has one.
std::optional<std::pair<uid_t, gid_t>> private_group(uid_t preferred);

// A group holding someone besides `owner`.
std::optional<gid_t> shared_group(uid_t owner);

}  // namespace zoravel::testing
