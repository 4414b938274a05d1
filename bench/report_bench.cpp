// The memory of the end of `test` when the service's reports are large: four
// finished runs whose Markdown and JUnit reports are 60 MiB each, fetched and
// written to --report-md and --report-junit, once with JUnit reports of few
// large elements and once with 1.1 million small ones. Prints zoravel's peak
// resident memory (from wait4) against the bound of twice the largest report
// plus 50 MiB, and the sizes of the files written; ends with 1 when a peak
// is over the bound.
//
// Usage: zoravel_report_bench ZORAVEL [REPETITIONS]   (default 3)

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.h"
#include "support/stand_in.h"

namespace {

namespace fs = std::filesystem;
using zoravel::testing::ScriptedResponse;
using zoravel::testing::StandIn;
using zoravel::testing::TempDir;

constexpr int k_runs = 4;
constexpr std::size_t k_piece = 64 * 1024;
constexpr std::size_t k_pieces = 960;  // 60 MiB a report
constexpr double k_report_mib = static_cast<double>(k_piece * k_pieces) / (1024.0 * 1024.0);

// About 64 KiB of Markdown table rows, repeated to make one report.
std::string markdown_piece() {
  std::string piece;
  for (int i = 0; piece.size() + 100 < k_piece; ++i) {
    piece += "| ubuntu-24.04 | passed | install log line " + std::to_string(i) +
             ": Setting up tool (1.0) ... done |\n";
  }
  piece.append(k_piece - piece.size() - 1, ' ');
  piece += '\n';
  return piece;
}

// One suite with one case and about 64 KiB of output, repeated to make one
// report of many suites side by side: few elements, large texts.
std::string large_elements_piece() {
  const std::string head =
      "<testsuite name=\"svc\" tests=\"1\"><testcase classname=\"svc\" name=\"install\">"
      "<system-out>";
  const std::string tail = "</system-out></testcase></testsuite>\n";
  std::string out;
  while (out.size() + 80 < k_piece - head.size() - tail.size())
    out += "Unpacking tool (1.0) over (0.9) ... Setting up tool (1.0) ... ok\n";
  return head + out + std::string(k_piece - head.size() - tail.size() - out.size(), ' ') + tail;
}

// One suite of about 1,150 empty cases in 64 KiB, repeated: 1.1 million
// elements a report, which is what costs a checker that builds a node for
// each.
std::string small_elements_piece() {
  const std::string head = "<testsuite name=\"svc\" tests=\"1150\">\n";
  const std::string tail = "</testsuite>\n";
  std::string cases;
  for (int i = 0;; ++i) {
    char line[80];
    const int n = std::snprintf(
        line, sizeof line, "<testcase classname=\"svc\" name=\"case %04d\" time=\"0.001\"/>\n", i);
    if (head.size() + cases.size() + static_cast<std::size_t>(n) + tail.size() > k_piece) break;
    cases.append(line, static_cast<std::size_t>(n));
  }
  return head + cases + std::string(k_piece - head.size() - tail.size() - cases.size(), ' ') + tail;
}

std::size_t count_of(const std::string& text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

std::string run_json(int n) {
  return R"({"id":"r)" + std::to_string(n) +
         R"(","status":"passed","finished":true,"totals":{"systems":1,"passed":1},)"
         R"("targets":[{"distro":"ubuntu-24.04","status":"passed"}]})";
}

struct Outcome {
  long peak_rss_kib = 0;
  int status = -1;
};

Outcome run_zoravel(const std::string& binary, const fs::path& dir, const std::string& url) {
  std::vector<std::string> args = {binary,   "test",           "--wait", "--report-md",
                                   "out.md", "--report-junit", "out.xml"};
  for (int i = 1; i <= k_runs; ++i) args.push_back("p" + std::to_string(i) + ".deb");
  const std::vector<std::string> env = {
      "ZORAVEL_CONFIG_DIR=" + (dir / "config").string(), "ZORAVEL_TOKEN=zv_bench_0123456789",
      "ZORAVEL_API_URL=" + url, "ZORAVEL_POLL_INTERVAL=0", "TMPDIR=" + dir.string()};
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, (dir / "stderr").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  Outcome outcome;
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0) {
    rusage usage{};
    if (::wait4(pid, &outcome.status, 0, &usage) == pid) outcome.peak_rss_kib = usage.ru_maxrss;
  }
  posix_spawn_file_actions_destroy(&actions);
  return outcome;
}

