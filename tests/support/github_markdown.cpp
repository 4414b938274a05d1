/*
 * Renders Markdown through the cmark-gfm program found on PATH and parses the HTML it prints, so
 * tests can query the rendered page. SetUp skips the test when the program is missing, and render
 * relies on that before dereferencing cmark_.
 */
#include "support/github_markdown.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "support/process.h"

namespace zoravel::testing {

std::optional<std::string> cmark_gfm_on_path() {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // An empty PATH entry means the current directory. The first executable match wins, and an
    // unset PATH finds nothing.
    const auto candidate = std::filesystem::path(dir.empty() ? "." : dir) / "cmark-gfm";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return std::nullopt;
}

void GithubMarkdownTest::SetUp() {
  cmark_ = cmark_gfm_on_path();
  if (!cmark_) GTEST_SKIP() << "cmark-gfm is not on PATH (scripts/install-deps.sh installs it)";
}

pugi::xml_document GithubMarkdownTest::render(const std::string& markdown) const {
  ProcessOptions options;
  options.stdin_data = markdown;
  // GitHub keeps raw HTML (and sanitizes it later).
  const auto r = run_process(
      *cmark_,
      {"--unsafe", "-e", "table", "-e", "autolink", "-e", "strikethrough", "-e", "tagfilter"},
      options);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  pugi::xml_document doc;
  // The wrapper gives the HTML a single root, since cmark-gfm prints several top-level blocks.
  // Failures are only EXPECTs, so a document is returned either way.
  const std::string wrapped = "<html>" + r.out + "</html>";
  // Blanks between inline elements are text of the page.
  const auto parsed =
      doc.load_buffer(wrapped.data(), wrapped.size(), pugi::parse_default | pugi::parse_ws_pcdata);
  EXPECT_TRUE(parsed) << parsed.description() << "\n" << r.out;
  return doc;
}

std::string text_of(const pugi::xml_node& node) {
  std::string text;
  for (const auto& child : node.children()) {
    // Only pcdata values are kept; every other node contributes the text below it, in document
    // order.
    text += child.type() == pugi::node_pcdata ? std::string(child.value()) : text_of(child);
  }
  return text;
}

std::vector<std::string> texts_of(const pugi::xml_node& root, const char* query) {
  std::vector<std::string> texts;
  for (const auto& found : root.select_nodes(query)) texts.push_back(text_of(found.node()));
  return texts;
}

}  // namespace zoravel::testing
