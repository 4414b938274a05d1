#pragma once

#include <string>

namespace zoravel {

enum class UuidForm { Hyphenated, Plain };

// A random version-4 UUID from the system random source, lower-case hex:
// 36 characters hyphenated, 32 plain. A failing random source aborts: a
// guessable value would be worse than stopping.
std::string random_uuid_v4(UuidForm form);

}  // namespace zoravel
