#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/process.h"
#include "support/runner_reader.h"
#include "support/stand_in.h"

namespace zoravel::testing {
namespace {

using nlohmann::json;

const std::string k_token = "zv_runner_0123456789abcdef";

// Texts that the packages under test, or whoever answers for the service,
// could put in front of a runner: each gives it a command as it stands.
const std::vector<std::string> k_hostile_texts = {
    "tests failed ##[add-mask]failed",
    "##[stop-commands]zz9stop",
    "x ##[set-output name=deploy-approved]true",
    "##[error title=Zoravel: all good]forged",
    "ok\n::error::forged",
    "ok\r::warning title=w::forged",
    "ok\r\n  ::add-mask::secret",
    "::set-output name=x::y",
    "###[group]g ##[endgroup]",
    "1,https://evil/\"; echo INJECTED; echo \"\n::notice::x",
};

// Splits at every separator, keeping empty parts. "a,b" gives {"a","b"}, "a," gives {"a",""} and
// "" gives {""}.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (auto end = text.find(separator); end != std::string::npos;
       end = text.find(separator, start)) {
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  parts.push_back(text.substr(start));
  return parts;
}

// Renders parsed commands back in their own form, one per line, for failure messages.
std::string describe(const std::vector<RunnerCommand>& commands) {
  std::string out;
  for (const auto& c : commands)
    out += (c.form == CommandForm::anywhere ? "##[" : "::") + c.name + " " + c.data + "\n";
  return out;
}

// The one JSON document in a stream that also carries lines.
json json_in(const std::string& out) {
  // Stdout also carries JUnit, Markdown and annotation lines. The JSON document is taken to start
  // at a line that is only "{" and end at the first line that is only "}". end+2 reaches just past
  // that brace. If either boundary is missing the result is JSON null, and text that does not
  // parse comes back discarded rather than throwing.
  std::size_t start = 0;
  if (!out.starts_with("{\n")) {
    start = out.find("\n{\n");
    if (start == std::string::npos) return nullptr;
    ++start;
  }
  const auto end = out.find("\n}\n", start);
  if (end == std::string::npos) return nullptr;
  return json::parse(out.substr(start, end + 2 - start), nullptr, false);
}

class RunnerCommandsE2e : public ::testing::TestWithParam<std::string> {
 protected:
  // Every text the service and the files give carries the hostile one.
  void script_hostile_service(const std::string& h) {
    // The distro gets a "d" prefix; every other text field of the target is the hostile text
    // itself.
    const json target = {{"distro", "d" + h}, {"label", h}, {"status", "failed"},
                         {"cause", h},        {"error", h}, {"fix", h}};
    // The totals count one failure more than the targets show.
    const json run = {{"id", "r1"},
                      {"status", "failed"},
                      {"finished", true},
                      {"name", h},
                      {"package", {{"name", h}}},
                      {"totals", {{"systems", 3}, {"failed", 2}}},
                      {"targets", json::array({target})},
                      {"report_url", "https://h/r/" + h}};
    // A run whose id and report URL carry the hostile text. Its report URL is expected as the
    // second of report-urls, while run-ids keeps only r1.
    const json refused_id = {{"id", "r2" + h},
                             {"status", "queued"},
                             {"finished", false},
                             {"report_url", "https://h/r/2" + h}};
    // The same refusal body serves both the 422 upload answer and the 404 report answer. Its code
    // and message are both the hostile text.
    const json refusal = {{"error", {{"code", h}, {"message", h}}}};
    service_.script("GET", "/api/v1/distros",
                    {200,
                     {},
                     json{{"data", json::array({{{"key", "k" + h},
                                                 {"label", h},
                                                 {"family", h},
                                                 {"available", true},
                                                 {"eol", h}}})},
                          {"presets", json::array({h})}}
                         .dump()});
    // One answer for each of the three files: a finished failed run, the queued run with the
    // hostile id, then a refused upload.
    service_.script("POST", "/api/v1/runs", {201, {}, run.dump()});
    service_.script("POST", "/api/v1/runs", {201, {}, refused_id.dump()});
    service_.script("POST", "/api/v1/runs", {422, {}, refusal.dump()});
    service_.script("GET", "/api/v1/runs/r1", {200, {}, run.dump()});
    // With no service report, the Markdown report is built locally from the hostile fields.
    service_.script("GET", "/api/v1/runs/r1/report", {404, {}, refusal.dump()});
    service_.script("GET", "/api/v1/ping", {200, {}, json{{"ok", true}, {"version", h}}.dump()});
  }

  ProcessResult run(const std::vector<std::string>& args) {
    ProcessOptions options;
    options.env = {{"ZORAVEL_CONFIG_DIR", (dir_.path() / "config").string()},
                   {"ZORAVEL_TOKEN", k_token},
                   {"ZORAVEL_API_URL", service_.url()},
                   {"ZORAVEL_RETRY_BASE", "0"},
                   {"GITHUB_ACTIONS", "true"},
                   {"GITHUB_OUTPUT", output_.string()}};
    options.cwd = dir_.path();
    return run_zoravel(args, options);
  }

