#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.h"
#include "support/stand_in.h"
#include "util/fd_io.h"

namespace zoravel::testing {
namespace {

using namespace std::chrono_literals;

const std::string k_token = "zv_interrupt_0123456789abcdef";
const std::string k_distros =
    R"({"data":[],"presets":["current"],"limits":{"max_upload_bytes":1000}})";
const std::string k_running =
    R"({"id":"r1","status":"running","finished":false,"totals":{"systems":2},)"
    R"("targets":[{"distro":"a","status":"passed"},{"distro":"b","status":"running"}],)"
    R"("report_url":"https://r/1"})";
const std::string k_passed =
    R"({"id":"r1","status":"passed","finished":true,"totals":{"systems":2,"passed":2},)"
    R"("targets":[{"distro":"a","status":"passed"},{"distro":"b","status":"passed"}]})";

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A FIFO whose pipe is full: a writer that opens it blocks in its first
// write until `drain` reads it, or to the end of the test.
class FullPipe {
 public:
  explicit FullPipe(const std::string& path) {
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
    reader_ = UniqueFd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    writer_ = UniqueFd(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    const std::string block(4096, '-');
    for (ssize_t n = 0; (n = ::write(writer_.get(), block.data(), block.size())) > 0;)
      filled_ += static_cast<std::size_t>(n);
  }
  std::size_t filled() const { return filled_; }
  // Everything written to the pipe, to the last writer's close.
  std::string drain() {
    writer_ = UniqueFd();
    const int flags = ::fcntl(reader_.get(), F_GETFL);
    ::fcntl(reader_.get(), F_SETFL, flags & ~O_NONBLOCK);
    return read_up_to(reader_.get()).value_or("");
  }

 private:
  UniqueFd reader_;
  UniqueFd writer_;
  std::size_t filled_ = 0;
};

class TestInterruptionE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir_.path() / "a.deb", "package a");
    write_file(dir_.path() / "b.deb", "package b");
    service_.script("GET", "/api/v1/distros", {200, {}, k_distros});
  }

  ProcessResult run(std::vector<std::string> args, std::vector<SignalPlan> signals,
                    std::vector<int> ignored = {},
                    const std::map<std::string, std::string>& extra = {}) {
    ProcessOptions options;
    options.env = {{"ZORAVEL_CONFIG_DIR", (dir_.path() / "config").string()},
                   {"ZORAVEL_TOKEN", k_token},
                   {"ZORAVEL_API_URL", service_.url()},
                   {"ZORAVEL_RETRY_BASE", "0"},
                   {"GITHUB_OUTPUT", path("output.txt")}};
    for (const auto& [name, value] : extra) options.env[name] = value;
    options.cwd = dir_.path();
    options.send_signals = std::move(signals);
    options.ignored_signals = std::move(ignored);
    args.insert(args.begin(), "test");
    return run_zoravel(args, options);
  }

  // Holds once the service has seen `count` requests to `target`.
  std::function<bool(const ProcessResult&)> seen(std::string method, std::string target,
                                                 std::size_t count = 1) {
    return [this, method = std::move(method), target = std::move(target),
            count](const ProcessResult&) {
      const auto requests = service_.requests();
      return static_cast<std::size_t>(
                 std::count_if(requests.begin(), requests.end(), [&](const RecordedRequest& r) {
                   return r.method == method && r.target == target;
                 })) >= count;
    };
  }

  // Holds once a request has reached the gate, where it waits for the test.
  static std::function<bool(const ProcessResult&)> held_at(std::shared_ptr<Gate> gate) {
    return [gate = std::move(gate)](const ProcessResult&) { return gate->reached() > 0; };
  }

  std::size_t requests_to(const std::string& prefix) const {
    const auto requests = service_.requests();
    return static_cast<std::size_t>(
        std::count_if(requests.begin(), requests.end(),
                      [&](const RecordedRequest& r) { return r.target.starts_with(prefix); }));
  }

  std::string path(const std::string& name) const { return (dir_.path() / name).string(); }

  TempDir dir_;
  StandIn service_;
};

