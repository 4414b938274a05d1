// Sequential GET throughput of the HTTP stack against one local stand-in
// service, next to two floors: a bare libcurl loop and the curl tool.
//
// Usage: zoravel_http_bench [REQUESTS [REPETITIONS]]   (default 1000 and 5)

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <curl/curl.h>

#include "api/client.h"
#include "api/errors.h"
#include "api/operations.h"
#include "support/process.h"
#include "support/stand_in.h"

namespace {

using zoravel::testing::StandIn;
using Clock = std::chrono::steady_clock;

const std::string k_run_path = "/api/v1/runs/r1";
constexpr const char* k_token = "zv_bench_token_0123456789";
// Every client sends the same request: the user agent, the bearer token and Accept.
constexpr const char* k_user_agent = "zoravel-cli/0.1.1";
// Served as the body of every GET; `ours` decodes it through `get_run`, while the other contenders
// only check the status or discard the bytes.
const std::string k_run =
    R"({"id":"r1","status":"failed","finished":true,)"
    R"("totals":{"systems":2,"passed":1,"failed":1},)"
    R"("targets":[{"distro":"ubuntu-24.04","status":"passed","duration_seconds":12.5},)"
    R"({"distro":"debian-12","status":"failed","duration_seconds":3,"error":"exit 1"}]})";

// One timed pass: how long the requests took, or why they failed.
struct Pass {
  // Wall time from just before the first request to just after the last one, or to the failing
  // one.
  double seconds = 0;
  std::string failure;  // empty when every request succeeded
};

// `run` is called once per round; once `failure` is set, `measure` skips the contender, so `rates`
// and `connections` hold entries only for timed rounds that succeeded.
struct Contender {
  std::string name;
  std::function<Pass()> run;
  std::vector<double> rates;             // requests per second, one per repetition
  std::vector<std::size_t> connections;  // accepted by the stand-in, one per repetition
  std::string failure;
};

// Takes its argument by value so sorting leaves the caller's vector alone; with an even count it
// picks the upper middle, e.g. four rates give index 2. Only called for contenders without a
// failure, which hold exactly `repetitions` (at least one) entries.
template <typename T>
T median(std::vector<T> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Each pass builds a fresh client on its own `io_context`, so any connection reuse counted here
// happens within one pass only.
Pass ours(const StandIn& service, int requests) {
  asio::io_context io;
  auto client = zoravel::build_api_client(io.get_executor(), zoravel::EnvSnapshot{}, service.url(),
                                          k_token, zoravel::TimingSettings{}, false);
  // A client that cannot be built becomes a failed pass; `measure` then records the message and
  // drops this contender from later rounds.
  if (!client) return {0, client.error()};
  Pass pass;
  const auto start = Clock::now();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < requests; ++i) {
          auto run =
              co_await zoravel::get_run(*client, "r1", zoravel::RetryPolicy{std::nullopt, 1});
          if (!run) {
            pass.failure = zoravel::format_api_error(run.error());
            co_return;
          }
        }
      },
      asio::detached);
  // `run()` blocks until the detached coroutine finishes, which keeps the lambda's reference
  // captures of `pass`, `client` and `requests` valid throughout.
  io.run();
  // `start` is taken before `co_spawn`, so the first connection's setup is part of the timed pass.
  pass.seconds = seconds_since(start);
  return pass;
}

// The HTTP layer alone: the same request without the retry loop and the
// JSON decoding, to tell their cost from the transport's.
Pass transport_only(const StandIn& service, int requests) {
  asio::io_context io;
  auto client = zoravel::http::make_client(io.get_executor(), zoravel::http::ClientOptions{});
  if (!client) return {0, client.error().message};
  Pass pass;
  const std::string url = service.url() + k_run_path;
  const auto start = Clock::now();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < requests; ++i) {
          zoravel::http::Request request;
          request.url = url;
          auto response = co_await (*client)->send(std::move(request));
          // A reply other than 200 also counts as a failure, reported as its status number.
          if (!response || response->status != 200) {
            pass.failure =
                response ? "status " + std::to_string(response->status) : response.error().message;
            co_return;
          }
        }
      },
      asio::detached);
  io.run();
  pass.seconds = seconds_since(start);
  return pass;
}

// Claims every byte as consumed so the body is dropped; a smaller return would make libcurl end
// the transfer with a write error.
std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

Pass libcurl_loop(const StandIn& service, int requests) {
  // One easy handle is reused for every request, which lets libcurl keep its connection between
  // them; the connections column shows how many were opened.
  CURL* easy = curl_easy_init();
  if (!easy) return {0, "curl_easy_init failed"};
  const std::string url = service.url() + k_run_path;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard);
  // The same request as ours: user agent, bearer token and Accept.
  curl_easy_setopt(easy, CURLOPT_USERAGENT, k_user_agent);
  curl_slist* headers =
      curl_slist_append(nullptr, ("Authorization: Bearer " + std::string(k_token)).c_str());
  headers = curl_slist_append(headers, "Accept: application/json");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  Pass pass;
  const auto start = Clock::now();
  // Stops at the first failing transfer, keeping its `curl_easy_strerror` text.
  for (int i = 0; i < requests && pass.failure.empty(); ++i) {
    if (const CURLcode rc = curl_easy_perform(easy); rc != CURLE_OK)
      pass.failure = curl_easy_strerror(rc);
  }
  pass.seconds = seconds_since(start);
  // The handle is cleaned up before the header list is freed, because the handle refers to that
  // list until then.
  curl_easy_cleanup(easy);
  curl_slist_free_all(headers);
  return pass;
}

