/*
 * End-to-end tests of the login and logout commands, and of other commands meeting a bad
 * credentials file, run as a real process against a StandIn service with a fresh temporary config
 * folder. Each test scripts the service's answers, plants files, runs the binary through the
 * fixture's run or login (or on a pseudo-terminal), and checks the exact standard error text, the
 * exit code, the saved credentials file and the requests the service recorded. Every fixture run
 * also asserts that neither test token appears in full and that standard output stays empty.
 */
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.h"
#include "support/pty.h"
#include "support/stand_in.h"
#include "util/build_info.h"

namespace zoravel::testing {
namespace {

namespace fs = std::filesystem;

// Two distinct tokens, so a test can tell whether a request or file carried the given token or the
// environment's; expect_no_token_shown searches for both.
const std::string k_token = "zv_live_0123456789abcdefXYZ";
const std::string k_env_token = "zv_envv_9876543210fedcbaQRS";
const std::string k_ping =
    R"({"ok":true,"user":{"name":"Dev","email":"dev@example.com"},"team":{"name":"Acme"}})";
const std::string k_manual_revoke_hint =
    "hint: revoke it in Settings > API & CI (" + std::string(k_service_url) + "/settings/api)\n";
// Differs from the note printed when nothing was saved (LogoutWithoutASavedTokenSendsNothing) by
// the word "still".
const std::string k_env_still_set_note =
    "Note: ZORAVEL_TOKEN is still set; logout does not revoke tokens from the environment\n";

// No token may reach the screen in full, whatever the command prints.
void expect_no_token_shown(const ProcessResult& r) {
  // Both tokens are checked on both streams, so a login given one token cannot show the other,
  // such as the environment's, either.
  for (const auto& token : {k_token, k_env_token}) {
    EXPECT_EQ(r.out.find(token), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find(token), std::string::npos) << r.err;
  }
}

// The service saw exactly one request, this one, carrying the token.
void expect_single_request(const StandIn& service, const std::string& method,
                           const std::string& target, const std::string& token) {
  const auto requests = service.requests();
  // ASSERT keeps requests[0] from being read on an empty list; on failure it returns from this
  // helper only, and the calling test goes on.
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].method, method);
  EXPECT_EQ(requests[0].target, target);
  // The header must hold exactly "Bearer " plus the expected token, so a token sent untrimmed or
  // swapped for the variable's fails here.
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + token);
}

// Builds the credentials text that login is expected to write and that tests plant: the token
// line, plus an api_url line only for a non-empty URL, e.g. toml("zv_old") is just `token =
// "zv_old"` and a newline. Values are not escaped, so they must hold no quote or backslash.
std::string toml(const std::string& token, const std::string& api_url = "") {
  std::string text = "token = \"" + token + "\"\n";
  if (!api_url.empty()) text += "api_url = \"" + api_url + "\"\n";
  return text;
}

class TokenCommandsE2e : public ::testing::Test {
 protected:
  // ZORAVEL_TOKEN and ZORAVEL_API_URL are unset unless a test passes them in `extra`, so by
  // default only the saved file or the --api-url flag can supply them; a retry base of 0 makes
  // retry lines read "retrying in 0ms".
  ProcessResult run(const std::vector<std::string>& args,
                    std::optional<std::string> stdin_data = std::nullopt,
                    const std::map<std::string, std::string>& extra = {}) {
    ProcessOptions options;
    // The "conf" subfolder is not created here; the first test shows login succeeds without it.
    options.env = {{"ZORAVEL_CONFIG_DIR", config_dir().string()}, {"ZORAVEL_RETRY_BASE", "0"}};
    for (const auto& [k, v] : extra) options.env[k] = v;
    options.stdin_data = std::move(stdin_data);
    auto r = run_zoravel(args, options);
    expect_no_token_shown(r);
    // An EXPECT, not an ASSERT, so the result is still returned and the caller's own checks run.
    EXPECT_EQ(r.out, "");  // both commands speak on standard error only
    return r;
  }
  // Passes the URL by flag and the token through the piped standard input.
  ProcessResult login(const std::string& piped,
                      const std::map<std::string, std::string>& extra = {}) {
    return run({"--api-url", service_.url(), "login", "--with-token"}, piped, extra);
  }