// A signal while waiting ends the waits, not the command: the run that
// exists is in every output, no report is downloaded, and the code is the
// signal's.
TEST_F(TestInterruptionE2e, ASignalWhileWaitingWritesEveryOutputAndEndsWithItsCode) {
  service_.script("POST", "/api/v1/runs", {201, {}, k_running});
  service_.script("GET", "/api/v1/runs/r1", {200, {}, k_running});
  const struct {
    int signal;
    std::string name;
    int code;
  } cases[] = {{SIGINT, "SIGINT", 130}, {SIGTERM, "SIGTERM", 143}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path("output.txt"));
    const auto polls_before = requests_to("/api/v1/runs/r1");
    const auto r = run({"a.deb", "--wait", "--poll-interval", "1", "--report-junit", "j.xml",
                        "--report-md", "m.md", "--report-json", "r.json"},
                       {{c.signal, seen("GET", "/api/v1/runs/r1", polls_before + 1)}});
    EXPECT_EQ(r.killed_by, 0) << r.err;
    EXPECT_EQ(r.exit_code, c.code) << r.err;
    EXPECT_EQ(count_of(r.err, "Zoravel: " + c.name + " received: nothing more is sent"), 1U)
        << r.err;
    EXPECT_TRUE(contains(r.err, "[a.deb] stopped waiting for run r1 (1 of 2 systems finished)\n"))
        << r.err;
    EXPECT_TRUE(contains(r.err,
                         "a.deb                            timeout        0      0      0       0  "
                         "https://r/1\n"))
        << r.err;
    EXPECT_TRUE(r.err.ends_with("Zoravel: timeout (exit " + std::to_string(c.code) + ")\n"))
        << r.err;
    EXPECT_EQ(read_file(path("output.txt")),
              "run-ids=r1\nreport-url=https://r/1\nreport-urls=https://r/1\nstatus=timeout\n");
    EXPECT_TRUE(contains(read_file(path("j.xml")), "id=\"r1\"")) << read_file(path("j.xml"));
    EXPECT_TRUE(contains(read_file(path("m.md")), "[Full report](https://r/1)"));
    // The report keeps the code of the outcomes (3 for the run still going);
    // only the process ends with the signal's.
    EXPECT_TRUE(contains(read_file(path("r.json")), "\"exit_code\": 3"))
        << read_file(path("r.json"));
    EXPECT_EQ(requests_to("/api/v1/runs/r1/report"), 0U);
  }
}

// A signal while the reports are downloaded cuts the download short and the
// local reports stand in, without a warning about the download.
TEST_F(TestInterruptionE2e, ASignalDuringAReportDownloadCutsItShort) {
  service_.script("POST", "/api/v1/runs", {201, {}, k_passed});
  auto never = ScriptedResponse{200, {}, "# service report\n", "text/markdown"};
  never.delay = 120s;
  service_.script("GET", "/api/v1/runs/r1/report", never);
  const auto r = run({"a.deb", "--wait", "--report-md", "m.md", "--report-junit", "j.xml"},
                     {{SIGTERM, seen("GET", "/api/v1/runs/r1/report?format=markdown")}});
  EXPECT_EQ(r.killed_by, 0) << r.err;
  EXPECT_EQ(r.exit_code, 143) << r.err;
  EXPECT_FALSE(contains(r.err, "warning: cannot fetch")) << r.err;
  EXPECT_EQ(requests_to("/api/v1/runs/r1/report"), 1U);
  EXPECT_TRUE(contains(read_file(path("m.md")), "a.deb")) << read_file(path("m.md"));
  EXPECT_TRUE(contains(read_file(path("j.xml")), "id=\"r1\"")) << read_file(path("j.xml"));
  EXPECT_TRUE(r.err.ends_with("Zoravel: passed (exit 143)\n")) << r.err;
}

// An upload under way is let finish, so the run it makes is not lost; a file
// still waiting for its turn is not sent at all. The upload's answer is held
// until the command has taken the signal.
TEST_F(TestInterruptionE2e, AnUploadUnderWayFinishesAndNothingMoreIsSent) {
  const auto gate = service_.gate();
  auto created = ScriptedResponse{201, {}, k_running};
  created.gate = gate;
  service_.script("POST", "/api/v1/runs", created);
  const auto taken = [](const ProcessResult& so_far) {
    return contains(so_far.err, "Zoravel: SIGINT received");
  };
  const auto r = run({"a.deb", "b.deb", "--no-wait", "--parallel", "1", "--report-json", "r.json"},
                     {{SIGINT, held_at(gate)}, {0, taken, [&] { gate->open(); }}});
  EXPECT_EQ(r.plans_done, 2U) << r.err;
  EXPECT_EQ(r.killed_by, 0) << r.err;
  EXPECT_EQ(r.exit_code, 130) << r.err;
  EXPECT_EQ(r.out, "r1 https://r/1\n");
  EXPECT_TRUE(contains(r.err, "[a.deb] run r1 created (2 systems): https://r/1\n")) << r.err;
  EXPECT_FALSE(contains(r.err, "[b.deb] uploading")) << r.err;
  EXPECT_EQ(requests_to("/api/v1/runs"), 1U);
  const auto json = read_file(path("r.json"));
  EXPECT_TRUE(contains(json, "\"id\": \"r1\"")) << json;
  EXPECT_TRUE(contains(json, "not uploaded: the command was interrupted")) << json;
  EXPECT_TRUE(contains(read_file(path("output.txt")), "run-ids=r1\n"));
}

