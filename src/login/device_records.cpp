/*
 * Writes the two request bodies of the device-code sign-in as compact JSON with a fixed key order.
 * It also names the build's platform from compile-time macros, as an operating-system word and an
 * architecture word.
 */
#include "login/device_records.h"

#include <nlohmann/json.hpp>

namespace zoravel {
namespace {

// The key order of the body is part of what the service is sent.
std::string compact(const nlohmann::ordered_json& body) {
  // Gives compact output with no indentation; invalid UTF-8 is replaced rather than raising an
  // exception.
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

constexpr std::string_view os_word() {
#if defined(__linux__)
  return "linux";
#elif defined(__APPLE__)
  return "macos";
#elif defined(__FreeBSD__)
  return "freebsd";
#else
  return "unknown";
#endif
}

constexpr std::string_view arch_word() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "x86";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

}  // namespace

// For example, "macos aarch64"; a platform not matched by the macros shows as "unknown" in its
// part.
std::string platform_words() { return std::string(os_word()) + " " + std::string(arch_word()); }

std::string request_json(const DeviceStartRequest& request) {
  nlohmann::ordered_json body;
  // A missing hostname is still sent, as JSON null, not left out.
  body["hostname"] =
      request.hostname ? nlohmann::ordered_json(*request.hostname) : nlohmann::ordered_json();
  body["os"] = request.os;
  body["cli_version"] = request.cli_version;
  return compact(body);
}

std::string request_json(const DeviceTokenRequest& request) {
  nlohmann::ordered_json body;
  body["device_code"] = request.device_code;
  return compact(body);
}

}  // namespace zoravel
