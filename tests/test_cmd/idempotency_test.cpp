/*
 * Tests how the idempotency key for a run request is made. With an identified CI run,
 * idempotency_key hashes a versioned, pipe-separated text built from the run identity, the
 * attempt, the file hash, the distributions, the name and the command. The tests recompute that
 * hash independently with OpenSSL and compare. Without an identified run the key is a fresh random
 * UUID. hex_digest and sha256_digest, the hashing helpers, are checked on fixed digests.
 */
#include "test_cmd/idempotency.h"

#include <cstdio>
#include <functional>
#include <set>

#include <gtest/gtest.h>
#include <openssl/sha.h>

namespace zoravel {
namespace {

// Used as the file hash in every key; its length matches a hex SHA-256.
const std::string k_sha(64, 'c');

// The expected key, hashed apart from the code under test.
std::string sha256_hex_of(const std::string& text) {
  // Hashes the text with OpenSSL's one-shot SHA256 and writes each digest byte as two lower-case
  // hex digits, the form hex_digest is expected to give.
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  std::string out;
  // Room for two digits and the terminator snprintf writes.
  char buf[3];
  for (const auto byte : digest) {
    std::snprintf(buf, sizeof buf, "%02x", byte);
    out += buf;
  }
  return out;
}

// A GitHub context with every field set. Its run id 77 and the given attempt enter the key, and
// its URL is ignored while a run id is present.
CiInfo github(std::optional<std::string> attempt = "2") {
  return CiInfo{
      "github", "acme/demo",       "refs/heads/main", "abc123", "https://gh.example/runs/77",
      "77",     std::move(attempt)};
}

// A context whose only identity is its run URL, so the URL fills the run slot of the key text.
CiInfo with_url_only(std::string url) {
  return CiInfo{"gitlab",       std::nullopt, std::nullopt, std::nullopt,
                std::move(url), std::nullopt, std::nullopt};
}

// 8-4-4-4-12 lower-case hex digits, version nibble 4, variant 10xx.
bool is_uuid_v4(const std::string& key) {
  // Requires length 36, dashes exactly at 8, 13, 18 and 23, lower-case hex everywhere else, the
  // version digit 4 at index 14, and 8, 9, a or b at index 19.
  if (key.size() != 36) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = key[i];
    if (dash != (c == '-')) return false;
    if (!dash && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return key[14] == '4' && std::string_view("89ab").find(key[19]) != std::string_view::npos;
}

// Byte 0 gives 00, byte 255 gives ff and byte 10 gives 0a, so small bytes are zero-padded. The
// last check ties hex_digest to sha256_digest on a known input.
TEST(HexDigestTest, WritesTwoLowerCaseDigitsPerByte) {
  Sha256Digest zeros{};
  Sha256Digest ones;
  ones.fill(255);
  Sha256Digest ten{};
  ten[0] = 10;
  EXPECT_EQ(hex_digest(zeros), std::string(64, '0'));
  EXPECT_EQ(hex_digest(ones), std::string(64, 'f'));
  EXPECT_EQ(hex_digest(ten), "0a" + std::string(62, '0'));
  EXPECT_EQ(hex_digest(sha256_digest("abc").value()),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Each case spells out the exact text that is hashed, fields joined by | in this order: v1, the
// run slot (provider:run id, or the URL alone), attempt, file hash, distributions, name, command.
// Distributions are sorted by bytes, repeats removed, and joined by commas. Absent fields leave
// empty slots, and |, backslash and a comma inside a distribution are escaped with a backslash.
TEST(IdempotencyKeyTest, CiKeyIsTheHashOfTheKeyText) {
  struct Case {
    const char* what;
    CiInfo ci;
    std::vector<std::string> distros;
    std::optional<std::string> name;
    std::optional<std::string> command;
    std::string text;
  } cases[] = {
      {"run id wins over the URL",
       github(),
       {"ubuntu-24.04", "debian-12", "ubuntu-24.04"},
       "nightly",
       "demo -v",
       "v1|github:77|2|" + k_sha + "|debian-12,ubuntu-24.04|nightly|demo -v"},
      {"URL alone, no attempt, name or command",
       with_url_only("https://gl.example/jobs/5"),
       {"current"},
       std::nullopt,
       std::nullopt,
       "v1|https://gl.example/jobs/5||" + k_sha + "|current||"},
      {"no distributions", github(), {}, std::nullopt, "x", "v1|github:77|2|" + k_sha + "|||x"},
      // Byte order: capitals before small letters, a prefix first, multi-byte text last.
      {"sorted by bytes",
       github(),
       {"b", "\xc3\xa9", "B", "ab", "a", "b"},
       std::nullopt,
       std::nullopt,
       "v1|github:77|2|" + k_sha + "|B,a,ab,b,\xc3\xa9||"},
      {"separator and backslash escaped, a comma outside the list kept",
       github("1|2"),
       {"current"},
       "a|b, c",
       "c\\d",
       "v1|github:77|1\\|2|" + k_sha + "|current|a\\|b, c|c\\\\d"},
      {"a comma inside a distribution entry escaped",
       github(),
       {"a,b", "a\\"},
       std::nullopt,
       std::nullopt,
       "v1|github:77|2|" + k_sha + "|a\\,b,a\\\\||"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(idempotency_key(c.ci, k_sha, c.distros, c.name, c.command), sha256_hex_of(c.text))
        << c.what;
  }
}

// Changes one input at a time from a base and checks whether the key moves. It moves for the run
// identity, attempt, file hash, distribution set, name and command. It stays for distribution
// order and repeats, for repo, ref and commit, and for a URL beside a run id.
TEST(IdempotencyKeyTest, KeyFollowsOnlyItsInputs) {
  struct Inputs {
    CiInfo ci = github();
    std::string sha = k_sha;
    std::vector<std::string> distros{"debian-12", "current"};
    std::optional<std::string> name = "nightly";
    std::optional<std::string> command = "demo -v";
  };
  // value() assumes the call succeeds for these inputs; a failure throws and fails the test.
  const auto key = [](const Inputs& in) {
    return idempotency_key(in.ci, in.sha, in.distros, in.name, in.command).value();
  };
  const auto base = key(Inputs{});
  EXPECT_EQ(base.size(), 64U);
  struct Case {
    const char* what;
    std::function<void(Inputs&)> change;
    bool changes_key;
  } cases[] = {
      {"attempt", [](Inputs& in) { in.ci.attempt = "3"; }, true},
      {"no attempt", [](Inputs& in) { in.ci.attempt.reset(); }, true},
      {"run id", [](Inputs& in) { in.ci.run_id = "78"; }, true},
      {"provider", [](Inputs& in) { in.ci.provider = "gitlab"; }, true},
      {"file content", [](Inputs& in) { in.sha = std::string(64, 'd'); }, true},
      {"distribution set", [](Inputs& in) { in.distros.push_back("fedora-40"); }, true},
      {"name", [](Inputs& in) { in.name = "weekly"; }, true},
      {"command", [](Inputs& in) { in.command = "demo -V"; }, true},
      {"no command", [](Inputs& in) { in.command.reset(); }, true},
      {"distribution order and repeats",
       [](Inputs& in) {
         in.distros = {"current", "debian-12", "current"};
       },
       false},
      {"repo, ref and commit",
       [](Inputs& in) {
         in.ci.repo = "x/y";
         in.ci.ref = "dev";
         in.ci.sha = "f00";
       },
       false},
      {"run URL beside a run id", [](Inputs& in) { in.ci.run_url = "https://elsewhere.example"; },
       false},
  };
  for (const auto& c : cases) {
    Inputs in;
    c.change(in);
    EXPECT_EQ(key(in) != base, c.changes_key) << c.what;
    // Equal inputs give equal keys, unlike the UUID case.
    EXPECT_EQ(key(in), key(in)) << c.what;
  }
}

// Pairs whose fields join to the same text unless each field is escaped.
TEST(IdempotencyKeyTest, DistinctInputsNeverShareAKey) {
  struct Inputs {
    CiInfo ci = github();
    std::vector<std::string> distros{"current"};
    std::optional<std::string> name = std::nullopt;
    std::optional<std::string> command = std::nullopt;
  };
  const auto key = [](const Inputs& in) {
    return idempotency_key(in.ci, k_sha, in.distros, in.name, in.command).value();
  };
  // Each pair joins to identical text unless fields are escaped: name a|b with command c and name
  // a with command b|c would both read a|b|c.
  struct Case {
    const char* what;
    Inputs first;
    Inputs second;
  } cases[] = {
      {"separator moved from the name to the command",
       {.name = "a|b", .command = "c"},
       {.name = "a", .command = "b|c"}},
      {"escape character before a separator",
       {.name = "a\\", .command = "|b"},
       {.name = "a\\|", .command = "b"}},
      {"separator in the last distribution",
       {.distros = {"x|"}, .name = "y"},
       {.distros = {"x"}, .name = "|y"}},
      {"comma inside one distribution", {.distros = {"a,b"}}, {.distros = {"a", "b"}}},
      {"separator in the attempt",
       {.ci = github("2|" + k_sha), .command = "x"},
       {.ci = github("2"), .distros = {k_sha + "|current"}, .command = "x"}},
  };
  for (const auto& c : cases) EXPECT_NE(key(c.first), key(c.second)) << c.what;
}

// A missing context, one with only a provider, and one with repo, ref, commit and attempt but no
// run id or URL all count as unidentified. Each call gives a new version-4 UUID, so nine calls
// make nine distinct keys.
TEST(IdempotencyKeyTest, WithoutAnIdentifiedCiRunTheKeyIsAFreshUuid) {
  const std::optional<CiInfo> contexts[] = {
      std::nullopt,
      CiInfo{"ci", {}, {}, {}, {}, {}, {}},
      CiInfo{"travis", "acme/demo", "main", "abc", std::nullopt, std::nullopt, "1"},
  };
  std::set<std::string> seen;
  for (const auto& ci : contexts) {
    for (int i = 0; i < 3; ++i) {
      const auto key = idempotency_key(ci, k_sha, {"current"}, "n", "c").value();
      EXPECT_TRUE(is_uuid_v4(key)) << key;
      seen.insert(key);
    }
  }
  EXPECT_EQ(seen.size(), 9U);
}

}  // namespace
}  // namespace zoravel
