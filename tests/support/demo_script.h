#pragma once

#include <cstdint>

#include "support/stand_in.h"

namespace zoravel::testing {

// The answers of the quick-start demo's stand-in to one `zoravel test` of a
// package of `package_size` bytes on two distributions: the distribution
// list, the upload, two polls and the two reports. Its links point at the
// stand-in itself, and its results are made up and say so.
void script_demo_service(StandIn& service, std::uint64_t package_size);

}  // namespace zoravel::testing