// After the signal, an upload whose body is all out waits no longer than the
// silence limit for its answer (here the test's, far below the minute), and
// then says that its run may exist; the stop line gives that limit. The
// service never answers while the command runs.
TEST_F(TestInterruptionE2e, AnUnansweredUploadEndsAtTheSilenceLimitAfterTheSignal) {
  const auto gate = service_.gate();
  auto created = ScriptedResponse{201, {}, k_running};
  created.gate = gate;
  service_.script("POST", "/api/v1/runs", created);
  auto r = run({"a.deb", "--no-wait"}, {{SIGTERM, held_at(gate)}}, {},
               {{"ZORAVEL_STALL_TIMEOUT", "300ms"}});
  EXPECT_EQ(r.plans_done, 1U) << r.err;
  EXPECT_EQ(r.exit_code, 143) << r.err;
  EXPECT_TRUE(contains(r.err,
                       "Zoravel: SIGTERM received: nothing more is sent; the outputs are written "
                       "once the uploads under way end, at most 300ms after each one's last byte "
                       "goes out (another SIGTERM ends at once)\n"))
      << r.err;
  EXPECT_TRUE(contains(r.err,
                       "error: [a.deb] cannot create the run: network error: no answer came "
                       "within 300ms of the end of the request, after its time was up; the "
                       "service may have created the run\n"))
      << r.err;
  EXPECT_EQ(r.out, "");
}

// The service resets the kept connection that the upload went out on, once
// the command has taken the signal: curl's own resend of the whole upload is
// refused, and the upload fails without a retry.
TEST_F(TestInterruptionE2e, AnUploadIsNotSentAgainAfterTheSignal) {
  const auto gate = service_.gate();
  auto reset = ScriptedResponse{};
  reset.gate = gate;
  reset.reset = true;
  service_.script("POST", "/api/v1/runs", reset);
  service_.script("POST", "/api/v1/runs", {201, {}, k_running});
  const auto taken = [](const ProcessResult& so_far) {
    return contains(so_far.err, "Zoravel: SIGTERM received");
  };
  const auto r =
      run({"a.deb", "--no-wait"}, {{SIGTERM, held_at(gate)}, {0, taken, [&] { gate->open(); }}});
  EXPECT_EQ(r.plans_done, 2U) << r.err;
  EXPECT_EQ(r.exit_code, 143) << r.err;
  EXPECT_TRUE(contains(r.err,
                       "error: [a.deb] cannot create the run: network error: the connection "
                       "closed before an answer came: the request is not sent again once its "
                       "time is up; the service may have created the run\n"))
      << r.err;
  EXPECT_FALSE(contains(r.err, "retrying")) << r.err;
  // curl has opened the new connection by the time it asks to rewind.
  EXPECT_EQ(requests_to("/api/v1/runs"), 1U);
}

// Once the first signal has been taken, the next one ends the process at
// once, even while an output blocks (here a report into a full pipe that
// nobody reads).
TEST_F(TestInterruptionE2e, ASecondSignalEndsTheProcessAtOnce) {
  service_.script("POST", "/api/v1/runs", {201, {}, k_running});
  service_.script("GET", "/api/v1/runs/r1", {200, {}, k_running});
  const FullPipe stuck(path("stuck.json"));
  const auto r = run(
      {"a.deb", "--wait", "--poll-interval", "1", "--report-json", "stuck.json"},
      {{SIGINT, seen("GET", "/api/v1/runs/r1")},
       {SIGINT, [](const ProcessResult& so_far) { return contains(so_far.err, "\nPACKAGE "); }}});
  EXPECT_EQ(r.killed_by, SIGINT) << r.err;
  EXPECT_TRUE(contains(r.err, "Zoravel: SIGINT received")) << r.err;
}

