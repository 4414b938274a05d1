// Runs the check of a downloaded JUnit report over any bytes; a fragment it
// lets through must leave the JUnit file well-formed, namespaces included.
#include <expat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "report/junit_report.h"
#include "report/xml_check.h"

namespace {

bool namespace_well_formed(const std::string& document) {
  XML_Parser parser = XML_ParserCreateNS("UTF-8", '\x01');
  const bool parsed = XML_Parse(parser, document.data(), static_cast<int>(document.size()),
                                XML_TRUE) == XML_STATUS_OK;
  XML_ParserFree(parser);
  return parsed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)zoravel::xml_fragment_problem(text);
  if (zoravel::junit_fragment_problem(text)) return 0;
  const std::vector<std::string> fragments{std::string(text)};
  if (!namespace_well_formed(zoravel::junit_file(fragments))) __builtin_trap();
  return 0;
}
