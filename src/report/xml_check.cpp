#include "report/xml_check.h"

#include <expat.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "util/text.h"

namespace zoravel {
namespace {

// Far more than any test report nests, and few enough that the readers of the
// JUnit file do not trip over it either.
constexpr std::size_t k_max_depth = 256;
// Expat copies only the unfinished token at the end of each piece it is given.
constexpr std::size_t k_piece = std::size_t{1} << 20;
// Between the namespace, the local name and the prefix in the names expat
// gives; XML allows it in neither.
constexpr char k_name_separator = '\x01';
// Stands around content whose enclosing element binds nothing.
constexpr std::string_view k_bare_open = "<zoravel>";
constexpr std::string_view k_bare_close = "</zoravel>";

bool is_xml_char(char32_t cp) {
  return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp != 0xFFFE && cp != 0xFFFF);
}

// The first "&lt;", "&#60;", "&#x3c;" or the like in the text, as written,
// that XML does not know.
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

bool in_reference_name(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '#' ||
         c == '.' || c == '-' || c == '_' || c == ':' || byte >= 0x80;
}

// The character at `at` when it is what expat stopped at.
std::optional<std::string> character_fault(std::string_view content, std::size_t at) {
  if (at >= content.size()) return std::nullopt;
  const std::size_t length = utf8_sequence_length(static_cast<unsigned char>(content[at]));
  if (length == 0 || !is_valid_utf8(content.substr(at, length))) return "invalid UTF-8";
  std::size_t pos = at;
  if (!is_xml_char(next_code_point(content, pos))) return "a character XML does not allow";
  return std::nullopt;
}

// Expat names where it stopped and a kind of fault; the reason says what
// stands there in the words a reader of the warning knows. Expat has decided
// already that the text is not well-formed: this only names the fault.
std::string fault_text(XML_Error code, std::string_view content, std::size_t at) {
  const auto at_byte = [&](std::string_view what) {
    return std::string(what) + " at byte " + std::to_string(at);
  };
  // The references up to the end of the tag or text it stands in.
  const auto reference_from = [&](std::size_t from) -> std::optional<std::string> {
    const auto end = content.find('<', std::min(from + 1, content.size()));
    return reference_problem(
        content.substr(from, end == std::string_view::npos ? end : end - from));
  };
  switch (code) {
    case XML_ERROR_MISPLACED_XML_PI:
      return "a declaration inside the report";
    case XML_ERROR_DUPLICATE_ATTRIBUTE: {
      if (at >= content.size() || content[at] == '<') return at_byte("an attribute given twice");
      const auto end = content.find_first_of(" \t\r\n=", at);
      return "the attribute \"" + std::string(content.substr(at, end - at)) + "\" given twice";
    }
    case XML_ERROR_UNDEFINED_ENTITY:
    case XML_ERROR_BAD_CHAR_REF:
      if (auto problem = reference_from(at)) return *problem;
      break;
    case XML_ERROR_UNBOUND_PREFIX:
      return at_byte("a namespace prefix that nothing declares, in the tag");
    case XML_ERROR_INVALID_TOKEN: {
      if (auto problem = character_fault(content, at)) return *problem;
      // Expat stops at the ">" of "]]>".
      if (at >= 2 && content.substr(at - 2, 3) == "]]>") return "\"]]>\" in text";
      // Expat stops just after the "&" or inside the name that follows it.
      std::size_t amp = at;
      while (amp > 0 && at - amp < 64 && in_reference_name(content[amp - 1])) --amp;
      if (amp > 0 && content[amp - 1] == '&') {
        if (auto problem = reference_from(amp - 1)) return *problem;
      }
      if (at >= 2 && content.substr(at - 2, 2) == "<!") return "a declaration inside the report";
      if (at < content.size() && content[at] == '<') {
        const auto tag = content.rfind('<', at == 0 ? 0 : at - 1);
        if (at > 0 && tag != std::string_view::npos &&
            content.substr(tag, at - tag).find('>') == std::string_view::npos) {
          return "\"<\" in an attribute value";
        }
      }
      break;
    }
    default:
      break;
  }
  return at_byte(XML_ErrorString(code));
}

// The element name as written: expat gives "namespace SEP local SEP prefix".
std::string_view written_name(std::string_view expanded, std::string& buffer) {
  const auto first = expanded.find(k_name_separator);
  if (first == std::string_view::npos) return expanded;
  const auto second = expanded.find(k_name_separator, first + 1);
  if (second == std::string_view::npos) return expanded.substr(first + 1);
  buffer.assign(expanded.substr(second + 1));
  buffer += ':';
  buffer += expanded.substr(first + 1, second - first - 1);
  return buffer;
}

struct ParserFree {
  void operator()(XML_ParserStruct* parser) const { XML_ParserFree(parser); }
};

// One check: the enclosing element is the root of the document expat reads,
// the content goes through in pieces, and the element's end tag closes it.
class ContentCheck {
 public:
  ContentCheck(std::string_view open_tag, const XmlChildren& children)
      : parser_(XML_ParserCreateNS("UTF-8", k_name_separator)),
        open_tag_(open_tag.empty() ? k_bare_open : open_tag),
        children_(children) {}

