#pragma once

#include <filesystem>
#include <string_view>

#include "report/report_file.h"
#include "util/spool.h"

namespace zoravel {

// The Markdown document of `markdown_document`, built a fragment at a time in
// a spool, so that no more than the fragment at hand is held in memory.
class MarkdownDocumentSpool {
 public:
  explicit MarkdownDocumentSpool(const std::filesystem::path& dir) : spool_(dir) {}
  void add(std::string_view fragment);
  // Closes the document; later calls change nothing.
  void finish();
  bool failed() const { return spool_.failure().has_value(); }
  // Writes the finished document.
  ContentWriter writer() const;

 private:
  Spool spool_;
  bool first_ = true;
  bool finished_ = false;
};

// The JUnit file of `junit_file`, built the same way.
class JunitFileSpool {
 public:
  explicit JunitFileSpool(const std::filesystem::path& dir);
  void add(std::string_view fragment);
  void finish();
  bool failed() const { return spool_.failure().has_value(); }
  ContentWriter writer() const;

 private:
  Spool spool_;
  bool finished_ = false;
};

}  // namespace zoravel
