#include "login/device_records.h"

#include <string>

#include <gtest/gtest.h>

#include "login/device_requests.h"
#include "util/text.h"

namespace zoravel {
namespace {

std::string decode_text(const tl::expected<DeviceStart, ApiError>& read) {
  if (read) return "(read)";
  const auto* decode = std::get_if<ApiError::Decode>(&read.error().kind);
  return decode ? decode->text : "(not a decode error)";
}

TEST(DeviceStartReading, DefaultsFillWhatIsLeftOut) {
  const auto start = device_start_from_text(
      R"({"device_code":"d","user_code":"U","verification_uri":"","x":[1]})");
  ASSERT_TRUE(start) << decode_text(start);
  EXPECT_EQ(start->verification_uri, "");
  EXPECT_EQ(start->verification_uri_complete, std::nullopt);
  EXPECT_EQ(start->expires_in, 600U);
  EXPECT_EQ(start->interval, 5U);

  const auto full = device_start_from_text(R"(["d","U","https://v","https://v?c=U",30,0])");
  ASSERT_TRUE(full) << decode_text(full);
  EXPECT_EQ(full->verification_uri_complete, "https://v?c=U");
  EXPECT_EQ(full->expires_in, 30U);
  EXPECT_EQ(full->interval, 0U);
}

TEST(DeviceStartReading, RefusalsNameTheirReason) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"device_code":"d","verification_uri":"v"})",
       "missing field `user_code` at line 1 column 42"},
      {R"({"device_code":"d","device_code":"e"})",
       "duplicate field `device_code` at line 1 column 33"},
      {R"({"device_code":"d","user_code":"U","verification_uri":"v","interval":null})",
       "invalid type: null, expected u64 at line 1 column 73"},
      {R"({"device_code":"d","user_code":"U","verification_uri":"v","expires_in":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 73"},
      {R"(["d","U"])",
       "invalid length 2, expected struct DeviceStart with 6 elements at line 1 column 9"},
      {R"({"device_code":"","user_code":"U","verification_uri":"v"})", "no device or user code"},
      {R"({"device_code":"d","user_code":"","verification_uri":"v"})", "no device or user code"},
  };
  for (const auto& [text, message] : cases) {
    EXPECT_EQ(decode_text(device_start_from_text(text)), message) << text;
  }
}

TEST(DeviceTokenReading, OnlyTheTokenIsRequiredAndItIsTakenAsItComes) {
  const auto minimal = device_token_from_text(R"({"token":"  raw token "})");
  ASSERT_TRUE(minimal);
  EXPECT_EQ(minimal->token, "  raw token ");
  EXPECT_FALSE(minimal->team || minimal->user || minimal->token_name || minimal->expires_at);

  const auto array =
      device_token_from_text(R"(["t","2031-01-01","laptop",{"name":"Acme"},["Dev","dev@x"]])");
  ASSERT_TRUE(array);
  EXPECT_EQ(array->expires_at, "2031-01-01");
  EXPECT_EQ(array->token_name, "laptop");
  EXPECT_EQ(array->team->name, "Acme");
  EXPECT_EQ(array->user->name, "Dev");
  EXPECT_EQ(array->user->email, "dev@x");

  const auto missing = device_token_from_text(R"({"user":null})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(format_api_error(missing.error()),
            "unexpected API response: missing field `token` at line 1 column 13");
  EXPECT_FALSE(device_token_from_text(R"({"token":null})"));

  // Even a blank token is read as it is: the sign-in refuses to save it, with
  // the hint that it was created.
  for (const auto* blank : {R"({"token":""})", R"({"token":" \t\u3000"})", R"([""])"}) {
    const auto got = device_token_from_text(blank);
    ASSERT_TRUE(got) << blank;
    EXPECT_EQ(trim_unicode(got->token), "") << blank;
  }
}

TEST(DeviceRequests, BodiesAreCompactWithTheirKeysInOrder) {
  EXPECT_EQ(request_json(DeviceStartRequest{"box \"7\"", "linux x86_64", "0.1.1"}),
            R"({"hostname":"box \"7\"","os":"linux x86_64","cli_version":"0.1.1"})");
  EXPECT_EQ(request_json(DeviceStartRequest{std::nullopt, "linux x86_64", "0.1.1"}),
            R"({"hostname":null,"os":"linux x86_64","cli_version":"0.1.1"})");
  EXPECT_EQ(request_json(DeviceTokenRequest{"dev-1"}), R"({"device_code":"dev-1"})");
}

}  // namespace
}  // namespace zoravel