  std::optional<std::string> run(std::string_view content) {
    if (!parser_) throw std::bad_alloc();
    XML_Parser parser = parser_.get();
    XML_SetUserData(parser, this);
    XML_SetReturnNSTriplet(parser, XML_TRUE);
    XML_SetElementHandler(parser, on_start, on_end);
    XML_SetStartNamespaceDeclHandler(parser, on_namespace);
    XML_SetCharacterDataHandler(parser, on_text);
    XML_SetStartCdataSectionHandler(parser, on_cdata);
    const std::string close = close_tag();
    const bool parsed = feed(open_tag_, false) && feed(content, false) && feed(close, true);
    if (parsed) return std::nullopt;
    if (problem_) return "not well-formed XML: " + *problem_;
    const auto index = XML_GetCurrentByteIndex(parser);
    const auto offset = index < 0 ? std::size_t{0} : static_cast<std::size_t>(index);
    const std::size_t at = std::min(offset - std::min(offset, open_tag_.size()), content.size());
    return "not well-formed XML: " + fault_text(XML_GetErrorCode(parser), content, at);
  }

 private:
  bool feed(std::string_view text, bool last) {
    do {
      const auto piece = text.substr(0, k_piece);
      text.remove_prefix(piece.size());
      if (XML_Parse(parser_.get(), piece.data(), static_cast<int>(piece.size()),
                    last && text.empty() ? XML_TRUE : XML_FALSE) != XML_STATUS_OK) {
        return false;
      }
    } while (!text.empty());
    return true;
  }

  std::string close_tag() const {
    if (open_tag_ == k_bare_open) return std::string(k_bare_close);
    const auto end = open_tag_.find_first_of(" \t\r\n/>", 1);
    return "</" + std::string(open_tag_.substr(1, end == std::string_view::npos ? end : end - 1)) +
           ">";
  }

  void stop(std::string reason) {
    problem_ = std::move(reason);
    XML_StopParser(parser_.get(), XML_FALSE);
  }

  std::size_t content_offset() const {
    return static_cast<std::size_t>(XML_GetCurrentByteIndex(parser_.get())) - open_tag_.size();
  }

  static void XMLCALL on_namespace(void* data, const XML_Char* prefix, const XML_Char* uri) {
    auto& self = *static_cast<ContentCheck*>(data);
    // The enclosing element's bindings are what its children take along; an
    // undeclared default namespace is no binding at all.
    if (self.depth_ == 0 && uri != nullptr && *uri != '\0') {
      self.root_bindings_.push_back({prefix != nullptr ? prefix : "", uri});
    } else if (self.depth_ == 1) {
      self.declared_here_.emplace_back(prefix != nullptr ? prefix : "");
    }
  }

  static void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char** /*attributes*/) {
    auto& self = *static_cast<ContentCheck*>(data);
    const std::size_t depth = self.depth_++;
    if (depth == 0) {
      // The first ">" ended the enclosing tag for whoever cut it out; one
      // inside an attribute leaves the rest of the tag as text in the content.
      const auto count = static_cast<std::size_t>(XML_GetCurrentByteCount(self.parser_.get()));
      if (count != self.open_tag_.size() && self.children_.text) self.children_.text();
      return;
    }
    if (depth > k_max_depth) {
      self.stop("elements nested deeper than " + std::to_string(k_max_depth) + " levels");
      return;
    }
    if (depth != 1) return;
    if (self.children_.element) {
      self.inherited_.clear();
      for (const auto& binding : self.root_bindings_) {
        if (std::find(self.declared_here_.begin(), self.declared_here_.end(), binding.prefix) ==
            self.declared_here_.end()) {
          self.inherited_.push_back(binding);
        }
      }
      std::string buffer;
      self.children_.element(self.content_offset(), written_name(name, buffer), self.inherited_);
    }
    self.declared_here_.clear();
  }

  static void XMLCALL on_end(void* data, const XML_Char* /*name*/) {
    --static_cast<ContentCheck*>(data)->depth_;
  }

  static void XMLCALL on_text(void* data, const XML_Char* text, int length) {
    auto& self = *static_cast<ContentCheck*>(data);
    if (self.depth_ != 1 || !self.children_.text) return;
    const std::string_view chars(text, static_cast<std::size_t>(length));
    if (chars.find_first_not_of(" \t\r\n") != std::string_view::npos) self.children_.text();
  }

  static void XMLCALL on_cdata(void* data) {
    auto& self = *static_cast<ContentCheck*>(data);
    if (self.depth_ == 1 && self.children_.text) self.children_.text();
  }

  std::unique_ptr<XML_ParserStruct, ParserFree> parser_;
  std::string_view open_tag_;
  const XmlChildren& children_;
  std::size_t depth_ = 0;
  std::vector<XmlNamespace> root_bindings_;
  // The prefixes the element being opened binds itself.
  std::vector<std::string> declared_here_;
  std::vector<XmlNamespace> inherited_;
  std::optional<std::string> problem_;
};

}  // namespace

std::optional<std::string> xml_content_problem(std::string_view open_tag, std::string_view content,
                                               const XmlChildren& children) {
  return ContentCheck(open_tag, children).run(content);
}

std::optional<std::string> xml_fragment_problem(std::string_view text) {
  return xml_content_problem({}, text);
}

std::optional<std::string> xml_elements_problem(std::string_view open_tag, std::string_view text,
                                                std::string_view name, std::string_view noun) {
  // The first misplaced child is named, unless the text is not XML at all.
  std::optional<std::string> misplaced;
  bool found = false;
  const XmlChildren children{
      [&](std::size_t /*offset*/, std::string_view element, std::span<const XmlNamespace>) {
        if (element == name) {
          found = true;
        } else if (!misplaced) {
          misplaced = "holds the element \"" + std::string(element) + "\" where a " +
                      std::string(noun) + " belongs";
        }
      },
      [&] {
        if (!misplaced) misplaced = "holds text outside any " + std::string(noun);
      }};
  if (auto problem = xml_content_problem(open_tag, text, children)) return "is " + *problem;
  if (misplaced) return misplaced;
  if (!found) return "holds no " + std::string(noun);
  return std::nullopt;
}

}  // namespace zoravel