  fs::path config_dir() const { return config_.path() / "conf"; }
  fs::path credentials() const { return config_dir() / "credentials.toml"; }

  TempDir config_;
  StandIn service_;
};

TEST_F(TokenCommandsE2e, LoginChecksThePipedTokenAndSavesItPrivately) {
  service_.script("GET", "/api/v1/ping", {200, {}, k_ping});
  // The saved file holds exactly k_token, so the blank first line, the surrounding spaces and the
  // CR are dropped and the second line is ignored.
  const auto r = login("\n   " + k_token + "  \r\nignored\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err,
            "Logged in as dev@example.com \u00B7 team Acme\n"
            "Token saved to " +
                credentials().string() + "\n");
  // The file records the URL given by --api-url along with the token.
  EXPECT_EQ(read_file(credentials()), toml(k_token, service_.url()));
  // Masking with perms::all keeps only the permission bits; anything other than owner read and
  // write (0600) fails.
  EXPECT_EQ(fs::status(credentials()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  expect_single_request(service_, "GET", "/api/v1/ping", k_token);
}

TEST_F(TokenCommandsE2e, LoginNamesWhoeverThePingAnswerNames) {
  // The name comes from the email, falling back to the user name and then "?": case one has no
  // email, so "Dev", and a team with only a slug gives "?"; in case three the empty email is
  // present, so it wins over "Dev" and prints nothing. "ok":false still logs in.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"ok":false,"user":{"name":"Dev"},"team":{"slug":"acme"}})",
       "Logged in as Dev \u00B7 team ?"},
      {R"({"ok":true})", "Logged in as ? \u00B7 team ?"},
      {R"({"user":{"email":"","name":"Dev"},"team":{"name":""}})", "Logged in as  \u00B7 team "},
  };
  for (const auto& [body, line] : cases) {
    StandIn service;
    service.script("GET", "/api/v1/ping", {200, {}, body});
    const auto r = run({"--api-url", service.url(), "login", "--with-token"}, k_token);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.err.starts_with(line + "\n")) << r.err;
  }
}

