#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "support/process.h"
#include "support/proxy.h"
#include "support/stand_in.h"
#include "support/test_ca.h"
#include "util/build_info.h"

namespace zoravel::testing {
namespace {

// The masked debug line keeps only the first six and last three characters of this token
// ("zv_tes…xyz"), so the tests can check both the mask and that the whole token never appears.
const std::string k_token = "zv_test_0123456789abcdefxyz";

// Totals give only systems, passed and failed, so the summary prints 0 for the other counters. A
// duration of 12.5 is shown as 13s and 3 as 3s. The extra field is ignored in the table output.
const std::string k_run = R"({"id":"r1","status":"failed","finished":true,"zeta":1,
  "totals":{"systems":2,"passed":1,"failed":1},
  "targets":[{"distro":"ubuntu-24.04","status":"passed","duration_seconds":12.5},
             {"distro":"debian-12","status":"failed","duration_seconds":3,"error":"exit 1"}]})";

// The second entry has only a key, availability and "libc". The table shows "-" for its missing
// fields and puts "musl" in the GLIBC column. The presets are printed joined with ", ".
const std::string k_distros = R"({"data":[
  {"key":"ubuntu-24.04","label":"Ubuntu 24.04","family":"debian","status":"current","available":true,"glibc":"2.39","eol":"2029"},
  {"key":"alpine-3.20","available":false,"libc":"musl"}],
  "presets":["current","all"],"limits":{"max_upload_bytes":1000}})";

// Restarts the search one character past each hit, so overlapping matches count too: "aa" is found
// twice in "aaa". The tests use it to count retry notices, which end in fixed text.
std::size_t count_lines(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t pos = text.find(needle); pos != std::string::npos;
       pos = text.find(needle, pos + 1))
    ++n;
  return n;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class ServiceE2e : public ::testing::Test {
 protected:
  ProcessResult run(const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& extra = {}) {
    ProcessOptions options;
    // A retry base of "0" makes backoff notices read "retrying in 0ms" and keeps the retry tests
    // fast.
    options.env = {{"ZORAVEL_CONFIG_DIR", config_.path().string()},
                   {"ZORAVEL_TOKEN", k_token},
                   {"ZORAVEL_API_URL", service_.url()},
                   {"ZORAVEL_RETRY_BASE", "0"}};
    // These entries are applied after the defaults, so a test can replace one. For example,
    // ClosedPortIsANetworkErrorAfterRetries points ZORAVEL_API_URL at a dead port.
    for (auto& [k, v] : extra) options.env[k] = v;
    return run_zoravel(args, options);
  }

  TempDir config_;
  StandIn service_;
};

TEST_F(ServiceE2e, StatusPrintsTheSummaryAndSendsTheHeaders) {
  service_.script("GET", "/api/v1/runs/r1", {200, {}, k_run});
  const auto r = run({"status", "r1"});
  EXPECT_EQ(r.exit_code, 0) << r.err;  // a failed run still ends with 0
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "Run:      r1\n"
            "Status:   failed - 1 passed, 1 failed, 0 error, 0 blocked, 0 queued, 0 running of 2\n"
            "\n"
            "DISTRO                     STATUS      TIME  DETAILS\n"
            "ubuntu-24.04               passed       13s  \n"
            "debian-12                  failed        3s  exit 1\n");
  // Exactly one request is expected: the client makes no extra call and does not retry a 200.
  const auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + k_token);
  EXPECT_EQ(requests[0].header("Accept"), "application/json");
  EXPECT_EQ(requests[0].header("User-Agent"), "zoravel-cli/0.1.1");
}