// Walks `PATH` left to right and returns the first executable match; an empty `PATH` entry gives a
// bare name, which `access` resolves against the working directory.
std::optional<std::string> find_in_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const auto candidate = std::filesystem::path(dir) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return std::nullopt;
}

// The tool reads every URL from one config file and reuses its connection.
Pass curl_tool(const StandIn& service, int requests, const std::string& curl) {
  // Holds the config file for the length of one pass.
  zoravel::testing::TempDir dir;
  std::string config;
  config += "user-agent = \"" + std::string(k_user_agent) +
            "\"\nheader = \"Authorization: Bearer " + std::string(k_token) +
            "\"\nheader = \"Accept: application/json\"\n";
  // One `url`/`output` pair per request, so a single process fetches all of them and writes each
  // body to /dev/null.
  for (int i = 0; i < requests; ++i)
    config += "url = \"" + service.url() + k_run_path + "\"\noutput = /dev/null\n";
  zoravel::testing::write_file(dir.path() / "urls", config);
  const auto start = Clock::now();
  const auto result = zoravel::testing::run_process(
      curl, {"--silent", "--show-error", "--fail", "--config", (dir.path() / "urls").string()});
  // This time includes starting the curl process and reading its config, not only the requests.
  Pass pass{seconds_since(start), {}};
  if (result.exit_code != 0)
    pass.failure = "curl exited " + std::to_string(result.exit_code) + ": " + result.err;
  return pass;
}

// The contenders take turns, after one untimed round, so a warming machine
// or a busy neighbour weighs on all of them alike.
void measure(std::vector<Contender>& contenders, const StandIn& service, int requests,
             int repetitions) {
  // Round -1 is the untimed warm-up; repetitions 5 gives six rounds, of which the last five are
  // recorded.
  for (int r = -1; r < repetitions; ++r) {
    for (auto& c : contenders) {
      if (!c.failure.empty()) continue;
      const auto before = service.connections();
      const Pass pass = c.run();
      if (!pass.failure.empty()) {
        c.failure = pass.failure;
      } else if (r >= 0) {
        // For example, 1000 requests in 0.5 s record 2000 requests per second.
        c.rates.push_back(requests / pass.seconds);
        c.connections.push_back(service.connections() - before);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // `atoi` yields 0 for text that is not a number, which the check below rejects along with
  // negatives.
  const int requests = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int repetitions = argc > 2 ? std::atoi(argv[2]) : 5;
  if (requests <= 0 || repetitions <= 0) {
    std::fprintf(stderr, "usage: %s [REQUESTS [REPETITIONS]]\n", argv[0]);
    return 2;
  }
  // Must precede the first `curl_easy_init`; it is paired with `curl_global_cleanup` at the end.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  StandIn service;
  service.script("GET", k_run_path, zoravel::testing::ScriptedResponse{200, {}, k_run});

  std::vector<Contender> contenders;
  // The order is relied on below: index 0 is the row the ratios divide by, index 1 is the
  // transport row, and index 2 onward are the two floors.
  contenders.push_back({"zoravel get_run", [&] { return ours(service, requests); }, {}, {}, {}});
  // Profiling our own rows is easier without the other two.
  const bool only_ours = std::getenv("ZORAVEL_BENCH_ONLY_OURS") != nullptr;
  contenders.push_back(
      {"zoravel http send", [&] { return transport_only(service, requests); }, {}, {}, {}});
  if (!only_ours) {
    contenders.push_back(
        {"libcurl easy loop", [&] { return libcurl_loop(service, requests); }, {}, {}, {}});
    const auto curl = find_in_path("curl");
    // `curl` is captured by value; when it is absent the failure is preset, so `measure` never
    // calls `run`.
    contenders.push_back({"curl tool",
                          [&, curl] { return curl_tool(service, requests, curl.value_or("")); },
                          {},
                          {},
                          curl ? "" : "curl not found in PATH"});
  }
  measure(contenders, service, requests, repetitions);

  std::printf("%d sequential GET %s, median of %d\n\n", requests, k_run_path.c_str(), repetitions);
  std::printf("%-20s %12s %12s\n", "client", "requests/s", "connections");
  int status = 0;
  for (const auto& c : contenders) {
    if (!c.failure.empty()) {
      std::printf("%-20s failed: %s\n", c.name.c_str(), c.failure.c_str());
      status = 1;
      continue;
    }
    std::printf("%-20s %12.0f %12zu\n", c.name.c_str(), median(c.rates), median(c.connections));
  }
  // Ratios start at index 2, so the transport row gets none; when only our rows run, none are
  // printed.
  const auto& mine = contenders[0];
  if (mine.failure.empty()) {
    std::printf("\n");
    for (std::size_t i = 2; i < contenders.size(); ++i) {
      if (!contenders[i].failure.empty()) continue;
      std::printf("ours / %-17s %6.2f\n", contenders[i].name.c_str(),
                  median(mine.rates) / median(contenders[i].rates));
    }
  }
  curl_global_cleanup();
  return status;
}
