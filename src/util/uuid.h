#pragma once

#include <string>

#include <tl/expected.hpp>

namespace zoravel {

enum class UuidForm { Hyphenated, Plain };

// A random version-4 UUID from the system random source, lower-case hex:
// 36 characters hyphenated, 32 plain. A failing random source is an error,
// never a guessable value.
tl::expected<std::string, std::string> random_uuid_v4(UuidForm form);

}  // namespace zoravel