// The process of `binary` that this one started, while one runs.
std::optional<pid_t> child_running(const std::string& binary) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_file(entry.path() / "stat");
    const auto after_name = stat.rfind(") ");
    if (after_name == std::string::npos) continue;
    std::istringstream fields(stat.substr(after_name + 2));
    char state = 0;
    pid_t parent = 0;
    fields >> state >> parent;
    std::error_code ec;
    if (parent == ::getpid() && std::filesystem::read_symlink(entry.path() / "exe", ec) == binary)
      return static_cast<pid_t>(std::stoi(name));
  }
  return std::nullopt;
}

// Whether the process waits in a write to the file at `path`.
bool waits_in_write_to(pid_t pid, const std::filesystem::path& path) {
  const std::filesystem::path proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator(proc / "fd", ec)) {
    if (std::filesystem::read_symlink(fd.path(), ec) != path) continue;
    std::istringstream call(read_file(proc / "syscall"));
    long number = -1;
    std::string first_argument;
    call >> number >> first_argument;
    if (number == SYS_write &&
        std::stol(first_argument, nullptr, 16) == std::stol(fd.path().filename().string()))
      return true;
  }
  return false;
}

// A first signal while a write blocks (a report into a pipe that is full
// until its reader reads) interrupts nothing: the report arrives whole once
// it is read, and the command still ends with the signal's code.
TEST_F(TestInterruptionE2e, AFirstSignalDuringABlockedWriteKeepsTheReportAndItsCode) {
  service_.script("POST", "/api/v1/runs", {201, {}, k_passed});
  const std::string report(256 * 1024, 'x');
  service_.script("GET", "/api/v1/runs/r1/report", {200, {}, report, "text/markdown"});
  FullPipe pipe(path("slow.md"));
  if (read_file("/proc/self/syscall").empty()) GTEST_SKIP() << "/proc/PID/syscall cannot be read";
  const auto writer_waits = [this](const ProcessResult&) {
    const auto pid = child_running(ZORAVEL_BINARY);
    return pid && waits_in_write_to(*pid, path("slow.md"));
  };
  std::promise<void> signalled;
  bool released = false;
  const auto release = [&] {
    if (!std::exchange(released, true)) signalled.set_value();
  };
  std::string received;
  std::thread drain([&] {
    signalled.get_future().wait();
    received = pipe.drain();
  });
  const auto r = run({"a.deb", "--wait", "--report-md", "slow.md", "--report-json", "r.json"},
                     {{SIGTERM, writer_waits},
                      // Asked only once the signal went: the reader starts reading.
                      {SIGTERM, [&](const ProcessResult&) {
                         release();
                         return false;
                       }}});
  release();
  drain.join();
  EXPECT_EQ(r.killed_by, 0) << r.err;
  EXPECT_EQ(r.exit_code, 143) << r.err;
  EXPECT_FALSE(contains(r.err, "error:")) << r.err;
  EXPECT_EQ(received.size(), pipe.filled() + report.size() + 1);
  EXPECT_TRUE(received.ends_with(report + "\n"));
  EXPECT_TRUE(contains(read_file(path("r.json")), "\"exit_code\": 0")) << read_file(path("r.json"));
  EXPECT_TRUE(r.err.ends_with("Zoravel: passed (exit 143)\n")) << r.err;
}

// A signal that was ignored when the program started stays ignored. The poll
// is held until the signal has been sent, so it reaches the command while it
// runs; a signal that could only come after the end fails the test.
TEST_F(TestInterruptionE2e, ASignalIgnoredAtStartStaysIgnored) {
  service_.script("POST", "/api/v1/runs", {201, {}, k_running});
  const auto gate = service_.gate();
  auto passed = ScriptedResponse{200, {}, k_passed};
  passed.gate = gate;
  service_.script("GET", "/api/v1/runs/r1", passed);
  service_.script("GET", "/api/v1/runs/r1/report", {404, {}, ""});
  const auto r = run({"a.deb", "--wait", "--poll-interval", "0"},
                     {{SIGINT, held_at(gate), [&] { gate->open(); }}}, {SIGINT});
  EXPECT_EQ(r.plans_done, 1U) << "the signal was never sent while the command ran: " << r.err;
  EXPECT_EQ(r.killed_by, 0) << r.err;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(contains(r.err, "received")) << r.err;
  EXPECT_TRUE(r.err.ends_with("Zoravel: passed (exit 0)\n")) << r.err;
}

}  // namespace
}  // namespace zoravel::testing
