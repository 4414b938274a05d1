// Reads any bytes as a refused request's body, straight from the text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto envelope = zoravel::error_envelope_from_reader(text);
  // Whatever reads from the text must parse as a tree too.
  if (envelope && !zoravel::parse_json_tree(text)) __builtin_trap();
  return 0;
}