double mib(std::uintmax_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s ZORAVEL [REPETITIONS]\n", argv[0]);
    return 2;
  }
  const std::string binary = fs::absolute(argv[1]).string();
  const int repetitions = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  TempDir dir;
  for (int i = 1; i <= k_runs; ++i)
    zoravel::testing::write_file(dir.path() / ("p" + std::to_string(i) + ".deb"), "package");
  const std::string markdown = markdown_piece();
  const struct {
    const char* name;
    std::string junit;
  } shapes[] = {{"large elements", large_elements_piece()},
                {"small elements", small_elements_piece()}};

  const double bound = 2 * k_report_mib + 50;
  bool within = true;
  for (const auto& shape : shapes) {
    std::printf("%s: %zu elements a JUnit report\n", shape.name,
                count_of(shape.junit, "<test") * k_pieces);
    long worst_kib = 0;
    for (int r = 0; r < repetitions; ++r) {
      StandIn service;
      service.script("GET", "/api/v1/distros", {200, {}, R"({"data":[],"presets":["current"]})"});
      for (int i = 1; i <= k_runs; ++i) {
        const std::string run = "/api/v1/runs/r" + std::to_string(i);
        service.script("POST", "/api/v1/runs", {201, {}, run_json(i)});
        service.script("GET", run, {200, {}, run_json(i)});
        // Markdown is asked for first, then JUnit, for each run in turn.
        ScriptedResponse md{200, {}, markdown, "text/markdown"};
        md.body_repeats = k_pieces;
        ScriptedResponse xml{200, {}, shape.junit, "application/xml"};
        xml.body_repeats = k_pieces;
        service.script("GET", run + "/report", md);
        service.script("GET", run + "/report", xml);
      }
      const Outcome outcome = run_zoravel(binary, dir.path(), service.url());
      if (!WIFEXITED(outcome.status) || WEXITSTATUS(outcome.status) != 0) {
        std::fprintf(stderr, "zoravel ended with status %d; see %s\n", outcome.status,
                     (dir.path() / "stderr").c_str());
        std::string keep =
            "cp " + (dir.path() / "stderr").string() + " /tmp/zoravel-report-bench.err";
        (void)std::system(keep.c_str());
        return 1;
      }
      // A report that was refused would leave the file without the service's suites.
      const auto junit_mib = mib(fs::file_size(dir.path() / "out.xml"));
      if (junit_mib < k_runs * k_report_mib * 0.99) {
        std::fprintf(stderr, "the JUnit file holds %.0f MiB: a report was refused; see %s\n",
                     junit_mib, (dir.path() / "stderr").c_str());
        return 1;
      }
      worst_kib = std::max(worst_kib, outcome.peak_rss_kib);
      std::printf("  run %d: peak RSS %.0f MiB\n", r + 1,
                  static_cast<double>(outcome.peak_rss_kib) / 1024.0);
    }
    const double worst_mib = static_cast<double>(worst_kib) / 1024.0;
    within = within && worst_mib <= bound;
    std::printf("  reports: %d runs x (Markdown + JUnit) of %.0f MiB each\n", k_runs, k_report_mib);
    std::printf("  written: out.md %.0f MiB, out.xml %.0f MiB\n",
                mib(fs::file_size(dir.path() / "out.md")),
                mib(fs::file_size(dir.path() / "out.xml")));
    std::printf("  peak RSS (largest of %d): %.0f MiB; bound 2 x %.0f + 50 = %.0f MiB: %s\n",
                repetitions, worst_mib, k_report_mib, bound,
                worst_mib <= bound ? "within" : "OVER");
  }
  return within ? 0 : 1;
}
