#include "api/client.h"

#include <gtest/gtest.h>

namespace zoravel {
namespace {

TEST(NormalizeApiBase, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://zoravel.dev", "https://zoravel.dev/api/v1"},
      {"https://zoravel.dev/", "https://zoravel.dev/api/v1"},
      {"https://zoravel.dev///", "https://zoravel.dev/api/v1"},
      {"https://zoravel.dev/api/v1", "https://zoravel.dev/api/v1"},
      {"https://zoravel.dev/api/v1//", "https://zoravel.dev/api/v1"},
      {"https://zoravel.dev/API/V1", "https://zoravel.dev/API/V1/api/v1"},
      {"https://zoravel.dev/api/v2", "https://zoravel.dev/api/v2/api/v1"},
      {"  http://127.0.0.1:8080/ \n", "http://127.0.0.1:8080/api/v1"},
      {"", "/api/v1"},
      {"///", "/api/v1"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_api_base(in), out) << in;
}

TEST(MaskToken, ByCharacters) {
  EXPECT_EQ(mask_token("abcdefghijklmnop"), "abcdef\u2026nop");
  EXPECT_EQ(mask_token("abcdefghijklmno"), "***");
  EXPECT_EQ(mask_token(""), "***");
  // 16 two-byte characters: cut by characters, never inside one.
  std::string wide;
  for (int i = 0; i < 16; ++i) wide += "\xC3\xA9";
  EXPECT_EQ(mask_token(wide),
            "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\u2026\xC3\xA9\xC3\xA9\xC3\xA9");
}

TEST(ErrorChainText, JoinsCauses) {
  EXPECT_EQ(
      error_chain_text({"Couldn't connect to server",
                        {"Failed to connect to 127.0.0.1 port 9", "Connection refused"}}),
      "Couldn't connect to server: Failed to connect to 127.0.0.1 port 9: Connection refused");
  EXPECT_EQ(error_chain_text({"alone", {}}), "alone");
}

TEST(AcceptJson, AddsHeader) {
  http::Request r;
  accept_json(r);
  ASSERT_EQ(r.headers.size(), 1U);
  EXPECT_EQ(r.headers[0].first, "Accept");
  EXPECT_EQ(r.headers[0].second, "application/json");
}

}  // namespace
}  // namespace zoravel
