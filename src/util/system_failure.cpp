/*
 * Maps an exception to one line of text, naming a failed allocation plainly.
 */
#include "util/system_failure.h"

#include <new>

namespace zoravel {

std::string system_failure_text(const std::exception& failure) {
  if (dynamic_cast<const std::bad_alloc*>(&failure) != nullptr) return "out of memory";
  return failure.what();
}

}  // namespace zoravel
