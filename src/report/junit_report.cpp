/*
 * Turns run records and the service's JUnit fragments into one JUnit XML file. `local_junit_suite`
 * and `junit_error_suite` build suites from records. `test_case` and `unshown_failures_case` each
 * raise a shared `SuiteCounters`, whose totals fill the suite's attributes. `junit_fragment_parts`
 * strips byte-order marks, prolog and a testsuites wrapper from fragments. `append_junit_fragment`
 * then writes the suites, copying the wrapper's namespace bindings into each suite's start tag
 * when the wrapper declares any.
 */
#include "report/junit_report.h"

#include <cmath>
#include <cstdio>
#include <vector>

#include "api/records.h"
#include "report/report_names.h"
#include "report/xml_check.h"
#include "util/text.h"

namespace zoravel {
namespace {

constexpr std::string_view k_bom = "\xEF\xBB\xBF";

std::string seconds_text(const std::optional<double>& seconds) {
  // Negative, not-a-number and absent durations all read as zero.
  const double value = seconds && *seconds > 0 ? *seconds : 0.0;
  // The first snprintf only measures the text, and the buffer adds one byte for the terminating
  // NUL. For example, 1.23456 gives "1.235".
  std::vector<char> buffer(static_cast<std::size_t>(std::snprintf(nullptr, 0, "%.3f", value)) + 1);
  std::snprintf(buffer.data(), buffer.size(), "%.3f", value);
  return buffer.data();
}

// The detail lines come in the order error, cause, fix, exit code, joined by line feeds and
// escaped as element text. The result is empty when a target has none of them.
std::string case_body(const Target& target) {
  std::vector<std::string> lines;
  if (target.error) lines.push_back("error: " + *target.error);
  if (target.cause) lines.push_back("cause: " + *target.cause);
  if (target.fix) lines.push_back("fix: " + *target.fix);
  if (target.exit_code) lines.push_back("exit code: " + std::to_string(*target.exit_code));
  return xml_escape(join(lines, "\n"));
}

struct SuiteCounters {
  std::size_t failures = 0;
  std::size_t errors = 0;
  std::size_t skipped = 0;
};

// "error" counts as an error, and "failed" and "blocked" count as failures of that type; "passed"
// counts as neither. Any other status is skipped: a skip status is given as is, and anything else
// as "not finished (…)", so "queued" gives "not finished (queued)".
std::string test_case(const Target& target, std::string_view package, SuiteCounters& counters) {
  std::string out =
      "    <testcase classname=\"zoravel." + xml_attribute_escape(package) + "\" name=\"" +
      xml_attribute_escape(std::string(target_name(target)) + " (" + target.distro + ")") +
      "\" time=\"" + seconds_text(target.duration_seconds) + "\"";
  const auto detail = target_detail(target);
  // The message attribute is the target's detail, or its status when it has none.
  const std::string message = xml_attribute_escape(detail ? *detail : target.status);
  const auto& status = target.status;
  if (status == "passed") return out + "/>\n";
  if (status == "error") {
    ++counters.errors;
    out += ">\n      <error type=\"error\" message=\"" + message + "\">" + case_body(target) +
           "</error>\n";
  } else if (status == "failed" || status == "blocked") {
    ++counters.failures;
    out += ">\n      <failure type=\"" + xml_attribute_escape(status) + "\" message=\"" + message +
           "\">" + case_body(target) + "</failure>\n";
  } else {
    ++counters.skipped;
    const std::string reason = is_skip_status(status)
                                   ? xml_attribute_escape(status)
                                   : "not finished (" + xml_attribute_escape(status) + ")";
    out += ">\n      <skipped message=\"" + reason + "\"/>\n";
  }
  return out + "    </testcase>\n";
}

// The case of a step that failed before any target result: `step` names it.
std::string error_case(std::string_view package, std::string_view step, std::string_view message) {
  // The caller counts this case, not this function; the error's type is always "api".
  return "    <testcase classname=\"zoravel." + xml_attribute_escape(package) + "\" name=\"" +
         std::string(step) + "\">\n      <error type=\"api\" message=\"" +
         xml_attribute_escape(message) + "\"/>\n    </testcase>\n";
}

// One case for the failures that no target shows, an error when errored
// systems are among them, so that the suite does not read as passed.
std::string unshown_failures_case(const Run& run, std::string_view package,
                                  const UnshownFailures& unshown, SuiteCounters& counters) {
  // Exactly one counter goes up: errors when any errored system is among the unshown failures,
  // failures otherwise.
  const bool errs = unshown.error > 0;
  ++(errs ? counters.errors : counters.failures);
  const std::string kind = errs ? "error" : "failure";
  return "    <testcase classname=\"zoravel." + xml_attribute_escape(package) +
         "\" name=\"run\">\n      <" + kind + " type=\"" + (errs ? "error" : "failed") +
         "\" message=\"" + xml_attribute_escape(unshown_failures_text(run, unshown)) + "\"/>\n" +
         "    </testcase>\n";
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Drops leading XML declarations, processing instructions and comments; an
// unclosed one leaves the text as it is.
std::string_view skip_prolog(std::string_view text) {
  // Each pass drops one head and trims what follows. For example, "<?xml version=\"1.0\"?>\n<!-- c
  // -->\n<testsuite/>" ends as "<testsuite/>".
  while (text.size() >= 2 && (starts_with(text, "<?") || starts_with(text, "<!--"))) {
    const std::string_view marker = starts_with(text, "<?") ? "?>" : "-->";
    const auto end = text.find(marker);
    if (end == std::string_view::npos) break;
    text = trim_unicode(text.substr(end + marker.size()));
  }
  return text;
}

// The suites with the wrapper's bindings written into each start tag, after
// its name, so that a suite taken out of the wrapper keeps its meaning.
void append_with_bindings(const std::function<void(std::string_view)>& append,
                          const JunitSuites& parts) {
  std::size_t done = 0;
  std::string declarations;
  const XmlChildren children{
      [&](std::size_t offset, std::string_view name, std::span<const XmlNamespace> inherited) {
        if (inherited.empty()) return;
        declarations.clear();
        for (const auto& binding : inherited) {
          declarations += binding.prefix.empty() ? " xmlns" : " xmlns:" + binding.prefix;
          declarations += "=\"" + xml_attribute_escape(binding.uri) + "\"";
        }
        // This points just past the '<' and the name, so the declarations land before the suite's
        // own attributes. With an inherited default namespace u, "<testsuite name=..." becomes
        // "<testsuite xmlns="u" name=...".
        const std::size_t name_end = offset + 1 + name.size();
        append(parts.suites.substr(done, name_end - done));
        append(declarations);
        done = name_end;
      },
      {}};
  // Checked already: this pass only finds where the suites start.
  (void)xml_content_problem(parts.wrapper, parts.suites, children);
  // The text after the last rewritten start tag, or all of it when no tag was rewritten.
  append(parts.suites.substr(done));
}

}  // namespace

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      case '"':
        out += "&quot;";
        continue;
      case '&':
        out += "&amp;";
        continue;
      case '\'':
        out += "&apos;";
        continue;
      case '<':
        out += "&lt;";
        continue;
      case '>':
        out += "&gt;";
        continue;
      case '\t':
      case '\n':
        out += c;
        continue;
      case '\r':
        // Every reader turns a CR as written into a line feed.
        out += "&#13;";
        continue;
      default:
        break;
    }
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20) continue;
    const std::size_t length = utf8_sequence_length(byte);
    // A valid multi-byte sequence is decoded to its code point so that the two noncharacters and
    // direction controls can be found. Any other byte falls through and is copied as it stands.
    if (length > 1 && is_valid_utf8(text.substr(i, length))) {
      std::size_t next = i;
      const char32_t cp = next_code_point(text, next);
      if (cp == 0xFFFE || cp == 0xFFFF) {
        // The loop's ++i then lands on the byte after the sequence.
        i = next - 1;
        continue;
      }
      // A viewer would show the text around it in another order.
      if (auto escape = direction_control_escape(cp)) {
        out += *escape;
        i = next - 1;
        continue;
      }
    }
    out += c;
  }
  return out;
}

