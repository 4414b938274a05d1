#include "cli/signed_in.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "util/build_info.h"

namespace zoravel {
namespace {

// Only the built-in address itself, byte for byte, is left out of the file;
// any other spelling of it is kept as the user chose it.
TEST(CredentialsToSave, TheBuiltInUrlIsNotSavedAnyOtherTextIs) {
  const std::string built_in(k_service_url);
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {built_in, std::nullopt},
      {built_in + "/", built_in + "/"},
      {built_in + "/api/v1", built_in + "/api/v1"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
  };
  for (const auto& [api_url, saved] : cases) {
    const Settings settings{api_url, std::string("zv_env_token"), TokenSource::env()};
    const auto creds = credentials_to_save(settings, "zv_new_token");
    EXPECT_EQ(creds.token, "zv_new_token") << api_url;
    EXPECT_EQ(creds.api_url, saved) << api_url;
  }
}

}  // namespace
}  // namespace zoravel
