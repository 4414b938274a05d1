#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zoravel {

// Records read from the service's JSON answers; never written back. Field
// order is declaration order, which the array form of each record follows.

struct Totals {
  std::uint32_t systems = 0;
  std::uint32_t queued = 0;
  std::uint32_t running = 0;
  std::uint32_t passed = 0;
  std::uint32_t failed = 0;
  std::uint32_t error = 0;
  std::uint32_t blocked = 0;
};

struct Cost {
  std::optional<std::string> currency;
  std::optional<std::int64_t> charged_cents;
  std::optional<std::int64_t> held_cents;
  std::optional<std::int64_t> plan_tests;
};

struct Package {
  std::optional<std::string> name;
  std::optional<std::string> format;
  std::optional<std::uint64_t> size_bytes;
  std::optional<std::string> sha256;
};

struct Target {
  std::string distro;
  std::optional<std::string> label;
  std::optional<std::string> family;
  std::string status;
  std::optional<std::string> install;
  std::optional<std::string> run;
  std::optional<std::int64_t> exit_code;
  std::optional<double> duration_seconds;
  std::optional<std::string> error;
  std::optional<std::string> cause;
  std::optional<std::string> fix;
};

struct Run {
  std::string id;
  std::optional<std::string> name;
  std::string status;
  bool finished = false;
  bool scan_pending = false;
  std::optional<Package> package;
  std::optional<std::string> command;
  std::optional<std::string> created_at;
  std::optional<double> duration_seconds;
  Totals totals;
  std::optional<Cost> cost;
  std::vector<Target> targets;
  std::optional<std::string> report_url;
};

struct Distro {
  std::string key;
  std::optional<std::string> label;
  std::optional<std::string> family;
  std::optional<std::string> group;
  std::optional<std::string> status;
  bool available = false;
  std::optional<std::string> libc;
  std::optional<std::string> glibc;
  std::optional<std::string> eol;
};

struct Limits {
  std::optional<std::uint64_t> max_upload_bytes;
  std::optional<std::uint32_t> max_open_runs;
};

struct DistrosResponse {
  std::vector<Distro> data;
  std::vector<std::string> presets;
  std::optional<Limits> limits;
};

struct TokenInfo {
  std::optional<std::string> name;
  std::vector<std::string> abilities;
  std::optional<std::string> expires_at;
};

struct Team {
  std::optional<std::string> name;
  std::optional<std::string> slug;
};

struct User {
  std::optional<std::string> name;
  std::optional<std::string> email;
};

struct Ping {
  bool ok = false;
  std::optional<std::string> api_version;
  std::optional<Team> team;
  std::optional<User> user;
  std::optional<TokenInfo> token;
};

struct ErrorBody {
  std::optional<std::string> code;
  std::optional<std::string> message;
  // Ordered by field name; a name given twice keeps its last list.
  std::optional<std::map<std::string, std::vector<std::string>>> fields;
  std::optional<double> retry_after;  // seconds
};

struct ErrorEnvelope {
  ErrorBody error;
};

// 1 to 64 ASCII letters, digits, "-" and "_". Run ids go into request paths
// and console lines as they are, so only this safe alphabet is let through,
// from the command line and from the service alike.
bool is_valid_run_id(std::string_view id);

// The status words of runs and targets are compared exactly: another letter
// case, or a blank around the word, makes a status this client does not know.

// "passed", "failed", "error", "blocked": the service changes a run (or a
// target) in one of these no more.
bool is_final_run_status(std::string_view status);
// Finished, or in a final status: there is nothing more to wait for.
bool is_run_done(const Run& run);
// A final status, "skipped" or "cancelled": a target in one of these is
// tested no further.
bool is_terminal_status(std::string_view status);
// "skipped", "cancelled": the target ended without a result.
bool is_skip_status(std::string_view status);
// "failed", "blocked", "error": a final status other than "passed".
bool is_failing_status(std::string_view status);

}  // namespace zoravel
