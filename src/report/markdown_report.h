#pragma once

#include <span>
#include <string>
#include <string_view>

#include "api/records.h"
#include "report/markdown_text.h"
#include "report/package_outcome.h"
#include "util/text.h"

namespace zoravel {

// The Markdown of one run built from its record, for when the service's own
// report cannot be fetched. Every text in it goes through `markdown_text`.
std::string local_markdown_fragment(const Run& run, std::string_view label,
                                    SharedName shared = SharedName::no);

// A link to the run's report, "[Full report](...)", for a web address; any
// other (a "javascript:" one) is shown as text.
std::string full_report_link(std::string_view url, MarkdownPlace place);

// The Markdown of a package whose run was never created.
std::string markdown_error_fragment(const PackageOutcome& outcome);

// The fragment of a run with the error line added when the run could not be
// followed to its end; unchanged otherwise.
std::string with_markdown_error(std::string fragment, const PackageOutcome& outcome);

// The fragments without trailing white space, joined by an empty line and
// ended by one line feed: the Markdown file and the job summary.
std::string markdown_document(std::span<const std::string> fragments);

// What `markdown_document` puts in for one fragment, handed to `append` piece
// by piece, for a writer that assembles the document as its fragments come;
// the document then ends with `k_markdown_document_end`.
template <typename Append>
void append_markdown_fragment(const Append& append, std::string_view fragment, bool first) {
  if (!first) append(std::string_view("\n\n"));
  append(trim_end_unicode(fragment));
}
inline constexpr std::string_view k_markdown_document_end = "\n";

}  // namespace zoravel
