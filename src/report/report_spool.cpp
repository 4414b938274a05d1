/*
 * Builds the Markdown document and the JUnit file in a spool, a fragment at a time: add appends
 * each fragment, finish closes the document once, and writer copies the spool to a file
 * descriptor. The writer captures the spool by reference, so the spool's owner must outlive the
 * writer.
 */
#include "report/report_spool.h"

#include "report/junit_report.h"
#include "util/text.h"

namespace zoravel {
namespace {

ContentWriter writer_of(const Spool& spool) {
  return [&spool](int fd) { return spool.copy_to(fd); };
}

}  // namespace

void MarkdownDocumentSpool::add(std::string_view fragment) {
  // Two line feeds go between fragments and none go before the first.
  if (!first_) spool_.append("\n\n");
  spool_.append(trim_end_unicode(fragment));
  first_ = false;
}

void MarkdownDocumentSpool::finish() {
  if (finished_) return;
  spool_.append("\n");
  finished_ = true;
}

ContentWriter MarkdownDocumentSpool::writer() const { return writer_of(spool_); }

JunitFileSpool::JunitFileSpool(const std::filesystem::path& dir) : spool_(dir) {
  spool_.append(k_junit_file_head);
}

void JunitFileSpool::add(std::string_view fragment) {
  const auto suites = junit_fragment_suites(fragment);
  if (!suites) return;
  spool_.append("  ");
  spool_.append(*suites);
  spool_.append("\n");
}

void JunitFileSpool::finish() {
  if (finished_) return;
  spool_.append(k_junit_file_tail);
  finished_ = true;
}

ContentWriter JunitFileSpool::writer() const { return writer_of(spool_); }

}  // namespace zoravel
