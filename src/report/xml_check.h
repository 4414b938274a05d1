#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zoravel {

// A namespace binding: `prefix` is empty for the default namespace.
struct XmlNamespace {
  std::string prefix;
  std::string uri;
};

// What stands directly inside the checked element, for callers that keep
// its children apart from it.
struct XmlChildren {
  // An element: where its "<" is in the content, its name as written, and the
  // bindings of the enclosing element that it does not make itself, which it
  // needs to mean the same once taken out.
  std::function<void(std::size_t offset, std::string_view name,
                     std::span<const XmlNamespace> inherited)>
      element;
  // Text that is not all white space, or a CDATA section.
  std::function<void()> text;
};

// Why `content` is not well-formed, namespace-well-formed XML as what stands
// inside the element whose start tag is `open_tag` (as written, its bindings
// in scope; empty for an element that binds nothing), or nothing when it is.
// Content holds elements, text and comments, no declaration or document type,
// and nests no deeper than 256 elements. One streaming pass: the memory it
// takes does not grow with the number of elements.
std::optional<std::string> xml_content_problem(std::string_view open_tag, std::string_view content,
                                               const XmlChildren& children = {});

// The same for a piece that stands inside an element binding nothing.
std::optional<std::string> xml_fragment_problem(std::string_view text);

// The same check, and then the content must be one or more `name` elements
// side by side, with nothing but comments and white space between them. The
// reason is worded to follow the name of what holds the text ("... holds no
// test suite"), `noun` being what one such element is called.
std::optional<std::string> xml_elements_problem(std::string_view open_tag, std::string_view text,
                                                std::string_view name, std::string_view noun);

}  // namespace zoravel