std::string xml_attribute_escape(std::string_view text) {
  std::string out;
  // xml_escape has already turned CR into "&#13;", so only TAB and LF are left to replace.
  for (const char c : xml_escape(text)) {
    if (c == '\t') {
      out += "&#9;";
    } else if (c == '\n') {
      out += "&#10;";
    } else {
      out += c;
    }
  }
  return out;
}

std::string local_junit_suite(const Run& run, std::string_view label, const PackageError* error,
                              SharedName shared) {
  const auto package = package_name(run, label, shared);
  SuiteCounters counters;
  std::string cases;
  for (const auto& target : run.targets) cases += test_case(target, package, counters);
  // There is one test per target, plus one for failures no target shows and one for a polling
  // error. The error case raises the error count here, while the other cases count themselves.
  std::size_t tests = run.targets.size();
  if (const auto unshown = unshown_failures(run); unshown.any()) {
    cases += unshown_failures_case(run, package, unshown, counters);
    ++tests;
  }
  if (error) {
    cases += error_case(package, "poll run", error->message);
    ++tests;
    ++counters.errors;
  }
  // The suite is indented by two blanks and its cases by four.
  return "  <testsuite name=\"Zoravel: " + xml_attribute_escape(package) + "\" id=\"" +
         xml_attribute_escape(run.id) + "\" tests=\"" + std::to_string(tests) + "\" failures=\"" +
         std::to_string(counters.failures) + "\" errors=\"" + std::to_string(counters.errors) +
         "\" skipped=\"" + std::to_string(counters.skipped) + "\" time=\"" +
         seconds_text(run.duration_seconds) + "\">\n" + cases + "  </testsuite>\n";
}

