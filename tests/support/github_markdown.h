#pragma once

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <pugixml.hpp>

namespace zoravel::testing {

std::optional<std::string> cmark_gfm_on_path();

// A test of Markdown as GitHub renders it (cmark-gfm with the extensions
// GitHub turns on); skipped where cmark-gfm is missing.
class GithubMarkdownTest : public ::testing::Test {
 protected:
  void SetUp() override;
  // The HTML of the document, parsed; every element of it is in the tree.
  pugi::xml_document render(const std::string& markdown) const;

 private:
  std::optional<std::string> cmark_;
};

// The text of a node and all below it.
std::string text_of(const pugi::xml_node& node);
std::vector<std::string> texts_of(const pugi::xml_node& root, const char* query);

}  // namespace zoravel::testing
