#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "api/records.h"
#include "report/package_outcome.h"

namespace zoravel {

// Escapes the five markup characters and drops what XML 1.0 cannot hold
// (control characters other than TAB, LF, CR; U+FFFE; U+FFFF): element text.
// CR becomes a character reference, which a reader keeps, where it turns one
// as written into a line feed; a direction control gets the console's \u{..}
// form, so that a viewer shows the text in the order it is written.
std::string xml_escape(std::string_view text);

// `xml_escape` with TAB and LF as character references too, which a reader
// of an attribute value keeps, where it turns them as written into blanks.
std::string xml_attribute_escape(std::string_view text);

// One <testsuite> built from the run record, indented for the file, for when
// the service's own report cannot be fetched. A run that could not be followed
// to its end adds an errored "poll run" case with the error.
std::string local_junit_suite(const Run& run, std::string_view label,
                              const PackageError* error = nullptr,
                              SharedName shared = SharedName::no);

// The suite of a package whose run was never created ("create run") or could
// not be followed ("poll run", beside the service's own report): one errored
// case.
std::string junit_error_suite(const PackageOutcome& outcome);

// Reduces a fragment to the suites it holds: byte-order marks, XML
// declarations, comments and a "testsuites" wrapper go. Nothing when the
// fragment holds nothing.
std::optional<std::string> clean_junit_fragment(std::string_view fragment);

// The part of the fragment that stays, and the "testsuites" start tag it
// stood in (as written; empty when it stood in none), whose namespace
// bindings it may use.
struct JunitSuites {
  std::string_view wrapper;
  std::string_view suites;
};
std::optional<JunitSuites> junit_fragment_parts(std::string_view fragment);

// Why the fragment, once cleaned, cannot go into the JUnit file (it is not
// well-formed XML, or not one or more "testsuite" elements), worded to follow
// "the JUnit report of r1"; nothing when it can.
std::optional<std::string> junit_fragment_problem(std::string_view fragment);

// What `junit_file` puts in for one fragment that `junit_fragment_problem`
// lets through (or a local suite), handed to `append` piece by piece, for a
// writer that assembles the file as its fragments come. Each suite takes
// along the namespace bindings of the wrapper it stood in.
void append_junit_fragment(const std::function<void(std::string_view)>& append,
                           std::string_view fragment);

// The whole JUnit file: the cleaned fragments inside one "testsuites", each
// indented by two blanks and ended by a line feed, between the head and the
// tail below.
std::string junit_file(std::span<const std::string> fragments);
inline constexpr std::string_view k_junit_file_head =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites name=\"Zoravel\">\n";
inline constexpr std::string_view k_junit_file_tail = "</testsuites>\n";

}  // namespace zoravel
