#pragma once

// The two requests and the two answers of the device-code sign-in.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "api/record_reading.h"
#include "api/record_schemas.h"
#include "api/records.h"

namespace zoravel {

struct DeviceStartRequest {
  std::optional<std::string> hostname;  // JSON null when the machine has no usable name
  std::string os;                       // "{os} {arch}", e.g. "linux x86_64"
  std::string cli_version;
};

struct DeviceTokenRequest {
  std::string device_code;
};

struct DeviceStart {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::optional<std::string> verification_uri_complete;
  std::uint64_t expires_in = 600;  // seconds
  std::uint64_t interval = 5;      // seconds
};

struct DeviceToken {
  std::string token;
  std::optional<std::string> expires_at;
  std::optional<std::string> token_name;
  std::optional<Team> team;
  std::optional<User> user;
};

// The words this build names its platform by, "linux x86_64" on a 64-bit PC.
std::string platform_words();

// Compact JSON with the keys in the order the service documents.
std::string request_json(const DeviceStartRequest& request);
std::string request_json(const DeviceTokenRequest& request);

template <>
struct RecordSchema<DeviceStart> {
  static constexpr std::string_view name = "DeviceStart";
  static constexpr auto fields = std::tuple{
      required_field("device_code", &DeviceStart::device_code),
      required_field("user_code", &DeviceStart::user_code),
      required_field("verification_uri", &DeviceStart::verification_uri),
      field("verification_uri_complete", &DeviceStart::verification_uri_complete),
      field("expires_in", &DeviceStart::expires_in),
      field("interval", &DeviceStart::interval),
  };
};

template <>
struct RecordSchema<DeviceToken> {
  static constexpr std::string_view name = "DeviceToken";
  static constexpr auto fields = std::tuple{
      required_field("token", &DeviceToken::token),
      field("expires_at", &DeviceToken::expires_at),
      field("token_name", &DeviceToken::token_name),
      field("team", &DeviceToken::team),
      field("user", &DeviceToken::user),
  };
};

}  // namespace zoravel
