// Runs the check of a downloaded JUnit report over any bytes; a fragment it
// lets through must leave the JUnit file well-formed.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

#include "report/junit_report.h"
#include "report/xml_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)zoravel::xml_fragment_problem(text);
  if (zoravel::junit_fragment_problem(text)) return 0;
  const std::vector<std::string> fragments{std::string(text)};
  const std::string file = zoravel::junit_file(fragments);
  pugi::xml_document doc;
  if (!doc.load_buffer(file.data(), file.size(), pugi::parse_default, pugi::encoding_utf8))
    __builtin_trap();
  return 0;
}
