/*
 * Drives the device sign-in of zoravel login end to end against a StandIn scripted with a start
 * answer and a queue of poll answers. It checks what the sign-in prints on stderr, what it saves,
 * what it sends and what it hands the browser opener. The fixture puts a stub xdg-open alone on
 * PATH, and run checks on every call that the token never shows and stdout stays empty. Terminal
 * tests run zoravel under strace on a pseudo-terminal, and stderr_writes rebuilds each write to
 * descriptor 2. split_writes then cuts the writes into the lines before the wait, the redrawn
 * status lines and the ending, and check_status_lines checks the spinner frames and the countdown.
 */
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "login/device_records.h"
#include "support/process.h"
#include "support/pty.h"
#include "support/stand_in.h"
#include "util/text.h"

namespace zoravel::testing {
namespace {

namespace fs = std::filesystem;

const std::string k_token = "zv_live_devflow0123456789ABC";
// The start answer most tests use: a code that lives 600 seconds, with a service pause of one
// second that ZORAVEL_LOGIN_INTERVAL overrides.
const std::string k_start =
    R"({"device_code":"dev-123","user_code":"ABCD-EFGH","verification_uri":"http://127.0.0.1/verify",)"
    R"("verification_uri_complete":"http://127.0.0.1/verify?code=ABCD-EFGH","expires_in":600,"interval":1})";
const std::string k_approved =
    R"({"token":")" + k_token +
    R"(","token_name":"laptop","expires_at":"2031-01-01",)"
    R"("team":{"name":"Acme","slug":"acme"},"user":{"name":"Dev","email":"dev@example.com"}})";
// Printed first in every sign-in; k_manual_block follows it whenever no browser is opened.
const std::string k_code_lines = "Your one-time code: ABCD-EFGH\n";
const std::string k_manual_block =
    "Open this URL in a browser on any device and approve the code:\n"
    "  http://127.0.0.1/verify?code=ABCD-EFGH\n"
    "or go to http://127.0.0.1/verify and enter the code.\n";
const std::string k_check_line = "Check that the code on the page matches before you approve.\n";

// An error answer in the JSON shape shared by the start and the polls, with optional headers such
// as Retry-After.
ScriptedResponse refusal(int status, const std::string& code, const std::string& message,
                         HeaderList headers = {}) {
  return {status, std::move(headers),
          R"({"error":{"code":")" + code + R"(","message":")" + message + R"("}})"};
}
// The answer that keeps the wait going.
ScriptedResponse pending() { return refusal(400, "authorization_pending", "not yet"); }

// Targets are compared whole, so counting "/api/v1/cli/device" leaves out the polls to its token
// path.
std::size_t count_requests(const StandIn& service, const std::string& target) {
  std::size_t seen = 0;
  for (const auto& request : service.requests()) seen += request.target == target ? 1 : 0;
  return seen;
}
std::size_t polls_seen(const StandIn& service) {
  return count_requests(service, "/api/v1/cli/device/token");
}

// --- On a terminal ---------------------------------------------------------

// Records each write whole, which the terminal's own reads need not show.
const std::string k_strace = "/usr/bin/strace";
// Carriage return, then erase-line. It begins every status drawing, and on its own it clears the
// line before the ending.
const std::string k_erase = "\r\x1b[2K";
const std::string k_waiting = "Waiting for approval in the browser (code ABCD-EFGH, expires in ";
// The spinner's turn; the first frame drawn is the second of them.
const std::string_view k_frames[] = {"\u280B", "\u2819", "\u2839", "\u2838", "\u283C",
                                     "\u2834", "\u2826", "\u2827", "\u2807", "\u280F"};

// Every write the traced program made to standard error, whole, in order.
std::vector<std::string> stderr_writes(const std::string& trace) {
  // With -xx, strace prints every byte as \xNN, so bytes are read four characters at a time until
  // the quoted text ends. For example, write(2, "\x6f\x6b\x0a", 3) yields "ok\n". Searching rather
  // than matching at the start of the line lets the pid prefix added by -f go by.
  const std::string call = "write(2, \"";
  std::vector<std::string> writes;
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    auto at = line.find(call);
    if (at == std::string::npos) continue;
    std::string bytes;
    for (at += call.size(); line.compare(at, 2, "\\x") == 0; at += 4) {
      // Each pair is parsed as base 16, and the loop then steps over the backslash, the x and both
      // digits.
      bytes.push_back(static_cast<char>(std::stoi(line.substr(at + 2, 2), nullptr, 16)));
    }
    writes.push_back(bytes);
  }
  return writes;
}

// A status drawing cut at its first blank: the frame before the blank and the text after it.
struct StatusLine {
  std::string frame;
  std::string message;
};

std::optional<StatusLine> as_status_line(const std::string& write) {
  // A write that is the erase sequence alone is the clearing before the ending, not a drawing.
  if (!write.starts_with(k_erase) || write.size() == k_erase.size()) return std::nullopt;
  const auto blank = write.find(' ', k_erase.size());
  if (blank == std::string::npos) return std::nullopt;
  return StatusLine{write.substr(k_erase.size(), blank - k_erase.size()), write.substr(blank + 1)};
}

// A sign-in's writes to the terminal: its lines, the status line redrawn
// again and again, then whatever ends it.
struct TerminalWrites {
  std::vector<std::string> before;
  std::vector<StatusLine> statuses;
  std::vector<std::string> after;
};

// Writes go to before until the first drawing, to statuses while drawings follow without a break,
// and to after from then on. Any drawing after that counts as a failure, which catches a status
// line redrawn after the ending.
TerminalWrites split_writes(const std::vector<std::string>& writes) {
  TerminalWrites split;
  std::size_t i = 0;
  for (; i < writes.size() && !as_status_line(writes[i]); ++i) split.before.push_back(writes[i]);
  for (; i < writes.size() && as_status_line(writes[i]); ++i)
    split.statuses.push_back(*as_status_line(writes[i]));
  for (; i < writes.size(); ++i) {
    EXPECT_FALSE(as_status_line(writes[i])) << "status line after the end: " << writes[i];
    split.after.push_back(writes[i]);
  }
  return split;
}