std::string junit_error_suite(const PackageOutcome& outcome) {
  // A run that exists means creating it worked, so the step that failed was polling.
  const std::string_view step = outcome.run ? "poll run" : "create run";
  return "<testsuite name=\"Zoravel: " + xml_attribute_escape(outcome.label) +
         "\" tests=\"1\" failures=\"0\" errors=\"1\" skipped=\"0\">\n" +
         error_case(outcome.label, step, outcome.error ? outcome.error->message : "unknown error") +
         "  </testsuite>";
}

std::optional<std::string> clean_junit_fragment(std::string_view fragment) {
  const auto parts = junit_fragment_parts(fragment);
  if (!parts) return std::nullopt;
  return std::string(parts->suites);
}

std::optional<JunitSuites> junit_fragment_parts(std::string_view fragment) {
  while (starts_with(fragment, k_bom)) fragment.remove_prefix(k_bom.size());
  std::string_view text = skip_prolog(trim_unicode(fragment));
  constexpr std::string_view k_wrapper_close = "</testsuites>";
  std::string_view wrapper;
  if (starts_with(text, "<testsuites")) {
    const auto open_end = text.find('>');
    if (open_end != std::string_view::npos) {
      // A self-closing testsuites tag holds no suites.
      if (open_end > 0 && text[open_end - 1] == '/') return std::nullopt;
      const auto close = text.rfind(k_wrapper_close);
      // The last closing tag after the start tag bounds the suites; without one, the whole text
      // stays, with no wrapper. For example, "<testsuites name="a">\n<testsuite/>\n</testsuites>"
      // gives the wrapper "<testsuites name="a">" and the suites "<testsuite/>".
      if (close != std::string_view::npos && close > open_end) {
        wrapper = text.substr(0, open_end + 1);
        text = text.substr(open_end + 1, close - open_end - 1);
      }
    }
  }
  text = trim_unicode(text);
  // A fragment of only marks, prolog or an empty wrapper holds nothing.
  if (text.empty()) return std::nullopt;
  return JunitSuites{wrapper, text};
}

std::optional<std::string> junit_fragment_problem(std::string_view fragment) {
  // A report that holds no suite would leave the file without a single case,
  // however the run went.
  const auto parts = junit_fragment_parts(fragment).value_or(JunitSuites{});
  return xml_elements_problem(parts.wrapper, parts.suites, "testsuite", "test suite");
}

void append_junit_fragment(const std::function<void(std::string_view)>& append,
                           std::string_view fragment) {
  const auto parts = junit_fragment_parts(fragment);
  // A fragment without suites adds nothing, not even the indent.
  if (!parts) return;
  // Only the first line is indented; the suites' inner lines stay as written.
  append("  ");
  // Most reports bind no namespace, and then their suites go as they are.
  if (parts->wrapper.find("xmlns") == std::string_view::npos) {
    append(parts->suites);
  } else {
    append_with_bindings(append, *parts);
  }
  append("\n");
}

std::string junit_file(std::span<const std::string> fragments) {
  std::string out(k_junit_file_head);
  const auto append = [&](std::string_view piece) { out += piece; };
  // Fragments that hold nothing add nothing, so a file made only of such fragments is the head
  // followed directly by the tail.
  for (const auto& fragment : fragments) append_junit_fragment(append, fragment);
  out += k_junit_file_tail;
  return out;
}

}  // namespace zoravel
