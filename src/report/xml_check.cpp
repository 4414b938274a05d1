#include "report/xml_check.h"

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include <pugixml.hpp>

#include "util/text.h"

namespace zoravel {
namespace {

// Far more than any test report nests, and few enough that the readers of the
// JUnit file do not trip over it either.
constexpr std::size_t k_max_depth = 256;

bool is_xml_char(char32_t cp) {
  return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp != 0xFFFE && cp != 0xFFFF);
}

std::optional<std::string> character_problem(std::string_view text) {
  if (!is_valid_utf8(text)) return "invalid UTF-8";
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (!is_xml_char(next_code_point(text, pos))) return "a character XML does not allow";
  }
  return std::nullopt;
}

// "&lt;", "&#60;", "&#x3c;" and the like; the text is as written, unescaped.
std::optional<std::string> reference_problem(std::string_view text) {
  constexpr std::array<std::string_view, 5> k_entities = {"lt", "gt", "amp", "apos", "quot"};
  for (auto at = text.find('&'); at != std::string_view::npos; at = text.find('&', at + 1)) {
    const auto end = text.find(';', at);
    if (end == std::string_view::npos) return "an \"&\" that starts no reference";
    const std::string_view name = text.substr(at + 1, end - at - 1);
    bool known = false;
    for (const auto entity : k_entities) known = known || name == entity;
    if (!known && name.size() > 1 && name[0] == '#') {
      const bool hex = name[1] == 'x';
      const std::string_view digits = name.substr(hex ? 2 : 1);
      std::uint32_t value = 0;
      const auto [ptr, ec] =
          std::from_chars(digits.data(), digits.data() + digits.size(), value, hex ? 16 : 10);
      known = !digits.empty() && ec == std::errc() && ptr == digits.data() + digits.size() &&
              value <= 0x10FFFF && !(value >= 0xD800 && value <= 0xDFFF) && is_xml_char(value);
    }
    if (!known) return "an unknown reference \"&" + std::string(name) + ";\"";
  }
  return std::nullopt;
}

// What one node holds itself; its children are visited by the walk.
std::optional<std::string> node_problem(const pugi::xml_node& node) {
  switch (node.type()) {
    case pugi::node_declaration:
    case pugi::node_doctype:
      return "a declaration inside the report";
    case pugi::node_pcdata:
      if (std::string_view(node.value()).find("]]>") != std::string_view::npos)
        return "\"]]>\" in text";
      return reference_problem(node.value());
    case pugi::node_element: {
      std::set<std::string_view> names;
      for (const auto& attribute : node.attributes()) {
        if (!names.insert(attribute.name()).second)
          return "the attribute \"" + std::string(attribute.name()) + "\" given twice";
        const std::string_view value = attribute.value();
        if (value.find('<') != std::string_view::npos) return "\"<\" in an attribute value";
        if (auto problem = reference_problem(value)) return problem;
      }
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

// Every node in document order, without recursion: the depth of a report
// from outside must not decide the depth of the stack.
std::optional<std::string> tree_problem(const pugi::xml_document& doc) {
  std::size_t depth = 1;
  pugi::xml_node node = doc.first_child();
  while (node) {
    if (node.type() == pugi::node_element && depth > k_max_depth) {
      return "elements nested deeper than " + std::to_string(k_max_depth) + " levels";
    }
    if (auto problem = node_problem(node)) return problem;
    if (const auto child = node.first_child()) {
      node = child;
      ++depth;
      continue;
    }
    while (node != doc && !node.next_sibling()) {
      node = node.parent();
      --depth;
    }
    if (node == doc) break;
    node = node.next_sibling();
  }
  return std::nullopt;
}

// Checks the text and leaves its tree in `doc`; the reason when it is not
// well-formed.
std::optional<std::string> checked_parse(std::string_view text, pugi::xml_document& doc) {
  const auto with_reason = [](const std::string& reason) {
    return "not well-formed XML: " + reason;
  };
  if (auto problem = character_problem(text)) return with_reason(*problem);
  // References are kept as written so that they can be checked; declarations
  // and document types are asked for only to be refused.
  const auto parsed =
      doc.load_buffer(text.data(), text.size(),
                      pugi::parse_cdata | pugi::parse_eol | pugi::parse_fragment |
                          pugi::parse_declaration | pugi::parse_doctype | pugi::parse_comments,
                      pugi::encoding_utf8);
  if (!parsed) {
    return with_reason(std::string(parsed.description()) + " at byte " +
                       std::to_string(parsed.offset));
  }
  if (auto problem = tree_problem(doc)) return with_reason(*problem);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> xml_fragment_problem(std::string_view text) {
  pugi::xml_document doc;
  return checked_parse(text, doc);
}

std::optional<std::string> xml_elements_problem(std::string_view text, std::string_view name,
                                                std::string_view noun) {
  pugi::xml_document doc;
  if (auto problem = checked_parse(text, doc)) return "is " + *problem;
  bool found = false;
  for (const auto& node : doc.children()) {
    switch (node.type()) {
      case pugi::node_element:
        if (node.name() != name) {
          return "holds the element \"" + std::string(node.name()) + "\" where a " +
                 std::string(noun) + " belongs";
        }
        found = true;
        break;
      case pugi::node_pcdata:
      case pugi::node_cdata:
        return "holds text outside any " + std::string(noun);
      default:
        break;
    }
  }
  if (!found) return "holds no " + std::string(noun);
  return std::nullopt;
}

}  // namespace zoravel