// Each printed line is one write of its own, ended by its line feed.
void expect_whole_lines(const std::vector<std::string>& writes) {
  for (const auto& w : writes) {
    // The bare clearing is the only write allowed without a line feed.
    if (w == k_erase) continue;
    // Carriage returns and escapes belong only to status drawings.
    EXPECT_TRUE(w.ends_with('\n') && w.find('\n') == w.size() - 1) << ::testing::PrintToString(w);
    EXPECT_EQ(w.find_first_of("\r\x1b"), std::string::npos) << ::testing::PrintToString(w);
  }
}

std::string joined(const std::vector<std::string>& writes) {
  std::string text;
  for (const auto& w : writes) text += w;
  return text;
}

// Whole seconds of a duration text such as "9m59s", "8s" or "0ms".
long whole_seconds(std::string_view text) {
  // Digits build a number that the next unit letter scales, so "9m59s" gives 9*60 + 59 = 599. On
  // "ms" the total so far is returned, so "0ms" gives 0 and "1m5ms" gives 60.
  long total = 0;
  long number = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      number = number * 10 + (c - '0');
      continue;
    }
    if (text.substr(i, 2) == "ms") return total;
    // Any letter other than h or m counts as seconds.
    total += number * (c == 'h' ? 3600 : c == 'm' ? 60 : 1);
    number = 0;
  }
  return total;
}

// The frames turn one step per drawing, across all the waits of the sign-in;
// the time left only counts down; returns the suffixes in the order shown.
std::vector<std::string> check_status_lines(const std::vector<StatusLine>& statuses,
                                            long code_life_secs) {
  // Drawing i must show frame (i + 1) modulo 10, so the first drawing shows the second frame and
  // the tenth wraps to the first. The time left starts at the code's life and may never rise.
  // Suffixes after the closing parenthesis are collected with repeats in a row folded: "", "", "
  // [x]", "" gives "", " [x]", "".
  std::vector<std::string> suffixes;
  long last_left = code_life_secs;
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    const auto& [frame, message] = statuses[i];
    EXPECT_EQ(frame, k_frames[(i + 1) % 10]) << "drawing " << i;
    const auto close = message.find(')');
    EXPECT_TRUE(message.starts_with(k_waiting) && close != std::string::npos) << message;
    // A malformed drawing has already failed above; skipping it keeps it from moving last_left.
    if (!message.starts_with(k_waiting) || close == std::string::npos) continue;
    const long left =
        whole_seconds(std::string_view(message).substr(k_waiting.size(), close - k_waiting.size()));
    EXPECT_LE(left, last_left) << message;
    last_left = left;
    const std::string suffix = message.substr(close + 1);
    if (suffixes.empty() || suffixes.back() != suffix) suffixes.push_back(suffix);
  }
  return suffixes;
}

// The terminal showed exactly what was written, line feeds as the terminal
// turns them, besides its own echo of a typed Ctrl-C.
void expect_screen_of(const TerminalRun& run, const std::vector<std::string>& writes) {
  // The pseudo-terminal turns each line feed into CR LF, so the writes are converted the same way
  // before comparison.
  std::string shown;
  for (char c : joined(writes)) shown += c == '\n' ? std::string("\r\n") : std::string(1, c);
  std::string screen = run.screen;
  // Apart from the echo of a typed Ctrl-C, only the stderr writes may appear on screen, so
  // anything printed to stdout would break the comparison.
  for (auto at = screen.find("^C"); at != std::string::npos; at = screen.find("^C")) {
    screen.erase(at, 2);
  }
  EXPECT_EQ(screen, shown);
  EXPECT_EQ(run.screen.find(k_token), std::string::npos);
}

class DeviceFlowE2e : public ::testing::Test {
 protected:
  // The stub writes its arguments to a .part file and then renames it, so opened_url_eventually
  // never reads it half-written. owner_all makes the stub executable.
  void SetUp() override {
    fs::create_directories(bin_dir());
    // Stands in for the desktop's opener: records what it was asked to open.
    write_file(bin_dir() / "xdg-open",
               "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + opened_file().string() +
                   ".part'\n"
                   "/bin/mv '" +
                   opened_file().string() + ".part' '" + opened_file().string() + "'\n");
    fs::permissions(bin_dir() / "xdg-open", fs::perms::owner_all);
  }

  // PATH holds only the stub folder, which is why the stub calls /bin/mv by full path. DISPLAY
  // makes a graphical session appear present, and an interval of 0 lets polls run without pausing.
  std::map<std::string, std::string> base_env() const {
    return {{"ZORAVEL_CONFIG_DIR", config_dir().string()},
            {"PATH", bin_dir().string()},
            {"DISPLAY", ":99"},
            {"ZORAVEL_HOSTNAME", "test-box"},
            {"ZORAVEL_LOGIN_INTERVAL", "0"}};
  }

