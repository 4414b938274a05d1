/*
 * Picks a request's proxy and trust store from an environment snapshot. Each choice takes the
 * first variable that the snapshot has set, in a fixed order of names, so the process's live
 * environment is never read.
 */
#include "net/http_env.h"

#include <initializer_list>

namespace zoravel::http {
namespace {

// Returns the first value that env_var finds, in the order of names given, or nullopt when none is
// set.
std::optional<std::string> first_set(const EnvSnapshot& env,
                                     std::initializer_list<std::string_view> names) {
  for (const auto name : names) {
    if (const auto value = env_var(env, name)) return std::string(*value);
  }
  return std::nullopt;
}

}  // namespace

ProxyChoice choose_proxy(std::string_view scheme, const EnvSnapshot& env) {
  std::optional<std::string> proxy;
  if (scheme == "http") {
    proxy = first_set(env, {"http_proxy"});
    if (!proxy && !env_var(env, "REQUEST_METHOD")) proxy = first_set(env, {"HTTP_PROXY"});
  } else if (scheme == "https") {
    proxy = first_set(env, {"https_proxy", "HTTPS_PROXY"});
  }
  // Any scheme other than http or https, ftp for example, reaches only this fallback.
  if (!proxy) proxy = first_set(env, {"all_proxy", "ALL_PROXY"});
  // A missing proxy or no_proxy becomes an empty string.
  return ProxyChoice{proxy.value_or(""), first_set(env, {"no_proxy", "NO_PROXY"}).value_or("")};
}

TrustStore choose_trust_store(const EnvSnapshot& env) {
  return TrustStore{first_set(env, {"SSL_CERT_FILE"}), first_set(env, {"SSL_CERT_DIR"})};
}

}  // namespace zoravel::http
