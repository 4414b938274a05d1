#pragma once

#include <string>
#include <vector>

#include "api/records.h"

namespace zoravel {

// The header, one row per distribution, then (when there are presets) an
// empty line and "Presets: ...". Lines come without line feeds.
std::vector<std::string> distro_table_lines(const DistrosResponse& response);

}  // namespace zoravel
