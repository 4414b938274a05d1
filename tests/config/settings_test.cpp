/*
 * Tests resolve_settings. It merges an environment snapshot, an optional --api-url value and the
 * credentials.toml in ZORAVEL_CONFIG_DIR into an API URL and a token, or it returns an error
 * string. Each test uses a fresh temporary config folder and rewrites the file between calls, so
 * each expectation depends on the file as it is at that call.
 */
#include "config/settings.h"

#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "support/process.h"
#include "util/build_info.h"

namespace zoravel {
namespace {

using testing::TempDir;
using testing::write_file;

// Holds only ZORAVEL_CONFIG_DIR, pointing at the test's folder.
EnvSnapshot env_for(const TempDir& dir) { return {{"ZORAVEL_CONFIG_DIR", dir.path().string()}}; }

TEST(ResolveSettings, ApiUrlPrecedence) {
  TempDir dir;
  auto env = env_for(dir);
  write_file(dir.path() / "credentials.toml", "token = \"saved\"\napi_url = \"https://saved\"\n");
  // The option wins over the saved value and is trimmed. A blank option, as on the next line and
  // with the tab later, counts as absent.
  EXPECT_EQ(resolve_settings(env, "  https://opt  ")->api_url, "https://opt");
  EXPECT_EQ(resolve_settings(env, " ")->api_url, "https://saved");
  env["ZORAVEL_API_URL"] = " http://127.0.0.1:8080 ";
  EXPECT_EQ(resolve_settings(env, "\t")->api_url, "http://127.0.0.1:8080");
  EXPECT_EQ(resolve_settings(env, std::nullopt)->api_url, "http://127.0.0.1:8080");
  env.erase("ZORAVEL_API_URL");
  write_file(dir.path() / "credentials.toml", "token = \"saved\"\n");
  // With no option, no environment value and no api_url in the file, the built-in service URL is
  // used.
  EXPECT_EQ(resolve_settings(env, std::nullopt)->api_url, k_service_url);
}

TEST(ResolveSettings, RefusesUrlsWithoutScheme) {
  const std::pair<const char*, const char*> cases[] = {
      {"HTTPS://x", "invalid API URL \"HTTPS://x\": must start with https://"},
      {"ftp://x", "invalid API URL \"ftp://x\": must start with https://"},
      {"example.com", "invalid API URL \"example.com\": must start with https://"},
      {"x\"y", "invalid API URL \"x\\\"y\": must start with https://"},
  };
  for (const auto& [url, message] : cases) {
    // The check is case-sensitive, so HTTPS fails. A quote inside the URL is escaped in the
    // message.
    EXPECT_EQ(resolve_settings({}, url).error(), message);
  }
  EXPECT_TRUE(resolve_settings({}, "http://"));
  TempDir dir;
  // Unlike the option and the environment, a URL read from the file is not trimmed before the
  // check, so a leading space fails.
  write_file(dir.path() / "credentials.toml", "token = \"t\"\napi_url = \" https://x\"\n");
  EXPECT_EQ(resolve_settings(env_for(dir), std::nullopt).error(),
            "invalid API URL \" https://x\": must start with https://");
}

TEST(ResolveSettings, TokenPrecedence) {
  TempDir dir;
  auto env = env_for(dir);
  // With no credentials file the result has no token; this is not an error.
  EXPECT_EQ(resolve_settings(env, std::nullopt)->token, std::nullopt);
  write_file(dir.path() / "credentials.toml", "token = \"  saved  \"\n");
  auto s = resolve_settings(env, std::nullopt);
  EXPECT_EQ(s->token, "saved");
  EXPECT_EQ(s->token_source.kind, TokenSource::Kind::File);
  // A token from the file is reported by the file's full path, while an environment token is
  // reported by its variable name.
  EXPECT_EQ(s->token_source.display(), (dir.path() / "credentials.toml").string());
  env["ZORAVEL_TOKEN"] = " envtok ";
  s = resolve_settings(env, std::nullopt);
  EXPECT_EQ(s->token, "envtok");
  EXPECT_EQ(s->token_source.display(), "ZORAVEL_TOKEN");
  // A token that is only blanks counts as none.
  write_file(dir.path() / "credentials.toml", "token = \"   \"\n");
  env.erase("ZORAVEL_TOKEN");
  EXPECT_EQ(resolve_settings(env, std::nullopt)->token, std::nullopt);
  write_file(dir.path() / "credentials.toml", "broken");
  env["ZORAVEL_TOKEN"] = "envtok";
  // A file that cannot be parsed is an error even when ZORAVEL_TOKEN would supply the token.
  EXPECT_TRUE(resolve_settings(env, std::nullopt).error().starts_with("cannot parse "));
}

}  // namespace
}  // namespace zoravel
