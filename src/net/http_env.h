#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/env.h"

namespace zoravel::http {

// The proxy settings of one request, computed by the program itself so that
// its own rules hold and libcurl never reads the process environment.
struct ProxyChoice {
  std::string proxy;     // empty: connect directly
  std::string no_proxy;  // hosts that bypass the proxy, as given
};

// For "http": http_proxy, then HTTP_PROXY (ignored when REQUEST_METHOD is
// set, since a CGI request can set it), then all_proxy / ALL_PROXY. For
// "https": https_proxy / HTTPS_PROXY, then all_proxy / ALL_PROXY. The scheme
// is lower case.
ProxyChoice choose_proxy(std::string_view scheme, const EnvSnapshot& env);

// Root certificates to trust instead of the system store; absent members
// mean the system store's default is cleared only when the other is set.
struct TrustStore {
  std::optional<std::string> ca_file;  // SSL_CERT_FILE
  std::optional<std::string> ca_dir;   // SSL_CERT_DIR
  bool replaces_system() const { return ca_file || ca_dir; }
};

TrustStore choose_trust_store(const EnvSnapshot& env);

}  // namespace zoravel::http
