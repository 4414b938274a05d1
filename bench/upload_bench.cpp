// The upload path against the shell pipeline a user would write instead
// (`openssl dgst -sha256 FILE && curl -F package=@FILE ...`), both sending to
// the same local sink; and the start-up of `zoravel version` against a
// trivial program linked like it; and the TLS handshakes of eight uploads at
// once. Each is measured against the sink by the
// /etc/hosts name a user would give (added when missing and allowed; never
// looked up elsewhere) and by IP. Runs take turns, after one untimed round,
// so a warming machine or a busy neighbour weighs on all of them alike.
//
// Usage: zoravel_upload_bench ZORAVEL TRIVIAL [REPETITIONS]   (default 7)
//        zoravel_upload_bench ZORAVEL TRIVIAL --tls-handshakes   (only the handshake count)
//        zoravel_upload_bench --sink   (only the sink, for profiling: prints its URL
//                                       and serves until standard input closes)

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "support/hosts.h"
#include "support/stand_in.h"
#include "support/test_ca.h"
#include "upload_sink.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t k_file_size = 90ULL * 1024 * 1024;
constexpr int k_version_batch = 50;

// How one or more processes that ran side by side went.
struct Outcome {
  double seconds = 0;
  long peak_rss_kib = 0;  // the largest of the processes
  std::string failure;
};

struct Command {
  std::vector<std::string> argv;
};

// Starts every command at once and waits for all of them.
Outcome run_together(const std::vector<Command>& commands, const std::vector<std::string>& env) {
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  Outcome outcome;
  const auto start = Clock::now();
  std::vector<pid_t> pids;
  for (const auto& command : commands) {
    std::vector<char*> argv;
    for (const auto& a : command.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
      outcome.failure = "cannot start " + command.argv[0];
      break;
    }
    pids.push_back(pid);
  }
  for (const pid_t pid : pids) {
    int status = 0;
    rusage usage{};
    if (::wait4(pid, &status, 0, &usage) < 0) {
      outcome.failure = "wait4 failed";
      continue;
    }
    outcome.peak_rss_kib = std::max(outcome.peak_rss_kib, usage.ru_maxrss);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      outcome.failure = "a process exited with status " + std::to_string(status);
  }
  outcome.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  posix_spawn_file_actions_destroy(&actions);
  return outcome;
}

void write_random_file(const fs::path& path, std::uint64_t size, unsigned seed) {
  std::mt19937_64 random(seed);
  std::vector<std::uint64_t> block(1 << 17);
  FILE* file = std::fopen(path.c_str(), "wb");
  for (std::uint64_t written = 0; written < size;) {
    for (auto& word : block) word = random();
    const auto n = std::min<std::uint64_t>(size - written, block.size() * sizeof(block[0]));
    std::fwrite(block.data(), 1, n, file);
    written += n;
  }
  std::fclose(file);
}