  // Runs zoravel with the base environment plus `env`.
  ProcessResult run(const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env = {},
                    std::optional<SignalPlan> signal = std::nullopt) {
    // Entries in env override base_env, and at most one signal plan is added.
    ProcessOptions options;
    options.env = base_env();
    for (const auto& [k, v] : env) options.env[k] = v;
    if (signal) options.send_signals.push_back(std::move(*signal));
    auto r = run_zoravel(args, options);
    // The token never reaches the screen, and the sign-in speaks on stderr only.
    EXPECT_EQ(r.err.find(k_token), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    return r;
  }

  // Runs zoravel on a terminal under strace, which records each write whole.
  TerminalWrites sign_in_on_terminal(const std::vector<std::string>& args,
                                     const std::map<std::string, std::string>& env,
                                     TerminalRun& run, const std::string& wait_for = "",
                                     const std::string& typed = "", unsigned short columns = 200,
                                     unsigned short resize_columns = 0) {
    // Only a non-fatal failure is recorded, and the run is still attempted.
    if (!fs::exists(k_strace))
      ADD_FAILURE() << k_strace << " is missing: run scripts/install-deps.sh";
    const fs::path trace = dir_.path() / "trace";
    // The old trace is removed so a case never reads the writes of the case before.
    fs::remove(trace);
    TerminalOptions options{.env = base_env(), .wait_for = wait_for, .typed = typed};
    options.columns = columns;
    options.resize_columns = resize_columns;
    for (const auto& [k, v] : env) options.env[k] = v;
    // LeakSanitizer cannot run under a tracer; the untraced runs check for leaks.
    options.env["ASAN_OPTIONS"] = "detect_leaks=0";
    // -f follows child processes and -qq quiets strace's own messages. -e trace=write limits
    // tracing to write calls, -xx prints every byte in hex, -s keeps long writes whole, and -o
    // sends the trace to a file, away from the terminal.
    std::vector<std::string> traced{"-f", "-qq",     "-e", "trace=write",  "-xx",
                                    "-s", "1000000", "-o", trace.string(), ZORAVEL_BINARY};
    traced.insert(traced.end(), args.begin(), args.end());
    run = run_on_terminal(k_strace, traced, options);
    const auto writes = stderr_writes(read_file(trace));
    // This comparison runs before splitting, so the trace must account for everything the screen
    // shows.
    expect_screen_of(run, writes);
    auto split = split_writes(writes);
    expect_whole_lines(split.before);
    expect_whole_lines(split.after);
    return split;
  }

  // The opener runs detached, so it may still be writing when zoravel ends.
  std::optional<std::string> opened_url_eventually() const {
    // Waits up to 500 times 20 ms, ten seconds in all, for the detached opener to finish.
    for (int i = 0; i < 500 && !fs::exists(opened_file()); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!fs::exists(opened_file())) return std::nullopt;
    return read_file(opened_file());
  }

  fs::path config_dir() const { return dir_.path() / "conf"; }
  fs::path credentials() const { return config_dir() / "credentials.toml"; }
  fs::path bin_dir() const { return dir_.path() / "bin"; }
  fs::path opened_file() const { return dir_.path() / "opened"; }

  TempDir dir_;
  StandIn service_;
};

// Three polls, two pending and the third approved. The saved file must hold the token and the
// address with its trailing slash and be readable and writable by the owner only. The opener must
// have been given the complete verification URL.
TEST_F(DeviceFlowE2e, ApprovalAfterPendingPollsSavesTheTokenPrivately) {
  service_.script("POST", "/api/v1/cli/device", {200, {}, k_start});
  service_.script("POST", "/api/v1/cli/device/token", pending());
  service_.script("POST", "/api/v1/cli/device/token", pending());
  service_.script("POST", "/api/v1/cli/device/token", {200, {}, k_approved});
  // A trailing slash is kept in what is saved, though not in what is sent.
  const auto r = run({"--api-url", service_.url() + "/", "login"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, k_code_lines +
                       "Opened http://127.0.0.1/verify?code=ABCD-EFGH in your browser.\n"
                       "If it did not open, go to http://127.0.0.1/verify and enter the code.\n" +
                       k_check_line + "Logged in as dev@example.com \u00B7 team Acme\n" +
                       "Token \"laptop\" saved to " + credentials().string() +
                       " (expires 2031-01-01)\n");
  EXPECT_EQ(read_file(credentials()),
            "token = \"" + k_token + "\"\napi_url = \"" + service_.url() + "/\"\n");
  EXPECT_EQ(fs::status(credentials()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(opened_url_eventually(), "http://127.0.0.1/verify?code=ABCD-EFGH\n");

  const auto requests = service_.requests();
  // One start request and three polls.
  ASSERT_EQ(requests.size(), 4U);
  EXPECT_EQ(requests[0].target, "/api/v1/cli/device");
  EXPECT_EQ(requests[0].body,
            R"({"hostname":"test-box","os":")" + platform_words() + R"(","cli_version":"0.1.1"})");
  for (std::size_t i = 1; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].target, "/api/v1/cli/device/token");
    EXPECT_EQ(requests[i].body, R"({"device_code":"dev-123"})");
  }
  for (const auto& request : requests) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("Accept"), "application/json");
    EXPECT_EQ(request.header("User-Agent"), "zoravel-cli/0.1.1");
    // No request of the sign-in carries an Authorization header.
    EXPECT_EQ(request.header("Authorization"), std::nullopt);
  }
}

