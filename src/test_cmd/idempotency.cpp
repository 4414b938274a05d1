#include "test_cmd/idempotency.h"

#include <algorithm>

#include <openssl/evp.h>

#include "util/hex.h"
#include "util/text.h"
#include "util/uuid.h"

namespace zoravel {
namespace {

// The identity of the CI run: provider and run id, else the run URL alone.
std::optional<std::string> ci_identity(const std::optional<CiInfo>& ci) {
  if (!ci) return std::nullopt;
  if (ci->run_id) return ci->provider + ":" + *ci->run_id;
  return ci->run_url;
}

// A backslash before each separator and before itself keeps distinct inputs
// apart, while a value without them gives the same key text as before.
std::string escaped(std::string_view value, std::string_view separators = "|") {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    if (c == '\\' || separators.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// Sorted by bytes and without repeats, so the order in which distributions
// were named does not change the key.
std::string distro_list(std::vector<std::string> distros) {
  std::sort(distros.begin(), distros.end());
  distros.erase(std::unique(distros.begin(), distros.end()), distros.end());
  for (auto& d : distros) d = escaped(d, "|,");
  return join(distros, ",");
}

}  // namespace

tl::expected<Sha256Digest, std::string> sha256_digest(std::string_view bytes) {
  Sha256Digest digest{};
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 ||
      size != digest.size()) {
    return tl::unexpected(std::string("cannot compute a SHA-256 digest"));
  }
  return digest;
}

std::string hex_digest(const Sha256Digest& digest) { return hex_lower(digest); }

tl::expected<std::string, std::string> idempotency_key(const std::optional<CiInfo>& ci,
                                                       std::string_view sha256,
                                                       const std::vector<std::string>& distros,
                                                       const std::optional<std::string>& name,
                                                       const std::optional<std::string>& command) {
  const auto identity = ci_identity(ci);
  if (!identity) return random_uuid_v4(UuidForm::Hyphenated);
  std::string text = "v1";
  for (const std::string& field :
       {escaped(*identity), escaped(ci->attempt.value_or("")), escaped(sha256),
        distro_list(distros), escaped(name.value_or("")), escaped(command.value_or(""))}) {
    text += '|';
    text += field;
  }
  return sha256_digest(text).map(hex_digest);
}

}  // namespace zoravel