template <typename T>
T median(std::vector<T> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct Contender {
  Contender(std::string n, std::function<Outcome()> r) : name(std::move(n)), run(std::move(r)) {}
  std::string name;
  std::function<Outcome()> run;
  std::vector<double> seconds;
  long peak_rss_kib = 0;
  std::string failure;
};

// One untimed round first when asked, then `repetitions` timed ones.
void measure(std::vector<Contender>& contenders, int repetitions, bool warm_up) {
  for (int r = warm_up ? -1 : 0; r < repetitions; ++r) {
    for (auto& c : contenders) {
      if (!c.failure.empty()) continue;
      const Outcome outcome = c.run();
      if (!outcome.failure.empty()) {
        c.failure = outcome.failure;
      } else if (r >= 0) {
        c.seconds.push_back(outcome.seconds);
        c.peak_rss_kib = std::max(c.peak_rss_kib, outcome.peak_rss_kib);
      }
    }
  }
}

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

constexpr int k_tls_uploads = 8;

// Eight uploads at once over TLS to a local TLS service (by name when the
// name is held): how many connections paid a full handshake and how many
// resumed the command's first session. The service resumes sessions.
void count_tls_handshakes(const std::string& zoravel, const fs::path& dir,
                          const std::vector<std::string>& base_env, bool by_name) {
  const auto certs = zoravel::testing::make_test_certificates(dir);
  if (!certs) {
    std::printf("TLS handshakes not counted: %s\n", certs.error().c_str());
    return;
  }
  zoravel::testing::StandIn service(*certs);
  service.script("GET", "/api/v1/distros",
                 {200,
                  {},
                  R"({"data":[],"presets":["current"],"limits":{"max_upload_bytes":)" +
                      std::to_string(k_file_size) + "}}"});
  service.script("POST", "/api/v1/runs",
                 {201,
                  {},
                  R"({"id":"bench-run","status":"queued","finished":false,)"
                  R"("totals":{"systems":1},"targets":[]})"});
  std::vector<std::string> env = base_env;
  env.push_back("ZORAVEL_API_URL=" + (by_name ? service.url_by_name() : service.url()));
  env.push_back("SSL_CERT_FILE=" + certs->ca_file.string());
  Command command{{zoravel, "test", "--no-wait", "--parallel", std::to_string(k_tls_uploads)}};
  for (int i = 0; i < k_tls_uploads; ++i) {
    const auto file = dir / ("tls" + std::to_string(i) + ".deb");
    write_random_file(file, 1 << 20, 100 + i);
    command.argv.push_back(file.string());
  }
  const Outcome outcome = run_together({command}, env);
  if (!outcome.failure.empty()) {
    std::printf("TLS handshakes not counted: %s\n", outcome.failure.c_str());
    return;
  }
  const auto handshakes = service.tls_handshakes();
  std::printf(
      "\n%d uploads over TLS %s, --parallel %d: %zu connections, %ld full handshakes, "
      "%ld resumed\n",
      k_tls_uploads, by_name ? "by name" : "by IP", k_tls_uploads, service.connections(),
      handshakes.full, handshakes.resumed);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--sink") {
    zoravel::bench::UploadSink sink(k_file_size);
    std::printf("%s\n", sink.url().c_str());
    std::fflush(stdout);
    while (std::getchar() != EOF) {
    }
    return 0;
  }
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s ZORAVEL TRIVIAL [REPETITIONS]\n", argv[0]);
    return 2;
  }
  const std::string zoravel = fs::absolute(argv[1]).string();
  const std::string trivial = fs::absolute(argv[2]).string();
  const bool handshakes_only = argc > 3 && std::string(argv[3]) == "--tls-handshakes";
  const int repetitions = argc > 3 && !handshakes_only ? std::atoi(argv[3]) : 7;
  if (repetitions <= 0) return 2;

  const char* tmp = std::getenv("TMPDIR");
  std::string dir_template = std::string(tmp ? tmp : "/tmp") + "/zoravel-upload-bench-XXXXXX";
  if (::mkdtemp(dir_template.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path dir = dir_template;
  const char* path = std::getenv("PATH");
  const std::vector<std::string> base_env = {"PATH=" + std::string(path ? path : "/usr/bin:/bin"),
                                             "ZORAVEL_TOKEN=zv_bench_token_0123456789",
                                             "ZORAVEL_CONFIG_DIR=" + (dir / "config").string()};
  const bool name_held = zoravel::testing::ensure_loopback_name().has_value();
  if (handshakes_only) {
    count_tls_handshakes(zoravel, dir, base_env, name_held);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
  }
  std::vector<std::string> files;
  for (unsigned i = 0; i < 4; ++i) {
    files.push_back((dir / ("pkg" + std::to_string(i) + ".deb")).string());
    write_random_file(files.back(), k_file_size, i + 1);
  }
  // Links to one file: 32 packages on the disk space and page cache of one.
  std::vector<std::string> links;
  for (int i = 0; i < 32; ++i) {
    links.push_back((dir / ("link" + std::to_string(i) + ".deb")).string());
    fs::create_hard_link(files[0], links.back());
  }

  zoravel::bench::UploadSink sink(k_file_size);
  if (sink.url().empty()) {
    std::fprintf(stderr, "cannot start the sink\n");
    return 1;
  }
  // By the name a user would give (from /etc/hosts, never from DNS) and by IP.
  struct Target {
    std::string label;
    std::string url;
  };
  std::vector<Target> targets;
  if (auto named = zoravel::testing::ensure_loopback_name(); named) {
    std::string by_name = sink.url();
    by_name.replace(by_name.find("127.0.0.1"), 9, zoravel::testing::k_loopback_name);
    targets.push_back({"by name", by_name});
  } else {
    std::printf("not measured by name: %s\n", named.error().c_str());
  }
  targets.push_back({"by IP", sink.url()});

  struct Results {
    std::string label;
    std::vector<Contender> contenders;
    std::vector<Contender> many;
  };
  std::vector<Results> results;
  for (const auto& target : targets) {
    const std::vector<std::string> env = {
        "PATH=" + std::string(path ? path : "/usr/bin:/bin"),
        "ZORAVEL_TOKEN=zv_bench_token_0123456789",
        "ZORAVEL_API_URL=" + target.url,
        "ZORAVEL_CONFIG_DIR=" + (dir / "config").string(),
    };
    const std::string runs_url = target.url + "/api/v1/runs";
    auto pipeline = [runs_url](const std::string& file) {
      return Command{{"sh", "-c",
                      "openssl dgst -sha256 '" + file + "' && curl -s -o /dev/null -F package=@'" +
                          file + "' -F 'distros[]=current' '" + runs_url + "'"}};
    };
    auto ours = [&zoravel](const std::vector<std::string>& paths, const std::string& parallel) {
      Command c{{zoravel, "test", "--no-wait", "--parallel", parallel}};
      c.argv.insert(c.argv.end(), paths.begin(), paths.end());
      return c;
    };
    Results r{target.label, {}, {}};
    auto& contenders = r.contenders;
    contenders.push_back(
        {"zoravel, 1 file", [=] { return run_together({ours({files[0]}, "1")}, env); }});
    contenders.push_back(
        {"pipeline, 1 file", [=] { return run_together({pipeline(files[0])}, env); }});
    contenders.push_back(
        {"zoravel, 4 files -p 4", [=] { return run_together({ours(files, "4")}, env); }});
    contenders.push_back({"4 pipelines at once", [=] {
                            std::vector<Command> all;
                            for (const auto& f : files) all.push_back(pipeline(f));
                            return run_together(all, env);
                          }});
    auto batch = [env](const std::string& program, std::vector<std::string> args) {
      return [env, program, args] {
        Command c{{program}};
        c.argv.insert(c.argv.end(), args.begin(), args.end());
        Outcome total;
        for (int i = 0; i < k_version_batch && total.failure.empty(); ++i) {
          const Outcome one = run_together({c}, env);
          total.seconds += one.seconds / k_version_batch;
          total.peak_rss_kib = std::max(total.peak_rss_kib, one.peak_rss_kib);
          total.failure = one.failure;
        }
        return total;
      };
    };
    contenders.push_back({"zoravel version", batch(zoravel, {"version"})});
    contenders.push_back({"trivial program", batch(trivial, {})});
    // Peak memory with many files, one at a time: it must follow the file in flight.
    r.many.push_back(
        {"zoravel, 32 files -p 1", [=] { return run_together({ours(links, "1")}, env); }});
    results.push_back(std::move(r));
  }
  // The targets take turns too, so a busy spell weighs on both alike.
  for (int round = 0; round < repetitions; ++round) {
    for (auto& r : results) measure(r.contenders, 1, round == 0);
  }
  for (auto& r : results) measure(r.many, 1, false);

  std::printf("median of %d interleaved runs; files of %llu bytes; sink %s\n", repetitions,
              static_cast<unsigned long long>(k_file_size), sink.url().c_str());
  int status = 0;
  for (const auto& r : results) {
    std::printf("\n%s\n%-24s %12s %14s\n", r.label.c_str(), "run", "seconds", "peak RSS MiB");
    for (const auto* list : {&r.contenders, &r.many}) {
      for (const auto& c : *list) {
        if (!c.failure.empty()) {
          std::printf("%-24s failed: %s\n", c.name.c_str(), c.failure.c_str());
          status = 1;
          continue;
        }
        std::printf("%-24s %12.4f %14.1f\n", c.name.c_str(), median(c.seconds),
                    mib(c.peak_rss_kib));
      }
    }
    auto ratio = [&](std::size_t a, std::size_t b, const char* what) {
      const auto& x = r.contenders[a];
      const auto& y = r.contenders[b];
      if (!x.failure.empty() || !y.failure.empty() || x.seconds.empty() || y.seconds.empty())
        return;
      std::printf("%-40s %6.2f\n", what, median(x.seconds) / median(y.seconds));
    };
    ratio(0, 1, "one file: zoravel / pipeline");
    ratio(2, 3, "four files: zoravel -p 4 / 4 pipelines");
    ratio(4, 5, "zoravel version / trivial program");
  }
  count_tls_handshakes(zoravel, dir, base_env, name_held);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return status;
}
