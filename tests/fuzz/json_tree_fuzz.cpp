// Parses any bytes into a tree, then runs every tree reader and the printer
// over whatever parsed.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto tree = zoravel::parse_json_tree(text);
  if (!tree) return 0;
  (void)zoravel::run_from_value(*tree);
  (void)zoravel::ping_from_value(*tree);
  (void)zoravel::distros_response_from_value(*tree);
  // What was printed must parse back to the same tree.
  const auto again = zoravel::parse_json_tree(zoravel::pretty_json(*tree));
  if (!again || *again != *tree) __builtin_trap();
  return 0;
}
