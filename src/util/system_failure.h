#pragma once

#include <exception>
#include <string>

namespace zoravel {

// The one-line text of what the system refused (memory, descriptors,
// threads) when it comes as an exception: "out of memory" for a failed
// allocation, the exception's own text otherwise.
std::string system_failure_text(const std::exception& failure);

}  // namespace zoravel