// The body repeats "id". The printed document keeps the last value ("r1") and sorts the keys. It
// indents by two spaces and keeps 2.5 as written.
TEST_F(ServiceE2e, StatusJsonPrintsTheServiceDocumentSorted) {
  service_.script("GET", "/api/v1/runs/r1",
                  {200, {}, R"({"status":"queued","id":"r0","extra":[1,2.5],"id":"r1"})"});
  const auto r = run({"status", "r1", "--json"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(
      r.out,
      "{\n  \"extra\": [\n    1,\n    2.5\n  ],\n  \"id\": \"r1\",\n  \"status\": \"queued\"\n}\n");
}

TEST_F(ServiceE2e, RunIdsOutsideTheSafeAlphabetAreRefusedWithoutARequest) {
  // Each case pairs a rejected id with how the error shows it: quoted, with an inner quote
  // escaped. The rejected ids are 65 characters long, empty, or contain a space, a dot, a slash, a
  // non-ASCII byte or a quote.
  const std::pair<std::string, std::string> cases[] = {
      {std::string(65, 'a'), "\"" + std::string(65, 'a') + "\""},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"a.b", "\"a.b\""},
      {"../x", "\"../x\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"a\"b", "\"a\\\"b\""},
  };
  for (const auto& [id, shown] : cases) {
    const auto r = run({"status", id});
    EXPECT_EQ(r.exit_code, 2) << id;
    EXPECT_EQ(r.err, "error: invalid run id " + shown + "\n");
  }
  // None of the rejected ids produced a request, so validation runs before any network use.
  EXPECT_TRUE(service_.requests().empty());
  // 64 characters is accepted while 65 is refused, which pins the length limit at its boundary.
  const std::string longest(64, 'Z');
  service_.script("GET", "/api/v1/runs/" + longest, {200, {}, R"({"id":"x"})"});
  EXPECT_EQ(run({"status", longest}).exit_code, 0);
}

TEST_F(ServiceE2e, DistrosTableAndJson) {
  service_.script("GET", "/api/v1/distros", {200, {}, k_distros});
  auto r = run({"distros"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The columns have fixed widths. Missing label, family and status show "-", availability shows
  // yes or no, and a blank line separates the rows from the presets.
  EXPECT_EQ(r.out,
            "KEY                      LABEL                              FAMILY  STATUS       "
            "AVAILABLE GLIBC    EOL\n"
            "ubuntu-24.04             Ubuntu 24.04                       debian  current      yes  "
            "     2.39     2029\n"
            "alpine-3.20              -                                  -       -            no   "
            "     musl     -\n"
            "\n"
            "Presets: current, all\n");
  r = run({"distros", "--json"});
  EXPECT_EQ(r.exit_code, 0);
  // "available" sorts first in the entry, which confirms the JSON output sorts keys inside nested
  // objects too.
  EXPECT_TRUE(r.out.starts_with("{\n  \"data\": [\n    {\n      \"available\": true,")) << r.out;
  EXPECT_TRUE(r.out.ends_with("  \"presets\": [\n    \"current\",\n    \"all\"\n  ]\n}\n"))
      << r.out;
}

// A service text that a CI runner would read as a workflow command is quoted
// in its cell, wherever the blank cells before it leave it, and the columns
// stay where they were; the JSON documents stay exact.
TEST_F(ServiceE2e, ServiceTextStartsNoWorkflowCommand) {
  // The second entry has an empty key, so its label would be the first text on the row if it were
  // not quoted. The quoted key is 22 characters wide and is still padded to the same column width.
  service_.script("GET", "/api/v1/distros", {200, {}, R"({"data":[
    {"key":"::stop-commands::abc","label":"Stop","family":"debian","status":"current",
     "available":true,"glibc":"2.36","eol":"::x"},
    {"key":"","label":"::error::x","available":false}]})"});
  auto r = run({"distros"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "KEY                      LABEL                              FAMILY  STATUS       "
            "AVAILABLE GLIBC    EOL\n"
            "\"::stop-commands::abc\"   Stop                               debian  current      "
            "yes       2.36     \"::x\"\n"
            "                         \"::error::x\"                       -       -            "
            "no        -        -\n");

  service_.script("GET", "/api/v1/runs/r1", {200, {}, R"({"id":"r1","name":"x\n::error::forged",
    "status":"queued","targets":[{"distro":"::error::y","status":"failed","error":"::warning::z"},
    {"distro":"","status":"::notice::s"}]})"});
  r = run({"status", "r1"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Run:      r1\n"
            "Name:     x\\u{a}::error::forged\n"
            "Status:   queued - 0 passed, 0 failed, 0 error, 0 blocked, 0 queued, 0 running of 0\n"
            "\n"
            "DISTRO                     STATUS      TIME  DETAILS\n"
            "\"::error::y\"               failed         -  \"::warning::z\"\n"
            "                           \"::notice::s\"      -  \n");
  // The JSON output keeps the service's text as JSON escapes ("\n"), unquoted and unaltered.
  r = run({"status", "r1", "--json"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("{\n  \"id\": \"r1\",\n  \"name\": \"x\\n::error::forged\",\n"))
      << r.out;
  EXPECT_TRUE(contains(r.out, "\n      \"distro\": \"::error::y\",\n")) << r.out;
}

// A 401 is final: exit 2, nothing on stdout, a single request, and a hint that ends with the
// service address taken from k_service_url.
TEST_F(ServiceE2e, UnauthorizedPrintsTheHint) {
  service_.script("GET", "/api/v1/distros", {401, {}, ""});
  const auto r = run({"distros"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "error: cannot list distros: Unauthorized (unauthenticated, HTTP 401)\n"
            "hint: check ZORAVEL_TOKEN or run `zoravel login`; create tokens at " +
                std::string(k_service_url) + "/settings/api\n");
  EXPECT_EQ(service_.requests().size(), 1U);
}

// Two 503 answers give two indented notices on stderr, and the third answer succeeds. The total is
// three requests, and stdout shows the normal summary.
TEST_F(ServiceE2e, TransientFailuresAreRetriedWithNotices) {
  service_.script("GET", "/api/v1/runs/r1", {503, {}, ""});
  service_.script("GET", "/api/v1/runs/r1", {503, {}, ""});
  service_.script("GET", "/api/v1/runs/r1", {200, {}, k_run});
  const auto r = run({"status", "r1"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err,
            "  Service Unavailable (service_unavailable, HTTP 503); retrying in 0ms\n"
            "  Service Unavailable (service_unavailable, HTTP 503); retrying in 0ms\n");
  EXPECT_EQ(service_.requests().size(), 3U);
}

// The single scripted 503 is served again on every attempt. That gives four attempts, three retry
// notices between them, and then exit 3. The message in the body's error object replaces the HTTP
// status text.
TEST_F(ServiceE2e, RetriesStopAfterFourAttempts) {
  service_.script("GET", "/api/v1/runs/r1",
                  {503, {}, R"({"error":{"message":"down for maintenance"}})"});
  const auto r = run({"status", "r1"});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(count_lines(r.err, "; retrying in 0ms\n"), 3U) << r.err;
  EXPECT_TRUE(r.err.ends_with(
      "error: cannot get run r1: down for maintenance (service_unavailable, HTTP 503)\n"))
      << r.err;
  EXPECT_EQ(service_.requests().size(), 4U);
}

// A Retry-After of 0 gives a 0ms wait. A 429 without that header is announced as a 5s wait, even
// with the retry base set to 0.
TEST_F(ServiceE2e, RateLimitWaitsAsTheServiceAsks) {
  service_.script("GET", "/api/v1/distros", {429, {{"Retry-After", "0"}}, ""});
  service_.script("GET", "/api/v1/distros", {429, {}, ""});
  service_.script("GET", "/api/v1/distros", {200, {}, k_distros});
  const auto r = run({"distros"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "  rate limited; retrying in 0ms\n  rate limited; retrying in 5s\n");
}

TEST_F(ServiceE2e, ClosedPortIsANetworkErrorAfterRetries) {
  const int closed_port = [] {
    StandIn gone;
    return gone.port();
  }();
  const auto r =
      run({"distros"}, {{"ZORAVEL_API_URL", "http://127.0.0.1:" + std::to_string(closed_port)}});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(count_lines(r.err, "  network error: "), 3U) << r.err;
  EXPECT_TRUE(r.err.find("error: cannot list distros: network error: ") != std::string::npos)
      << r.err;
}

// A 2xx whose body breaks is a transport failure: retried like one, and
// reported as a network error once the attempts are spent.
TEST_F(ServiceE2e, BodyCutMidTransferIsRetriedAsANetworkError) {
  // The 200 answer is cut partway through the body, and the same cut answer is reused on all four
  // attempts. The client reports it with curl's "Transferred a partial file" text, as a network
  // error.
  ScriptedResponse cut{200, {}, k_run};
  cut.drop_mid_body = true;
  service_.script("GET", "/api/v1/runs/r1", cut);
  auto r = run({"status", "r1"});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(count_lines(r.err, "  network error: Transferred a partial file"), 3U) << r.err;
  EXPECT_NE(r.err.find("error: cannot get run r1: network error: Transferred a partial file"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(service_.requests().size(), 4U);

  StandIn service;
  service.script("GET", "/api/v1/runs/r1", cut);
  service.script("GET", "/api/v1/runs/r1", {200, {}, k_run});
  r = run({"status", "r1"}, {{"ZORAVEL_API_URL", service.url()}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("Run:      r1\n")) << r.out;
  EXPECT_EQ(service.requests().size(), 2U);
}

TEST_F(ServiceE2e, MalformedAnswerIsADecodeErrorWithoutRetry) {
  // A truncated JSON body fails to decode with its line and column, is not retried and prints
  // nothing to stdout, even with --json.
  service_.script("GET", "/api/v1/distros", {200, {}, R"({"data": [})"});
  auto r = run({"distros", "--json"});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("error: cannot list distros: unexpected API response: ")) << r.err;
  EXPECT_TRUE(r.err.find(" at line 1 column ") != std::string::npos) << r.err;
  EXPECT_EQ(service_.requests().size(), 1U);

  // Well-formed JSON of the wrong shape is also a decode error: an integer where a string id is
  // expected gives exit 3.
  service_.script("GET", "/api/v1/runs/r1", {200, {}, R"({"id":7})"});
  r = run({"status", "r1", "--json"});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.err,
            "error: cannot get run r1: unexpected API response: invalid type: integer `7`, "
            "expected a string\n");
}

TEST_F(ServiceE2e, DebugLinesMaskTheToken) {
  service_.script("GET", "/api/v1/distros", {200, {}, k_distros});
  // Debug output is turned on in two ways: the -v flag and ZORAVEL_DEBUG=yes. Both must produce
  // the same masked header line and a per-request timing line.
  for (const auto& [args, env] :
       {std::pair<std::vector<std::string>, std::map<std::string, std::string>>{{"-v", "distros"},
                                                                                {}},
        {{"distros"}, {{"ZORAVEL_DEBUG", "yes"}}}}) {
    const auto r = run(args, env);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.err.starts_with("debug: API " + service_.url() +
                                  "/api/v1 with Authorization: Bearer zv_tes\u2026xyz\n"))
        << r.err;
    EXPECT_NE(r.err.find("debug: GET " + service_.url() + "/api/v1/distros -> 200 in "),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find(k_token), std::string::npos);
    EXPECT_EQ(r.out.find(k_token), std::string::npos);
  }
  // With neither switch set, stderr stays empty, so debug lines appear only on request.
  EXPECT_EQ(run({"distros"}).err, "");
}

TEST(ServiceTlsE2e, TrustsTheTestAuthorityOnlyWhenToldTo) {
  TempDir dir;
  const auto certificates = make_test_certificates(dir.path());
  ASSERT_TRUE(certificates) << certificates.error();
  StandIn service(*certificates);
  service.script("GET", "/api/v1/distros", {200, {}, k_distros});
  ProcessOptions options;
  options.env = {{"ZORAVEL_CONFIG_DIR", dir.path().string()},
                 {"ZORAVEL_TOKEN", k_token},
                 {"ZORAVEL_API_URL", service.url()},
                 {"ZORAVEL_RETRY_BASE", "0"},
                 {"SSL_CERT_FILE", certificates->ca_file.string()}};
  auto r = run_zoravel({"distros"}, options);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("KEY "));

  options.env.erase("SSL_CERT_FILE");
  r = run_zoravel({"distros"}, options);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_NE(r.err.find("error: cannot list distros: network error: "), std::string::npos) << r.err;
}

// A machine without the ca-certificates package, made in a mount namespace
// of the child's own, where an empty folder hides the system's store.
TEST(ServiceTlsE2e, WithoutASystemTrustStoreTheHintSaysWhatToInstall) {
  // Mounting over the system's certificate folders needs a private mount namespace, which needs
  // root and unshare.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  if (::access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "/usr/bin/unshare is missing";
  TempDir dir;
  const auto certificates = make_test_certificates(dir.path());
  ASSERT_TRUE(certificates) << certificates.error();
  StandIn service(*certificates);
  service.script("GET", "/api/v1/distros", {200, {}, k_distros});
  ProcessOptions options;
  options.env = {{"ZORAVEL_CONFIG_DIR", dir.path().string()},
                 {"ZORAVEL_TOKEN", k_token},
                 {"ZORAVEL_API_URL", service.url()},
                 {"ZORAVEL_RETRY_BASE", "0"}};
  // The mounts use private propagation, so they stay inside the child's namespace. The shell
  // mounts an empty tmpfs over each store folder that exists, then execs the client, with $0 as
  // ZORAVEL_BINARY and "distros" as its argument. Exit 99 means a mount failed, a code the
  // assertions keep apart from the client's own.
  const auto r =
      run_process("/usr/bin/unshare",
                  {"--mount", "--propagation", "private", "/bin/sh", "-c",
                   "for d in /etc/ssl/certs /usr/lib/ssl/certs; do "
                   "if [ -d \"$d\" ]; then /bin/mount -t tmpfs none \"$d\" || exit 99; fi; done; "
                   "exec \"$0\" \"$@\"",
                   ZORAVEL_BINARY, "distros"},
                  options);
  ASSERT_NE(r.exit_code, 99) << "cannot hide the system's store: " << r.err;
  // An unusable trust store is a setup problem, not a network one: exit 2, the named reason, and a
  // hint about what to install or set.
  EXPECT_EQ(r.exit_code, 2) << r.err;
  const std::string error =
      "error: cannot list distros: the system's trust store cannot be used: Problem with the SSL "
      "CA cert (path? access rights?)";
  EXPECT_TRUE(r.err.starts_with(error)) << r.err;
  EXPECT_TRUE(
      r.err.ends_with("\nhint: install the ca-certificates package, or set SSL_CERT_FILE "
                      "to a file of trusted certificates\n"))
      << r.err;
  EXPECT_EQ(r.err.find("network error"), std::string::npos) << r.err;
}

// From an https API URL a redirect to http is refused: a network error that
// names it, retried like one, and the token never goes out in clear.
TEST(ServiceTlsE2e, RedirectFromHttpsToHttpIsRefused) {
  TempDir dir;
  const auto certificates = make_test_certificates(dir.path());
  ASSERT_TRUE(certificates) << certificates.error();
  StandIn secure(*certificates);
  StandIn plain;
  plain.script("GET", "/api/v1/distros", {200, {}, k_distros});
  const std::string target = plain.url() + "/api/v1/distros";
  secure.redirect("GET", "/api/v1/distros", 302, target);
  ProcessOptions options;
  options.env = {{"ZORAVEL_CONFIG_DIR", dir.path().string()},
                 {"ZORAVEL_TOKEN", k_token},
                 {"ZORAVEL_API_URL", secure.url()},
                 {"ZORAVEL_RETRY_BASE", "0"},
                 {"SSL_CERT_FILE", certificates->ca_file.string()}};
  const auto r = run_zoravel({"distros"}, options);
  EXPECT_EQ(r.exit_code, 3) << r.err;
  const std::string text = "network error: refused the redirect to " + target +
                           ": a request over https follows https redirects only";
  EXPECT_EQ(count_lines(r.err, "  " + text + "; retrying in 0ms\n"), 3U) << r.err;
  EXPECT_TRUE(r.err.ends_with("error: cannot list distros: " + text + "\n")) << r.err;
  EXPECT_EQ(secure.requests().size(), 4U);
  EXPECT_TRUE(plain.requests().empty());
}

TEST(ServiceProxyE2e, GoesThroughTheProxyForHttpAndHttps) {
  std::string why;
  auto proxy = Proxy::start(why);
  if (!proxy) GTEST_SKIP() << why;
  TempDir dir;
  const auto certificates = make_test_certificates(dir.path());
  ASSERT_TRUE(certificates) << certificates.error();
  StandIn plain;
  StandIn secure(*certificates);
  plain.script("GET", "/api/v1/distros", {200, {}, k_distros});
  secure.script("GET", "/api/v1/distros", {200, {}, k_distros});
  const auto run_through = [&](const StandIn& service) {
    ProcessOptions options;
    options.env = {{"ZORAVEL_CONFIG_DIR", dir.path().string()},
                   {"ZORAVEL_TOKEN", k_token},
                   {"ZORAVEL_API_URL", service.url()},
                   {"HTTP_PROXY", proxy->url()},
                   {"HTTPS_PROXY", proxy->url()},
                   {"SSL_CERT_FILE", certificates->ca_file.string()}};
    return run_zoravel({"distros"}, options);
  };
  auto r = run_through(plain);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  r = run_through(secure);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const auto log = proxy->log();
  EXPECT_NE(log.find(std::to_string(plain.port())), std::string::npos) << log;
  EXPECT_NE(log.find("CONNECT"), std::string::npos) << log;
  EXPECT_NE(log.find(std::to_string(secure.port())), std::string::npos) << log;
}

// What no retry can mend ends the command at the first attempt: a
// certificate that fails verification (exit 3, curl's reason), a trust store
// that cannot be used (exit 2, named) and a proxy that wants credentials
// (exit 2, the same text however it answered).
TEST(ServiceFinalFailureE2e, EndsAtTheFirstAttempt) {
  // The expired certificates go in a subfolder of their own, created first, so they do not
  // overwrite the valid set in the test folder. The proxy is started with credentials, so a client
  // that sends none gets a 407.
  TempDir dir;
  const auto certificates = make_test_certificates(dir.path());
  ASSERT_TRUE(certificates) << certificates.error();
  std::filesystem::create_directories(dir.path() / "expired");
  const auto expired = make_test_certificates(dir.path() / "expired", {.expired = true});
  ASSERT_TRUE(expired) << expired.error();
  StandIn plain;
  StandIn secure(*certificates);
  StandIn secure_expired(*expired);
  for (StandIn* s : {&plain, &secure, &secure_expired})
    s->script("GET", "/api/v1/distros", {200, {}, k_distros});
  std::string why;
  auto proxy = Proxy::start(why, "someone secret");
  const std::string missing = (dir.path() / "missing.pem").string();
  // No writer ever opens it: reading it the usual way would wait for ever.
  const std::string fifo = (dir.path() / "fifo.pem").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string refused = "Proxy Authentication Required (http_error, HTTP 407)";

  struct Case {
    const char* name;
    const StandIn* service;
    std::map<std::string, std::string> env;
    int exit_code;
    std::string error_line;  // "error: cannot list distros: " and this, or its start
    // A proxy case is skipped, and its reason printed, when the proxy could not start. The other
    // cases still run.
    bool needs_proxy = false;
  };
  const Case cases[] = {
      {"expired certificate",
       &secure_expired,
       {{"SSL_CERT_FILE", expired->ca_file.string()}},
       3,
       "network error: SSL peer certificate or SSH remote key was not OK"},
      {"missing CA file",
       &secure,
       {{"SSL_CERT_FILE", missing}},
       2,
       "network error: SSL_CERT_FILE " + missing + " cannot be used: No such file or directory"},
      {"CA file that is a FIFO",
       &secure,
       {{"SSL_CERT_FILE", fifo}},
       2,
       "network error: SSL_CERT_FILE " + fifo + " cannot be used: not a regular file"},
      {"missing CA folder",
       &secure,
       {{"SSL_CERT_DIR", missing}},
       2,
       "network error: SSL_CERT_DIR " + missing + " cannot be used: No such file or directory"},
      {"proxy refuses the tunnel",
       &secure,
       {{"HTTPS_PROXY", proxy ? proxy->url() : ""},
        {"SSL_CERT_FILE", certificates->ca_file.string()}},
       2,
       refused,
       true},
      {"proxy refuses the request",
       &plain,
       {{"HTTP_PROXY", proxy ? proxy->url() : ""}},
       2,
       refused,
       true},
  };
  // SCOPED_TRACE labels any failed expectation with the case's name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_proxy && !proxy) {
      std::cout << "skipped " << c.name << ": " << why << "\n";
      continue;
    }
    ProcessOptions options;
    options.env = {{"ZORAVEL_CONFIG_DIR", dir.path().string()},
                   {"ZORAVEL_TOKEN", k_token},
                   {"ZORAVEL_API_URL", c.service->url()},
                   {"ZORAVEL_RETRY_BASE", "0"}};
    // The case's variables are added on top of the common environment, overriding any entry with
    // the same name.
    for (const auto& [k, v] : c.env) options.env[k] = v;
    const auto r = run_zoravel({"distros"}, options);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    // No retry notice may appear, and exactly one newline must be present. Together these mean a
    // single error line and no hint.
    EXPECT_EQ(r.err.find("retrying"), std::string::npos) << r.err;
    EXPECT_TRUE(r.err.starts_with("error: cannot list distros: " + c.error_line)) << r.err;
    EXPECT_EQ(count_lines(r.err, "\n"), 1U) << r.err;
  }
  EXPECT_TRUE(secure.requests().empty());
}

// An answer past its cap ends at the cap: no retry, one clear line.
TEST_F(ServiceE2e, AnswerPastItsCapIsRefusedWithoutRetry) {
  // 64 KiB of spaces sent 272 times makes 17 MiB, one MiB over the cap. Exceeding the cap ends the
  // command after a single request, with no retry.
  ScriptedResponse huge{200, {}, std::string(64 << 10, ' ')};
  huge.body_repeats = 17 * 16;  // 17 MiB of JSON white space
  service_.script("GET", "/api/v1/distros", huge);
  const auto r = run({"distros"});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.err,
            "error: cannot list distros: unexpected API response: the answer is larger than "
            "16 MiB\n");
  EXPECT_EQ(service_.requests().size(), 1U);
}

// The redirect curl gives up at is no answer: a network error, retried.
TEST_F(ServiceE2e, RedirectLoopIsANetworkErrorAfterRetries) {
  service_.redirect("GET", "/api/v1/distros", 302, service_.url() + "/api/v1/distros");
  const auto r = run({"distros"});
  EXPECT_EQ(r.exit_code, 3) << r.err;
  const std::string text =
      "network error: Number of redirects hit maximum amount: Maximum (10) redirects followed";
  EXPECT_EQ(count_lines(r.err, "  " + text + "; retrying in "), 3U) << r.err;
  EXPECT_TRUE(r.err.ends_with("error: cannot list distros: " + text + "\n")) << r.err;
  EXPECT_EQ(service_.requests().size(), 4U * 11U);
}

// The debug line's time runs to the headers, not through a slow body.
TEST_F(ServiceE2e, DebugLineTimesTheHeaders) {
  // The headers arrive at once and the body then stalls for 3 seconds. stoll reads the
  // milliseconds up to the first non-digit. If the whole run took at least 1.5 s longer than the
  // time shown, the shown time cannot include the stall, and half the stall is left as a margin
  // for slow machines.
  ScriptedResponse slow_body{200, {}, k_run};
  slow_body.stall_mid_body = std::chrono::seconds(3);
  service_.script("GET", "/api/v1/runs/r1", slow_body);
  const auto started = std::chrono::steady_clock::now();
  const auto r = run({"-v", "status", "r1"});
  const auto total = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::string line = "debug: GET " + service_.url() + "/api/v1/runs/r1 -> 200 in ";
  const auto at = r.err.find(line);
  ASSERT_NE(at, std::string::npos) << r.err;
  const auto shown = std::chrono::milliseconds(std::stoll(r.err.substr(at + line.size())));
  EXPECT_GE(total - shown, std::chrono::milliseconds(1500)) << r.err;
}

}  // namespace
}  // namespace zoravel::testing