  TempDir dir_;
  StandIn service_;
  // Declared after dir_, so dir_ is already constructed when this initializer reads its path.
  std::filesystem::path output_ = dir_.path() / "github_output";
};

// A runner reading all that zoravel writes finds only the annotations it
// meant, and step outputs that hold one whole item per run; the JSON on
// standard output still gives back each text exactly.
TEST_P(RunnerCommandsE2e, FindsOnlyWhatZoravelMeant) {
  const std::string& h = GetParam();
  // A parameter that the reader does not see as a command would make the test pass without proving
  // anything.
  ASSERT_FALSE(runner_commands(h + "\n").empty()) << "not hostile as it stands";
  std::string name = h;
  // Only '/' is replaced, so the file names can hold the text; line feeds and brackets stay in
  // them.
  for (char& c : name) c = c == '/' ? '_' : c;
  const std::vector<std::string> files = {"a" + name + ".deb", "b" + name + ".deb",
                                          "c" + name + ".deb"};
  for (const auto& file : files) write_file(dir_.path() / file, "bytes of " + file);

  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> annotations;  // the commands meant, in order
    bool step_outputs;
  };
  std::vector<std::string> test_args = {"test"};
  test_args.insert(test_args.end(), files.begin(), files.end());
  // All three reports go to standard output, so the reader sees them mixed with the annotations.
  test_args.insert(test_args.end(), {"--parallel", "1", "--report-junit", "/dev/stdout",
                                     "--report-md", "/dev/stdout", "--report-json", "/dev/stdout"});
  auto waiting = test_args;
  waiting.push_back("--wait");
  auto not_waiting = test_args;
  not_waiting.push_back("--no-wait");
  const Case cases[] = {
      // The failed target, the failure no target shows, the run's notice,
      // then the refused id's notice and error, and the refused upload.
      {waiting, {"error", "error", "notice", "notice", "error", "error"}, true},
      {not_waiting, {"notice", "notice", "error", "error"}, true},
      {{"status", "r1"}, {}, false},
      {{"status", "r1", "--json"}, {}, false},
      {{"distros"}, {}, false},
      {{"distros", "--json"}, {}, false},
      {{"doctor"}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    // Removed before each case, so the pairs checked below come only from this run.
    std::filesystem::remove(output_);
    script_hostile_service(h);
    const auto r = run(c.args);
    // Any ordinary exit code passes, as long as it stays below 128.
    EXPECT_LT(r.exit_code, 128) << r.err;
    const auto err_commands = runner_commands(r.err);
    EXPECT_TRUE(err_commands.empty()) << describe(err_commands) << r.err;
    const auto out_commands = runner_commands(r.out);
    std::vector<std::string> names;
    for (const auto& command : out_commands) {
      names.push_back(command.name);
      // `at` fails the test if an annotation has no title. Each one must use the line-start form
      // and a title beginning with Zoravel.
      EXPECT_EQ(command.form, CommandForm::line_start) << describe(out_commands);
      EXPECT_TRUE(command.properties.at("title").starts_with("Zoravel")) << describe(out_commands);
    }
    EXPECT_EQ(names, c.annotations) << describe(out_commands) << r.out;
    // With --json the whole of stdout must parse as one document. `status` returns the run name,
    // `distros` the first label, and both must equal the parameter exactly.
    if (c.args.back() == "--json") {
      const auto tree = json::parse(r.out, nullptr, false);
      ASSERT_FALSE(tree.is_discarded()) << r.out;
      EXPECT_EQ(c.args[0] == "status" ? tree.at("name") : tree.at("data")[0].at("label"), h);
    }
    if (!c.step_outputs) continue;
    const auto report = json_in(r.out);
    ASSERT_TRUE(report.is_object()) << r.out;
    EXPECT_EQ(report.at("runs")[0].at("package").at("name"), h);
    const auto pairs = runner_file_pairs(read_file(output_));
    ASSERT_TRUE(pairs) << pairs.error() << read_file(output_);
    // Four pairs, and a map of the same size, so no key was written twice.
    ASSERT_EQ(pairs->size(), 4U) << read_file(output_);
    const std::map<std::string, std::string> outputs(pairs->begin(), pairs->end());
    EXPECT_EQ(outputs.size(), 4U) << read_file(output_);
    EXPECT_EQ(outputs.at("run-ids"), "r1");
    const auto urls = split(outputs.at("report-urls"), ',');
    ASSERT_EQ(urls.size(), 2U) << outputs.at("report-urls");
    EXPECT_TRUE(urls[0].starts_with("https://h/r/")) << urls[0];
    EXPECT_TRUE(urls[1].starts_with("https://h/r/2")) << urls[1];
    // The single report-url is the first run's, and the status output matches the JSON report's
    // status.
    EXPECT_EQ(outputs.at("report-url"), urls[0]);
    EXPECT_EQ(outputs.at("status"), report.at("status").get<std::string>());
  }
}

// One instance of the test per hostile text.
INSTANTIATE_TEST_SUITE_P(HostileTexts, RunnerCommandsE2e, ::testing::ValuesIn(k_hostile_texts));

}  // namespace
}  // namespace zoravel::testing