// A token the service hands out but that cannot be saved stays live on the
// service: the sign-in asks for none where the save would fail.
TEST_F(DeviceFlowE2e, ASaveThatCannotBeMadeStopsTheSignInBeforeItAsks) {
  service_.script("POST", "/api/v1/cli/device", {200, {}, k_start});
  // A regular file used as a path component makes creating the config folder fail with "Not a
  // directory".
  write_file(dir_.path() / "file", "x");
  const fs::path blocked = dir_.path() / "file" / "sub";
  // The browser sign-in and --with-token must fail the same way, before the start request is sent.
  for (const auto& args :
       {std::vector<std::string>{"--api-url", service_.url(), "login"},
        std::vector<std::string>{"--api-url", service_.url(), "login", "--with-token"}}) {
    SCOPED_TRACE(args.back());
    ProcessOptions options;
    options.env = base_env();
    options.env["ZORAVEL_CONFIG_DIR"] = blocked.string();
    options.stdin_data = k_token + "\n";
    const auto r = run_zoravel(args, options);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "error: cannot create " + blocked.string() + ": Not a directory\n");

    // Neither HOME nor an account to take a home from: the message says so.
    if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) continue;
    options.env.erase("ZORAVEL_CONFIG_DIR");
    std::vector<std::string> as_no_account{"--reuid=54321", "--regid=54321", "--clear-groups",
                                           ZORAVEL_BINARY};
    as_no_account.insert(as_no_account.end(), args.begin(), args.end());
    const auto homeless = run_process("/usr/bin/setpriv", as_no_account, options);
    EXPECT_EQ(homeless.exit_code, 2);
    EXPECT_EQ(homeless.err,
              "error: cannot find a config directory: HOME is not set and the password database "
              "has no home for uid 54321\n");
  }
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(DeviceFlowE2e, TheOpenerGetsNeitherTheTokenNorOurDescriptors) {
  // Records, before it says what it opened, its environment and the
  // descriptors that its shell holds (the script among them), listed from a
  // subshell so that the listing's own redirection is not among them.
  const fs::path opener = bin_dir() / "xdg-open";
  write_file(opener, "#!/bin/sh\n/usr/bin/env > '" + (dir_.path() / "env").string() +
                         "'\n(/bin/ls -l /proc/$$/fd/ > '" + (dir_.path() / "fds").string() +
                         "')\nprintf '%s\\n' \"$@\" > '" + opened_file().string() +
                         ".part'\n/bin/mv '" + opened_file().string() + ".part' '" +
                         opened_file().string() + "'\n");
  service_.script("POST", "/api/v1/cli/device", {200, {}, k_start});
  service_.script("POST", "/api/v1/cli/device/token", pending());
  service_.script("POST", "/api/v1/cli/device/token", {200, {}, k_approved});
  const auto r =
      run({"--api-url", service_.url(), "login"}, {{"ZORAVEL_TOKEN", "zv_env_secret_0123456789"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(opened_url_eventually(), "http://127.0.0.1/verify?code=ABCD-EFGH\n");

  const std::string env = read_file(dir_.path() / "env");
  EXPECT_EQ(env.find("zv_env_secret"), std::string::npos) << env;
  EXPECT_NE(env.find("DISPLAY=:99\n"), std::string::npos) << env;
  // Each ls -l line ends with "N -> target", and the descriptor number is the word just before the
  // arrow.
  std::istringstream fds(read_file(dir_.path() / "fds"));
  std::set<std::string> held;
  for (std::string line; std::getline(fds, line);) {
    const auto arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    const auto name_start = line.rfind(' ', arrow - 1) + 1;
    const std::string fd = line.substr(name_start, arrow - name_start);
    const std::string target = line.substr(arrow + 4);
    // Standard input, output and error must all point to /dev/null. The shell's own descriptor for
    // the script is the only other one allowed.
    if (fd == "0" || fd == "1" || fd == "2") {
      EXPECT_EQ(target, "/dev/null") << fd;
    } else if (target != opener.string()) {
      held.insert(fd + " -> " + target);
    }
  }
  EXPECT_TRUE(held.empty()) << ::testing::PrintToString(held);
}

// With only a token in the answer, the account and team print as "?" and the token is named "CLI".
// The note about ZORAVEL_TOKEN follows because the environment sets one.
TEST_F(DeviceFlowE2e, AMinimalTokenAnswerIsNamedWithPlaceholders) {
  service_.script("POST", "/api/v1/cli/device", {200, {}, k_start});
  service_.script("POST", "/api/v1/cli/device/token",
                  {200, {}, R"({"token":")" + k_token + R"("})"});
  const auto r =
      run({"--api-url", service_.url(), "login"}, {{"ZORAVEL_TOKEN", "zv_env_token_0000000000"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.err.ends_with(
      "Logged in as ? \u00B7 team ?\nToken \"CLI\" saved to " + credentials().string() +
      "\nNote: ZORAVEL_TOKEN is set and takes precedence over the saved token\n"))
      << r.err;
  EXPECT_EQ(read_file(credentials()),
            "token = \"" + k_token + "\"\napi_url = \"" + service_.url() + "\"\n");
}

// The bad file costs one warning line; the sign-in then runs as usual and replaces the file.
TEST_F(DeviceFlowE2e, AnUnparsableFileIsReplacedAfterOneWarning) {
  service_.script("POST", "/api/v1/cli/device", {200, {}, k_start});
  service_.script("POST", "/api/v1/cli/device/token",
                  {200, {}, R"({"token":")" + k_token + R"("})"});
  write_file(credentials(), "token = [unterminated\n");
  const auto r = run({"--api-url", service_.url(), "login", "--no-browser"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto first_line_end = r.err.find('\n');
  EXPECT_TRUE(r.err.starts_with("warning: cannot parse " + credentials().string() + ": ")) << r.err;
  EXPECT_TRUE(r.err.substr(0, first_line_end).ends_with("; logging in replaces it")) << r.err;
  EXPECT_TRUE(r.err.substr(first_line_end + 1).starts_with(k_code_lines)) << r.err;
  EXPECT_EQ(read_file(credentials()),
            "token = \"" + k_token + "\"\napi_url = \"" + service_.url() + "\"\n");
}

TEST_F(DeviceFlowE2e, EndingsOtherThanApprovalSaveNothing) {
  const std::string empty_token =
      "error: the sign-in failed: unexpected API response: empty token\n"
      "hint: the token was created but not saved; revoke it in Settings > API & CI\n";
  const std::string control_token =
      "error: the sign-in failed: unexpected API response: the token holds a control character\n"
      "hint: the token was created but not saved; revoke it in Settings > API & CI\n";
  struct Case {
    std::string name;
    ScriptedResponse answer;
    int exit_code;
    std::string last_lines;
  };
  // Columns count characters of the body from one. The body {"token_name":"x"} is 18 characters
  // long, and the error points at its closing brace.
  const Case cases[] = {
      {"denied", refusal(400, "access_denied", "The user said no"), 2,
       "error: the sign-in was denied: The user said no\n"},
      {"expired", refusal(400, "expired_token", "The code has expired"), 2,
       "error: The code has expired\nhint: run `zoravel login` again\n"},
      {"invalid grant", refusal(400, "invalid_grant", "Unknown code"), 2,
       "error: Unknown code\nhint: run `zoravel login` again\n"},
      {"unauthorized", refusal(401, "unauthenticated", "Who are you"), 2,
       "error: the sign-in failed: Who are you (unauthenticated, HTTP 401)\n"
       "hint: check ZORAVEL_TOKEN or run `zoravel login`; create tokens at " +
           std::string(ZORAVEL_DEFAULT_API_URL) + "/settings/api\n"},
      {"answer without token",
       {200, {}, R"({"token_name":"x"})"},
       3,
       "error: the sign-in failed: unexpected API response: missing field `token` at line 1 column "
       "18\n"},
      {"empty token",
       {200, {}, R"({"token":"","user":{"email":"dev@example.com"}})"},
       3,
       empty_token},
      {"token of blanks", {200, {}, R"({"token":" \t "})"}, 3, empty_token},
      // Such a token could not be sent in a header: refused, not saved.
      {"token with a line feed", {200, {}, R"({"token":"zv_a\nb"})"}, 3, control_token},
      {"token with CR LF at its end", {200, {}, R"({"token":"zv_ab\r\n"})"}, 3, control_token},
      {"token with NUL", {200, {}, R"({"token":"zv_a\u0000b"})"}, 3, control_token},
      {"token with an escape", {200, {}, R"({"token":"zv_a\u001b[2J"})"}, 3, control_token},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandIn service;
    service.script("POST", "/api/v1/cli/device", {200, {}, k_start});
    service.script("POST", "/api/v1/cli/device/token", pending());
    service.script("POST", "/api/v1/cli/device/token", c.answer);
    const auto r = run({"--api-url", service.url(), "login", "--no-browser"});
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_EQ(r.err, k_code_lines + k_manual_block + k_check_line + c.last_lines);
    EXPECT_FALSE(fs::exists(credentials()));
    EXPECT_EQ(service.requests().size(), 3U);  // nothing is retried after the end
  }
}

TEST_F(DeviceFlowE2e, ACodeThatOutlivesItsDeadlineExpires) {
  // An expires_in of 0 still leaves ten seconds to approve.
  service_.script(
      "POST", "/api/v1/cli/device",
      {200,
       {},
       R"({"device_code":"d","user_code":"ABCD-EFGH","verification_uri":"http://127.0.0.1/verify",)"
       R"("verification_uri_complete":"http://127.0.0.1/verify?code=ABCD-EFGH","expires_in":0})"});
  service_.script("POST", "/api/v1/cli/device/token", refusal(503, "service_unavailable", "down"));
  const auto r = run({"--api-url", service_.url(), "login", "--no-browser"},
                     {{"ZORAVEL_LOGIN_INTERVAL", "2"}});
  EXPECT_EQ(r.exit_code, 2) << r.err;
  EXPECT_EQ(
      r.err,
      k_code_lines + k_manual_block + k_check_line +
          "error: the code expired before it was approved\nhint: run `zoravel login` again\n");
  EXPECT_GE(polls_seen(service_), 2U);
  EXPECT_FALSE(fs::exists(credentials()));
}

// slow_down, 503 and 429 each keep the wait going until the fourth poll is approved.
TEST_F(DeviceFlowE2e, PassingTroubleAndSlowDownKeepTheWaitGoing) {
  service_.script("POST", "/api/v1/cli/device", {200, {}, k_start});
  // With ZORAVEL_LOGIN_INTERVAL set the service's pauses are not honoured,
  // so neither of these hints makes the test wait.
  service_.script("POST", "/api/v1/cli/device/token",
                  refusal(400, "slow_down", "easy", {{"Retry-After", "45"}}));
  service_.script("POST", "/api/v1/cli/device/token",
                  refusal(503, "service_unavailable", "busy", {{"Retry-After", "40"}}));
  service_.script("POST", "/api/v1/cli/device/token",
                  refusal(429, "rate_limited", "slow", {{"Retry-After", "50"}}));
  service_.script("POST", "/api/v1/cli/device/token", {200, {}, k_approved});
  const auto r = run({"-v", "--api-url", service_.url(), "login", "--no-browser"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(polls_seen(service_), 4U);
  // One debug line per answer, whatever its status.
  const std::string url = service_.url() + "/api/v1/cli/device";
  std::size_t debug_lines = 0;
  for (std::size_t at = r.err.find("debug: POST "); at != std::string::npos;
       at = r.err.find("debug: POST ", at + 1)) {
    ++debug_lines;
  }
  // Five debug lines: one for the start and four for the polls.
  EXPECT_EQ(debug_lines, 5U) << r.err;
  EXPECT_NE(r.err.find("debug: POST " + url + " -> 200 in "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("debug: POST " + url + "/token -> 503 in "), std::string::npos) << r.err;
}

TEST_F(DeviceFlowE2e, StartFailures) {
  struct Case {
    std::string name;
    std::vector<ScriptedResponse> answers;
    int exit_code;
    std::size_t requests;
    std::string err;
  };
  // 64 << 10 is 65,536 bytes, sent 17 * 16 = 272 times, giving 17,825,792 bytes in all, just over
  // the 16 MiB cap.
  ScriptedResponse huge{200, {}, std::string(64 << 10, ' ')};
  huge.body_repeats = 17 * 16;  // 17 MiB
  // A 401 and malformed answers end the start at once. A 503 is tried up to three times, and a
  // start that succeeds on its second try goes on to sign in.
  const Case cases[] = {
      {"unauthorized is not retried",
       {refusal(401, "unauthenticated", "No")},
       2,
       1,
       "error: cannot start the sign-in: No (unauthenticated, HTTP 401)\n"
       "hint: check ZORAVEL_TOKEN or run `zoravel login`; create tokens at " +
           std::string(ZORAVEL_DEFAULT_API_URL) + "/settings/api\n"},
      {"unavailable three times",
       {refusal(503, "service_unavailable", "Down", {{"Retry-After", "0"}})},
       3,
       3,
       "error: cannot start the sign-in: Down (service_unavailable, HTTP 503)\n"},
      {"unavailable, then started",
       {refusal(503, "service_unavailable", "Down", {{"Retry-After", "0"}}), {200, {}, k_start}},
       0,
       2,
       ""},
      {"no user code is not retried",
       {{200, {}, R"({"device_code":"d","user_code":"","verification_uri":"http://127.0.0.1/v"})"}},
       3,
       1,
       "error: cannot start the sign-in: unexpected API response: no device or user code\n"},
      {"an answer of the wrong shape",
       {{200, {}, R"({"device_code":"d","user_code":"u"})"}},
       3,
       1,
       "error: cannot start the sign-in: unexpected API response: missing field `verification_uri` "
       "at line 1 column "
       "35\n"},
      {"an answer past its cap is not retried",
       {huge},
       3,
       1,
       "error: cannot start the sign-in: unexpected API response: the answer is larger than "
       "16 MiB\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case that signs in saves into the shared config folder, so the file is removed before
    // each case checks that it is absent.
    fs::remove(credentials());
    StandIn service;
    for (const auto& answer : c.answers) service.script("POST", "/api/v1/cli/device", answer);
    service.script("POST", "/api/v1/cli/device/token", {200, {}, k_approved});
    const auto r = run({"--api-url", service.url(), "login", "--no-browser"});
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_EQ(count_requests(service, "/api/v1/cli/device"), c.requests);
    if (c.exit_code != 0) {
      EXPECT_EQ(r.err, c.err);
      EXPECT_FALSE(fs::exists(credentials()));
    }
  }
}

TEST_F(DeviceFlowE2e, TheBrowserIsLeftAloneWhenItShouldNotOrCannotBeUsed) {
  const std::string two_parameters =
      R"({"device_code":"d","user_code":"ABCD-EFGH","verification_uri":"http://127.0.0.1/verify",)"
      R"("verification_uri_complete":"http://127.0.0.1/verify?code=ABCD-EFGH&x=1"})";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string start;
    std::string reason_line;
  };
  // CI=false counts as no CI, so the SSH case is told apart by SSH_TTY alone. Without DISPLAY, no
  // opener is tried and no reason is given. The URL with a second parameter is still printed for
  // manual use.
  const Case cases[] = {
      {"--no-browser", {"--no-browser"}, {}, k_start, ""},
      {"CI flag", {}, {{"CI", "true"}}, k_start, "Not opening a browser (CI detected).\n"},
      {"a CI service",
       {},
       {{"GITHUB_ACTIONS", "true"}},
       k_start,
       "Not opening a browser (CI detected).\n"},
      {"SSH",
       {},
       {{"CI", "false"}, {"SSH_TTY", "/dev/pts/3"}},
       k_start,
       "Not opening a browser (SSH session).\n"},
      {"a URL that fails the check", {}, {}, two_parameters, ""},
      {"no graphical session", {}, {{"DISPLAY", ""}}, k_start, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandIn service;
    service.script("POST", "/api/v1/cli/device", {200, {}, c.start});
    service.script("POST", "/api/v1/cli/device/token", {200, {}, k_approved});
    std::vector<std::string> args{"--api-url", service.url(), "login"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = run(args, c.env);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::string browser_url = c.start == k_start
                                        ? "http://127.0.0.1/verify?code=ABCD-EFGH"
                                        : "http://127.0.0.1/verify?code=ABCD-EFGH&x=1";
    EXPECT_TRUE(r.err.starts_with(
        k_code_lines + c.reason_line +
        "Open this URL in a browser on any device and approve the code:\n  " + browser_url +
        "\nor go to http://127.0.0.1/verify and enter the code.\n" + k_check_line))
        << r.err;
    // opened_file is shared by all cases, so none of them may have run the opener.
    EXPECT_FALSE(fs::exists(opened_file()));
  }
}

TEST_F(DeviceFlowE2e, TheMachineNameIsCleanedBeforeItIsSent) {
  // Only the first line is kept, and longer names are cut to 64 characters. A name made only of
  // control characters is sent as null, and leading control characters and blanks are dropped.
  const std::pair<std::string, std::string> cases[] = {
      {"box-one\nsecond line", R"("box-one")"},
      {std::string(100, 'x'), "\"" + std::string(64, 'x') + "\""},
      {"\x01\x02\x7f", "null"},
      {"\x01  name", R"("name")"},
  };
  for (const auto& [given, sent] : cases) {
    SCOPED_TRACE(given);
    StandIn service;
    service.script("POST", "/api/v1/cli/device", {200, {}, k_start});
    service.script("POST", "/api/v1/cli/device/token", {200, {}, k_approved});
    const auto r = run({"--api-url", service.url(), "login", "--no-browser"},
                       {{"ZORAVEL_HOSTNAME", given}, {"COMPUTERNAME", "other"}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    ASSERT_FALSE(service.requests().empty());
    EXPECT_TRUE(service.requests()[0].body.starts_with(R"({"hostname":)" + sent + ","))
        << service.requests()[0].body;
  }
}

TEST_F(DeviceFlowE2e, CtrlCWhileWaitingCancelsAndSavesNothing) {
  struct Case {
    std::string name;
    ScriptedResponse poll_answer;
    std::size_t polls_before_signal;
  };
  ScriptedResponse slow_pending = pending();
  // The five-second delay holds the poll open, so the signal arrives while the poll is in flight.
  slow_pending.delay = std::chrono::seconds(5);
  const Case cases[] = {
      {"between polls", pending(), 2},
      {"during a poll", slow_pending, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandIn service;
    service.script("POST", "/api/v1/cli/device", {200, {}, k_start});
    service.script("POST", "/api/v1/cli/device/token", c.poll_answer);
    // "between polls" waits for two polls, so the signal comes during a pause. "during a poll"
    // waits for the first poll, which is still delayed.
    const std::size_t polls = c.polls_before_signal;
    // Sent once the wait has surely begun: the service has seen its polls.
    const SignalPlan ctrl_c{
        SIGINT, [&service, polls](const ProcessResult&) { return polls_seen(service) >= polls; }};
    const auto r = run({"--api-url", service.url(), "login", "--no-browser"},
                       {{"ZORAVEL_LOGIN_INTERVAL", "50ms"}}, ctrl_c);
    // 130 is 128 plus SIGINT's number, 2.
    EXPECT_EQ(r.exit_code, 130) << r.err;
    EXPECT_EQ(r.err,
              k_code_lines + k_manual_block + k_check_line + "\nCancelled; nothing was saved.\n");
    EXPECT_FALSE(fs::exists(credentials()));
  }
}

// Five polls: pending, 503 with Retry-After, 429, pending, then approved, each after a 400 ms
// pause so that every wait draws.
TEST_F(DeviceFlowE2e, OnATerminalTheStatusLineSpinsAndIsClearedBeforeTheResult) {
  service_.script("POST", "/api/v1/cli/device", {200, {}, k_start});
  service_.script("POST", "/api/v1/cli/device/token", pending());
  service_.script("POST", "/api/v1/cli/device/token",
                  refusal(503, "service_unavailable", "busy", {{"Retry-After", "40"}}));
  service_.script("POST", "/api/v1/cli/device/token", refusal(429, "rate_limited", "slow"));
  service_.script("POST", "/api/v1/cli/device/token", pending());
  service_.script("POST", "/api/v1/cli/device/token", {200, {}, k_approved});
  TerminalRun run;
  const auto writes = sign_in_on_terminal({"--api-url", service_.url(), "login"},
                                          {{"ZORAVEL_LOGIN_INTERVAL", "400ms"}}, run);
  ASSERT_EQ(run.exit_code, 0) << ::testing::PrintToString(run.screen);
  EXPECT_EQ(joined(writes.before),
            k_code_lines +
                "Opened http://127.0.0.1/verify?code=ABCD-EFGH in your browser.\n"
                "If it did not open, go to http://127.0.0.1/verify and enter the code.\n" +
                k_check_line);
  // Every wait draws at least once, so each of the five passes shows.
  ASSERT_GE(writes.statuses.size(), 5U);
  // The first drawing shows 599 seconds left of the code's 600.
  EXPECT_EQ(writes.statuses.front().message, k_waiting + "9m59s)");
  // Trouble shows from the next pass on, and the next pending answer takes it away.
  const std::vector<std::string> suffixes{"", " [busy (service_unavailable, HTTP 503); retrying]",
                                          " [rate limited; retrying]", ""};
  EXPECT_EQ(check_status_lines(writes.statuses, 600), suffixes);
  // The ending begins with a bare clearing of the status line, followed by each result line as its
  // own write.
  EXPECT_EQ(writes.after,
            (std::vector<std::string>{k_erase, "Logged in as dev@example.com \u00B7 team Acme\n",
                                      "Token \"laptop\" saved to " + credentials().string() +
                                          " (expires 2031-01-01)\n"}));
  EXPECT_EQ(read_file(credentials()),
            "token = \"" + k_token + "\"\napi_url = \"" + service_.url() + "\"\n");
  EXPECT_EQ(polls_seen(service_), 5U);
}

TEST_F(DeviceFlowE2e, OnATerminalTheStatusLineFitsTheWindow) {
  // A window of no size counts as 80 columns.
  for (const unsigned short columns : {0, 60, 40}) {
    SCOPED_TRACE(columns);
    // used counts characters, not bytes, of the frame, the blank and the message, and it must stay
    // below the width. A drawing of width - 1 counts as filling the window, for example 59 at 60
    // columns.
    const std::size_t width = columns == 0 ? 80 : columns;
    StandIn service;
    service.script("POST", "/api/v1/cli/device", {200, {}, k_start});
    service.script("POST", "/api/v1/cli/device/token", pending());
    service.script("POST", "/api/v1/cli/device/token",
                   refusal(503, "service_unavailable", "busy for a while"));
    service.script("POST", "/api/v1/cli/device/token", {200, {}, k_approved});
    TerminalRun run;
    const auto writes =
        sign_in_on_terminal({"--api-url", service.url(), "login", "--no-browser"},
                            {{"ZORAVEL_LOGIN_INTERVAL", "300ms"}}, run, "", "", columns);
    ASSERT_EQ(run.exit_code, 0) << ::testing::PrintToString(run.screen);
    ASSERT_GE(writes.statuses.size(), 3U);
    std::size_t filled = 0;
    for (const auto& [frame, message] : writes.statuses) {
      const std::size_t used = char_count(frame) + 1 + char_count(message);
      EXPECT_LT(used, width) << message;
      filled += used == width - 1 ? 1 : 0;
      // However narrow, the code and the time left stay in sight.
      EXPECT_TRUE(message.find("(code ABCD-EFGH, expires in ") != std::string::npos &&
                  message.find(')') != std::string::npos)
          << message;
    }
    // The line with the trouble was cut to fit, not left out.
    if (columns != 40) {
      EXPECT_GT(filled, 0U);
    }
  }
}

// The code lives ten seconds, and the window shrinks from 80 to 40 columns partway through the
// wait.
TEST_F(DeviceFlowE2e, OnATerminalAWindowMadeNarrowerIsClearedOfTheReflowedLine) {
  const std::string short_lived =
      R"({"device_code":"d","user_code":"ABCD-EFGH","verification_uri":"http://127.0.0.1/verify",)"
      R"("verification_uri_complete":"http://127.0.0.1/verify?code=ABCD-EFGH","expires_in":0})";
  service_.script("POST", "/api/v1/cli/device", {200, {}, short_lived});
  service_.script("POST", "/api/v1/cli/device/token", pending());
  TerminalRun run;
  // Drawn at 80 columns, the line takes two rows of 40 once the window shrinks.
  const auto writes = sign_in_on_terminal({"--api-url", service_.url(), "login", "--no-browser"},
                                          {{"ZORAVEL_LOGIN_INTERVAL", "300ms"}}, run,
                                          std::string(k_frames[2]) + " Waiting", "", 80, 40);
  EXPECT_EQ(run.exit_code, 2) << ::testing::PrintToString(run.screen);
  // Cursor up, then erase-line. Because as_status_line splits at the first blank, this sequence
  // stays in the frame, so it is subtracted when counting used.
  const std::string up = "\x1b[A\x1b[2K";
  std::size_t narrow = 0;
  std::size_t ups = 0;
  for (const auto& [frame, message] : writes.statuses) {
    const bool after_shrink = frame.starts_with(up);
    ups += after_shrink ? 1 : 0;
    const std::size_t used =
        char_count(frame) - (after_shrink ? char_count(up) : 0) + 1 + char_count(message);
    if (after_shrink || narrow > 0) {
      ++narrow;
      EXPECT_LT(used, 40U) << message;
      EXPECT_NE(message.find("(code ABCD-EFGH, expires in "), std::string::npos) << message;
    } else {
      // Drawings before the shrink are wider than 40 columns, which is why the row above must be
      // cleared.
      EXPECT_GT(used, 40U) << message;
    }
  }
  // The first drawing at the new width took the row above with it; the
  // others fit the window and stand on one row.
  EXPECT_EQ(ups, 1U) << ::testing::PrintToString(run.screen);
  EXPECT_GE(narrow, 2U);
  EXPECT_EQ(writes.after,
            (std::vector<std::string>{k_erase, "error: the code expired before it was approved\n",
                                      "hint: run `zoravel login` again\n"}));
}

TEST_F(DeviceFlowE2e, OnATerminalEveryOtherEndingFollowsTheStatusLine) {
  const std::string short_lived =
      R"({"device_code":"d","user_code":"ABCD-EFGH","verification_uri":"http://127.0.0.1/verify",)"
      R"("verification_uri_complete":"http://127.0.0.1/verify?code=ABCD-EFGH","expires_in":0})";
  struct Case {
    std::string name;
    std::string start;
    ScriptedResponse answer;  // after one pending answer
    std::string typed;        // once the second frame shows
    int exit_code;
    std::vector<std::string> after;
  };
  const Case cases[] = {
      {"denied",
       k_start,
       refusal(400, "access_denied", "The user said no"),
       "",
       2,
       {k_erase, "error: the sign-in was denied: The user said no\n"}},
      {"failed",
       k_start,
       refusal(401, "unauthenticated", "Who are you"),
       "",
       2,
       {k_erase, "error: the sign-in failed: Who are you (unauthenticated, HTTP 401)\n",
        "hint: check ZORAVEL_TOKEN or run `zoravel login`; create tokens at " +
            std::string(ZORAVEL_DEFAULT_API_URL) + "/settings/api\n"}},
      {"ran out of time",
       short_lived,
       refusal(503, "service_unavailable", "down"),
       "",
       2,
       {k_erase, "error: the code expired before it was approved\n",
        "hint: run `zoravel login` again\n"}},
      // Ctrl-C leaves the status line standing and moves past it.
      {"Ctrl-C", k_start, pending(), "\x03", 130, {"\n", "Cancelled; nothing was saved.\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandIn service;
    service.script("POST", "/api/v1/cli/device", {200, {}, c.start});
    service.script("POST", "/api/v1/cli/device/token", pending());
    // The ending answer comes after one pending poll, so at least two drawings stand before it.
    service.script("POST", "/api/v1/cli/device/token", c.answer);
    TerminalRun run;
    // For the Ctrl-C case, the control byte is typed once the second drawing shows, and the
    // terminal turns it into SIGINT.
    const auto writes = sign_in_on_terminal({"--api-url", service.url(), "login", "--no-browser"},
                                            {{"ZORAVEL_LOGIN_INTERVAL", "300ms"}}, run,
                                            std::string(k_frames[2]) + " Waiting", c.typed);
    EXPECT_EQ(run.exit_code, c.exit_code) << ::testing::PrintToString(run.screen);
    EXPECT_EQ(joined(writes.before), k_code_lines + k_manual_block + k_check_line);
    EXPECT_GE(writes.statuses.size(), 2U);
    // The short-lived code lives ten seconds, so its countdown starts from 10 rather than 600.
    check_status_lines(writes.statuses, c.start == k_start ? 600 : 10);
    EXPECT_EQ(writes.after, c.after);
    EXPECT_FALSE(fs::exists(credentials()));
  }
}

// With no pause between polls, no status line is drawn.
TEST_F(DeviceFlowE2e, OnATerminalPollsWithoutAPauseDrawNothing) {
  service_.script("POST", "/api/v1/cli/device", {200, {}, k_start});
  service_.script("POST", "/api/v1/cli/device/token", pending());
  service_.script("POST", "/api/v1/cli/device/token",
                  {200, {}, R"({"token":")" + k_token + R"("})"});
  TerminalRun run;
  const auto writes = sign_in_on_terminal({"--api-url", service_.url(), "login", "--no-browser"},
                                          {{"ZORAVEL_LOGIN_INTERVAL", "0"}}, run);
  ASSERT_EQ(run.exit_code, 0) << ::testing::PrintToString(run.screen);
  // With no drawings, split_writes puts every write into before, the bare clearing included.
  EXPECT_TRUE(writes.statuses.empty());
  // The line is still cleared, though nothing stood on it.
  EXPECT_EQ(joined(writes.before), k_code_lines + k_manual_block + k_check_line + k_erase +
                                       "Logged in as ? \u00B7 team ?\nToken \"CLI\" saved to " +
                                       credentials().string() + "\n");
}

TEST_F(DeviceFlowE2e, OnATerminalDebugLinesStartOnALineOfTheirOwn) {
  service_.script("POST", "/api/v1/cli/device", {200, {}, k_start});
  service_.script("POST", "/api/v1/cli/device/token", pending());
  service_.script("POST", "/api/v1/cli/device/token",
                  {200, {}, R"({"token":")" + k_token + R"("})"});
  TerminalOptions options{.env = base_env(), .wait_for = "", .typed = ""};
  options.env["ZORAVEL_LOGIN_INTERVAL"] = "200ms";
  // Not traced, so leak checking stays on. The 200 ms pauses put a status line on screen before
  // each poll's debug line.
  const auto run = run_zoravel_on_terminal(
      {"-v", "--api-url", service_.url(), "login", "--no-browser"}, options);
  ASSERT_EQ(run.exit_code, 0) << ::testing::PrintToString(run.screen);
  const std::string poll_line = "debug: POST " + service_.url() + "/api/v1/cli/device/token -> ";
  std::size_t polls = 0;
  for (auto at = run.screen.find(poll_line); at != std::string::npos;
       at = run.screen.find(poll_line, at + 1)) {
    ++polls;
    // The status line was cleared just before: nothing of it runs on into the debug line.
    EXPECT_EQ(run.screen.substr(at - 5, 5), "\r\x1b[2K") << ::testing::PrintToString(run.screen);
  }
  // Two polls: one pending and one approved.
  EXPECT_EQ(polls, 2U);
  EXPECT_EQ(run.screen.find(k_token), std::string::npos);
}

}  // namespace
}  // namespace zoravel::testing