TEST_F(TokenCommandsE2e, LoginSavesTheUrlOfTheVariableAndNotesTheEnvironmentToken) {
  service_.script("GET", "/api/v1/ping", {200, {}, k_ping});
  // -v turns on the debug line; the URL comes from the variable while a different token sits in
  // ZORAVEL_TOKEN.
  const auto r = run({"-v", "login", "--with-token"}, k_token,
                     {{"ZORAVEL_API_URL", service_.url()}, {"ZORAVEL_TOKEN", k_env_token}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The debug line masks the token: "zv_liv" is the first six characters of k_token and "XYZ" its
  // last three, around an ellipsis.
  EXPECT_NE(r.err.find("debug: API " + service_.url() +
                       "/api/v1 with Authorization: Bearer zv_liv\u2026XYZ\n"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(
      r.err.ends_with("Token saved to " + credentials().string() +
                      "\nNote: ZORAVEL_TOKEN is set and takes precedence over the saved token\n"))
      << r.err;
  // The token checked and kept is the one given, not the variable's.
  EXPECT_EQ(read_file(credentials()), toml(k_token, service_.url()));
  expect_single_request(service_, "GET", "/api/v1/ping", k_token);
}

TEST_F(TokenCommandsE2e, ARefusedTokenLeavesTheSavedOneAlone) {
  // A previous file is in place, so the test shows a refused login keeps it unchanged.
  write_file(credentials(), toml("zv_old"));
  service_.script("GET", "/api/v1/ping", {401, {}, ""});
  const auto r = login(k_token + "\n");
  // A 401 from the ping exits 2 and is not retried: one request only.
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err,
            "error: the token was not accepted: Unauthorized (unauthenticated, HTTP 401)\n"
            "hint: check ZORAVEL_TOKEN or run `zoravel login`; create tokens at " +
                std::string(k_service_url) + "/settings/api\n");
  EXPECT_EQ(read_file(credentials()), toml("zv_old"));
  EXPECT_EQ(service_.requests().size(), 1U);
}

TEST_F(TokenCommandsE2e, AnUnavailableServiceIsTriedThreeTimesAndNothingIsSaved) {
  service_.script("GET", "/api/v1/ping", {503, {}, ""});
  const auto r = login(k_token);
  // A 503 is tried three times in all, two "retrying" lines then the error, exits 3, and no file
  // is written.
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(
      r.err,
      "  Service Unavailable (service_unavailable, HTTP 503); retrying in 0ms\n"
      "  Service Unavailable (service_unavailable, HTTP 503); retrying in 0ms\n"
      "error: the token was not accepted: Service Unavailable (service_unavailable, HTTP 503)\n");
  EXPECT_EQ(service_.requests().size(), 3U);
  EXPECT_FALSE(fs::exists(credentials()));
}

TEST_F(TokenCommandsE2e, UnusableInputIsRefusedBeforeAnyRequest) {
  // Empty input, blank lines, two words and bytes that are not UTF-8; all exit 2, and the check
  // after the loop shows none reached the service.
  const std::pair<std::string, std::string> cases[] = {
      {"", "error: no token given\n"},
      {"\n  \r\n", "error: no token given\n"},
      {"zv_one zv_two\n", "error: the token contains whitespace\n"},
      {"\xFF\xFEz", "error: cannot read stdin: stream did not contain valid UTF-8\n"},
  };
  for (const auto& [input, err] : cases) {
    const auto r = login(input);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, err);
  }
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(TokenCommandsE2e, ASaveFailureComesAfterTheCheckAndNamesTheFile) {
  service_.script("GET", "/api/v1/ping", {200, {}, k_ping});
  // A directory in the file's place cannot be read, nor replaced by the rename.
  write_file(credentials() / "keep", "");
  const auto r = login(k_token);
  EXPECT_EQ(r.exit_code, 2);
  // The read warning comes first, then the write error after the ping succeeded (the one recorded
  // request).
  EXPECT_EQ(r.err, "warning: cannot read " + credentials().string() +
                       ": Is a directory; logging in replaces it\n"
                       "error: cannot write " +
                       credentials().string() + ": Is a directory\n");
  EXPECT_EQ(service_.requests().size(), 1U);
  // The temporary file went with the failure.
  std::vector<fs::path> left;
  // Only the blocking directory is left in the folder, so the temporary file of the failed save
  // was removed.
  for (const auto& entry : fs::directory_iterator(config_dir())) left.push_back(entry.path());
  EXPECT_EQ(left, std::vector<fs::path>{credentials()});
}

TEST_F(TokenCommandsE2e, LoginReplacesAFileThatCannotBeUsed) {
  service_.script("GET", "/api/v1/ping", {200, {}, k_ping});
  struct Case {
    std::string name;
    std::function<void()> plant;
    std::string problem;
  };
  // Three unusable kinds of file; for each the command warns and then saves over it with exit 0.
  const Case cases[] = {
      {"unparsable", [&] { write_file(credentials(), "token = [unterminated\n"); },
       "cannot parse " + credentials().string() + ": "},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(credentials().c_str(), 0600), 0); },
       "cannot read " + credentials().string() + ": not a regular file"},
      {"link to an endless device", [&] { fs::create_symlink("/dev/zero", credentials()); },
       "cannot read " + credentials().string() + ": not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case planted, since mkfifo and create_symlink fail on an existing
    // path.
    fs::create_directories(config_dir());
    fs::remove(credentials());
    c.plant();
    const auto r = login(k_token);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // For the unparsable case only the start up to ": " is compared, leaving the parser's own
    // wording unchecked.
    EXPECT_TRUE(r.err.starts_with("warning: " + c.problem)) << r.err;
    EXPECT_TRUE(
        r.err.ends_with("; logging in replaces it\n"
                        "Logged in as dev@example.com \u00B7 team Acme\n"
                        "Token saved to " +
                        credentials().string() + "\n"))
        << r.err;
    EXPECT_EQ(read_file(credentials()), toml(k_token, service_.url()));
  }
}

// Commands other than login stop with exit 2 on such a file; logout adds a hint to delete it,
// distros does not, and neither sends a request.
TEST_F(TokenCommandsE2e, AFileOfTheWrongKindStopsOtherCommandsAtOnce) {
  fs::create_directories(config_dir());
  ASSERT_EQ(::mkfifo(credentials().c_str(), 0600), 0);
  const std::string problem =
      "error: cannot read " + credentials().string() + ": not a regular file\n";
  auto r = run({"logout"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, problem + "hint: delete " + credentials().string() +
                       " or run `zoravel login` to replace it\n");
  fs::remove(credentials());
  fs::create_symlink("/dev/zero", credentials());
  r = run({"--api-url", service_.url(), "distros"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, problem);
  EXPECT_TRUE(service_.requests().empty());
}

// A token no request could carry in its header is a fault of the file, named
// before anything is sent; logout too leaves it for the user to delete.
TEST_F(TokenCommandsE2e, ASavedTokenWithAControlCharacterIsAFaultOfTheFile) {
  fs::create_directories(config_dir());
  // The escaped \r\n in the TOML string puts a CR and LF inside the token, which would add a line
  // to the Authorization header.
  write_file(credentials(),
             "token = \"zv_live_0123\\r\\nX-Other: 1\"\napi_url = \"" + service_.url() + "\"\n");
  const std::string problem =
      "error: cannot parse " + credentials().string() + ": `token` holds a control character\n";
  // No --api-url is given, so the URL can only come from the file; the run still stops before any
  // request.
  auto r = run({"distros"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, problem);
  r = run({"logout"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, problem + "hint: delete " + credentials().string() +
                       " or run `zoravel login` to replace it\n");
  // Logout leaves the faulty file in place for the user.
  EXPECT_TRUE(fs::exists(credentials()));
  EXPECT_TRUE(service_.requests().empty());
}

// A save cut short leaves its temporary file holding the token: logout
// deletes every one, also when nothing else was saved.
TEST_F(TokenCommandsE2e, LogoutDeletesTheTemporaryFilesOfSavesCutShort) {
  service_.script("DELETE", "/api/v1/token", {204, {}, ""});
  struct Case {
    std::string name;
    bool saved;
    std::string first_lines;
  };
  const Case cases[] = {
      {"with a saved token", true,
       "Revoked the token on the server\nRemoved " + credentials().string() + "\n"},
      {"without one", false, "Not logged in (no saved token)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(config_dir());
    if (c.saved) write_file(credentials(), toml(k_token, service_.url()));
    // Both temporary name patterns are planted beside a non-matching "notes.tmp", which must
    // survive.
    const auto temp = config_dir() / ".credentials.toml.Q1w2E3.tmp";
    const auto legacy = config_dir() / ".credentials.toml.tmp";
    write_file(temp, toml(k_token));
    write_file(legacy, toml(k_token));
    write_file(config_dir() / "notes.tmp", "kept");
    const auto r = run({"logout"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // ASSERT so the substr below starts inside the string.
    ASSERT_TRUE(r.err.starts_with(c.first_lines)) << r.err;
    // Listed in the folder's order.
    const std::string rest = r.err.substr(c.first_lines.size());
    const std::string one = "Removed " + temp.string() + "\n";
    const std::string other = "Removed " + legacy.string() + "\n";
    // Either order passes, since directory iteration order is not fixed.
    EXPECT_TRUE(rest == one + other || rest == other + one) << r.err;
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_FALSE(fs::exists(legacy));
    EXPECT_TRUE(fs::exists(config_dir() / "notes.tmp"));
  }
}

TEST_F(TokenCommandsE2e, LogoutWithoutASavedTokenSendsNothing) {
  const std::string not_logged_in = "Not logged in (no saved token)\n";
  const std::string env_note =
      "Note: ZORAVEL_TOKEN is set; logout does not revoke tokens from the environment\n";
  auto r = run({"logout"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, not_logged_in);

  r = run({"logout"}, std::nullopt, {{"ZORAVEL_TOKEN", k_env_token}});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, not_logged_in + env_note);

  // A blank saved token is no login either; its file goes without a word.
  write_file(credentials(), toml("  \t", service_.url()));
  r = run({"logout"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, not_logged_in);
  EXPECT_FALSE(fs::exists(credentials()));
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(TokenCommandsE2e, LogoutRevokesTheSavedTokenAtTheSavedUrlOnly) {
  StandIn elsewhere;
  service_.script("DELETE", "/api/v1/token", {204, {}, ""});
  // The saved token has spaces around it; the revoke request carries it trimmed, to the saved URL,
  // though both the flag and the variable point elsewhere.
  write_file(credentials(), toml(" " + k_token + " ", service_.url()));
  const auto r = run({"-v", "--api-url", elsewhere.url(), "logout"}, std::nullopt,
                     {{"ZORAVEL_API_URL", elsewhere.url()}, {"ZORAVEL_TOKEN", k_env_token}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(
      r.err.ends_with("Revoked the token on the server\n"
                      "Removed " +
                      credentials().string() + "\n" + k_env_still_set_note))
      << r.err;
  EXPECT_FALSE(fs::exists(credentials()));
  // The URL from the flag and the variable is never contacted.
  EXPECT_TRUE(elsewhere.requests().empty());
  expect_single_request(service_, "DELETE", "/api/v1/token", k_token);
}

TEST_F(TokenCommandsE2e, LogoutCountsUnauthorizedAsAlreadyRevoked) {
  // A 401 on revoke is taken as already revoked: exit 0 and the file is still removed.
  service_.script("DELETE", "/api/v1/token",
                  {401, {}, R"({"error":{"code":"token_revoked","message":"gone"}})"});
  write_file(credentials(), toml(k_token, service_.url()));
  const auto r = run({"logout"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err,
            "The token was already revoked or expired\nRemoved " + credentials().string() + "\n");
  EXPECT_EQ(service_.requests().size(), 1U);
}

TEST_F(TokenCommandsE2e, LogoutDeletesTheFileEvenWhenRevocationFails) {
  struct Case {
    std::string saved;
    std::map<std::string, std::string> env;
    std::string error_start;
    int exit_code;
  };
  StandIn down;
  down.script("DELETE", "/api/v1/token", {503, {}, ""});
  StandIn refusing;
  refusing.script("DELETE", "/api/v1/token",
                  {403, {}, R"({"error":{"code":"forbidden","message":"no"}})"});
  // 503 exits 3 after three tries, 403 exits 2 with the ability hint, a closed port gives a
  // network error and exit 3, and an empty saved URL fails to build the request, exit 3.
  const Case cases[] = {
      {toml(k_token, down.url()),
       {},
       "error: cannot revoke the token on the server: Service Unavailable (service_unavailable, "
       "HTTP 503)\n",
       3},
      {toml(k_token, refusing.url()),
       {},
       "error: cannot revoke the token on the server: no (forbidden, HTTP 403)\n"
       "hint: the token lacks the needed ability (runs:write to create runs)\n",
       2},
      {toml(k_token, "http://127.0.0.1:1"),
       {},
       "error: cannot revoke the token on the server: network error: ",
       3},
      // An empty saved URL passes the settings only because the variable chose the URL.
      {toml(k_token) + "api_url = \"\"\n",
       {{"ZORAVEL_API_URL", service_.url()}},
       "error: cannot revoke the token on the server: unexpected API response: cannot build "
       "request: ",
       3},
  };
  for (const auto& c : cases) {
    write_file(credentials(), c.saved);
    const auto r = run({"logout"}, std::nullopt, c.env);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    // Only the start of each error is located, since network and build messages vary.
    const auto at = r.err.find(c.error_start);
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_TRUE(r.err.ends_with(k_manual_revoke_hint + "Removed " + credentials().string() + "\n"))
        << r.err;
    EXPECT_FALSE(fs::exists(credentials()));
  }
  // The 503 was tried three times, the 403 once; service_ saw nothing even though the variable
  // named it, because the empty saved URL was used.
  EXPECT_EQ(down.requests().size(), 3U);
  EXPECT_EQ(refusing.requests().size(), 1U);
  EXPECT_TRUE(service_.requests().empty());
}

// The revoke succeeds but removal fails, which makes the exit code 2; the exact text shows no
// environment note follows the error.
TEST_F(TokenCommandsE2e, AFileThatCannotBeDeletedMakesTheCodeTwo) {
  service_.script("DELETE", "/api/v1/token", {200, {}, "{}"});
  write_file(credentials(), toml(k_token, service_.url()));
  // Root may delete anything else; only the immutable flag stops it.
  if (run_process("/usr/bin/chattr", {"+i", credentials().string()}).exit_code != 0) {
    GTEST_SKIP() << "the file system does not take the immutable flag";
  }
  const auto r = run({"logout"}, std::nullopt, {{"ZORAVEL_TOKEN", k_env_token}});
  // Cleared right after the run, before any assertion can end the test, so the temporary folder
  // can be deleted.
  run_process("/usr/bin/chattr", {"-i", credentials().string()});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err,
            "Revoked the token on the server\n"
            "error: cannot remove " +
                credentials().string() + ": Operation not permitted\n");
}

// --- On a terminal ---------------------------------------------------------

TEST_F(TokenCommandsE2e, OnATerminalTheTokenIsAskedForWithoutEcho) {
  service_.script("GET", "/api/v1/ping", {200, {}, k_ping});
  const std::map<std::string, std::string> env{{"ZORAVEL_CONFIG_DIR", config_dir().string()}};
  // The pseudo-terminal turns each newline into CR LF, hence "\r\n" in every expected screen line.
  const std::string page_line =
      "Create a token at " + std::string(k_service_url) + "/settings/api\r\n";
  const std::string prompt = "Zoravel API token: ";
  struct Case {
    std::string typed;
    int exit_code;
    std::string last_line;
  };
  // Case one edits the line: after the token's "XYZ", DEL leaves "XY", z gives "XYz", DEL gives
  // "XY", Z restores "XYZ", and the leading space is trimmed, so k_token is saved. Enter alone
  // gives no token; Ctrl-C exits 2.
  const Case cases[] = {
      {" " + k_token +
           "\x7Fz\x7F"
           "Z\r",
       0, "Token saved to " + credentials().string() + "\r\n"},
      {"\r", 2, "error: no token given\r\n"},
      {"zv_half\x03", 2, "error: Interrupted system call\r\n"},
  };
  for (const auto& c : cases) {
    const auto r = run_zoravel_on_terminal({"--api-url", service_.url(), "login", "--with-token"},
                                           {.env = env, .wait_for = prompt, .typed = c.typed});
    EXPECT_EQ(r.exit_code, c.exit_code) << r.screen;
    // The prompt line ends right after the prompt, so no typed character was echoed.
    EXPECT_TRUE(r.screen.starts_with(page_line + prompt + "\r\n"))
        << ::testing::PrintToString(r.screen);
    EXPECT_TRUE(r.screen.ends_with(c.last_line)) << ::testing::PrintToString(r.screen);
    // No "zv_" anywhere on the screen, covering echo and any printed token.
    EXPECT_EQ(r.screen.find("zv_"), std::string::npos) << ::testing::PrintToString(r.screen);
    // Echo is back on after each case, including the failing ones.
    EXPECT_TRUE(r.echo_on_after);
  }
  // Only the first case reaches the service and the file.
  EXPECT_EQ(read_file(credentials()), toml(k_token, service_.url()));
  expect_single_request(service_, "GET", "/api/v1/ping", k_token);
}

TEST_F(TokenCommandsE2e, OnATerminalASignalDuringThePromptLeavesItEchoing) {
  const std::map<std::string, std::string> env{{"ZORAVEL_CONFIG_DIR", config_dir().string()}};
  // Each signal ends the program with 128 plus its number, after echo is restored; nothing is
  // saved or sent.
  for (const int signal : {SIGTERM, SIGHUP, SIGQUIT, SIGINT}) {
    SCOPED_TRACE(signal);
    TerminalOptions options{.env = env, .wait_for = "Zoravel API token: ", .typed = "zv_ha"};
    options.signal = signal;
    const auto r =
        run_zoravel_on_terminal({"--api-url", service_.url(), "login", "--with-token"}, options);
    // The signal still ends the program, as it would have.
    EXPECT_EQ(r.exit_code, 128 + signal) << ::testing::PrintToString(r.screen);
    EXPECT_TRUE(r.echo_on_after);
    EXPECT_EQ(r.screen.find("zv_"), std::string::npos) << ::testing::PrintToString(r.screen);
  }
  EXPECT_FALSE(fs::exists(credentials()));
  EXPECT_TRUE(service_.requests().empty());
}

// Stopped at the prompt (Ctrl-Z, kill -TSTP, or a read or a change of the
// terminal from the background), the program leaves the terminal echoing
// for the shell; continued, it turns echo off and asks again.
TEST_F(TokenCommandsE2e, OnATerminalAStopDuringThePromptEchoesOnlyWhileStopped) {
  service_.script("GET", "/api/v1/ping", {200, {}, k_ping});
  const std::string prompt = "Zoravel API token: ";
  struct Case {
    int signal;        // 0: Ctrl-Z typed at the prompt
    bool controlling;  // false: a terminal on standard input only, with no foreground to check
  };
  for (const auto& [signal, controlling] :
       {Case{SIGTSTP, true}, Case{SIGTTIN, true}, Case{SIGTTOU, true}, Case{SIGTSTP, false},
        Case{0, true}}) {
    SCOPED_TRACE(::testing::Message()
                 << signal << (controlling ? "" : " without a controlling terminal"));
    // Starts each case with no config folder, so the later file check sees only this case's save.
    fs::remove_all(config_dir());
    TerminalSession session({"--api-url", service_.url(), "login", "--with-token"},
                            {{"ZORAVEL_CONFIG_DIR", config_dir().string()}}, controlling);
    ASSERT_GT(session.pid(), 0);
    ASSERT_TRUE(session.wait_for_screen(prompt)) << ::testing::PrintToString(session.screen());
    // Echo is off while the prompt waits.
    EXPECT_FALSE(session.echo_on());
    // Typed before the stop: dropped with the prompt that it answered.
    session.type("zv_before");

    // Signal 0 types Ctrl-Z so the terminal itself sends the stop; the other cases send the signal
    // directly.
    if (signal == 0)
      session.type("\x1A");
    else
      ::kill(session.pid(), signal);
    // While stopped the terminal is left echoing for the shell.
    ASSERT_TRUE(session.wait_until([&] { return session.stopped(); }));
    EXPECT_TRUE(session.echo_on());

    ::kill(session.pid(), SIGCONT);
    ASSERT_TRUE(session.wait_for_screen(prompt, 2)) << ::testing::PrintToString(session.screen());
    // Asked again on a line of its own.
    EXPECT_NE(session.screen().find(prompt + "\r\n" + prompt), std::string::npos)
        << ::testing::PrintToString(session.screen());
    // Continued, echo is off again for the repeated prompt.
    EXPECT_FALSE(session.echo_on());
    session.type(k_token + "\r");
    // The token typed before the stop was dropped: the saved token is only what follows the new
    // prompt.
    EXPECT_EQ(session.wait_exit(), 0) << ::testing::PrintToString(session.screen());
    EXPECT_EQ(session.screen().find("zv_"), std::string::npos)
        << ::testing::PrintToString(session.screen());
    // Echo is restored after a normal exit too.
    EXPECT_TRUE(session.echo_on());
    EXPECT_EQ(read_file(credentials()), toml(k_token, service_.url()));
  }
}

TEST_F(TokenCommandsE2e, WithoutAControllingTerminalThePromptUsesStandardInput) {
  service_.script("GET", "/api/v1/ping", {200, {}, k_ping});
  TerminalOptions options{.env = {{"ZORAVEL_CONFIG_DIR", config_dir().string()}},
                          .wait_for = "Zoravel API token: ",
                          .typed = k_token + "\r"};
  // The terminal is on standard input only; the prompt still reads the token there and saves it.
  options.controlling = false;
  const auto r =
      run_zoravel_on_terminal({"--api-url", service_.url(), "login", "--with-token"}, options);
  EXPECT_EQ(r.exit_code, 0) << ::testing::PrintToString(r.screen);
  EXPECT_TRUE(r.screen.ends_with("Token saved to " + credentials().string() + "\r\n"))
      << ::testing::PrintToString(r.screen);
  EXPECT_EQ(r.screen.find("zv_"), std::string::npos) << ::testing::PrintToString(r.screen);
  EXPECT_TRUE(r.echo_on_after);
  EXPECT_EQ(read_file(credentials()), toml(k_token, service_.url()));
}

}  // namespace
}  // namespace zoravel::testing
