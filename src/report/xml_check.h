#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zoravel {

// Why the text is not a well-formed piece of XML that may stand inside an
// element (elements, text, comments; no declaration or document type), or
// nothing when it is. pugixml checks the structure; the rules it lets pass
// (characters outside XML 1.0, "&" that starts no known reference, a repeated
// attribute, "<" in an attribute value, "]]>" in text) are checked here, and
// so is a nesting deeper than 256 elements.
std::optional<std::string> xml_fragment_problem(std::string_view text);

// The same check, and then the text must be one or more `name` elements side
// by side, with nothing but comments and white space between them. The
// reason is worded to follow the name of what holds the text ("... holds no
// test suite"), `noun` being what one such element is called.
std::optional<std::string> xml_elements_problem(std::string_view text, std::string_view name,
                                                std::string_view noun);

}  // namespace zoravel
