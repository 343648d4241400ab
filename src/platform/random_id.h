// Random identifiers from the kernel's generator: version-4 UUIDs for the
// records that name a moved file.
#pragma once

#include <string>

namespace platform {

// A random version-4 UUID, 36 characters, lower-case hex with hyphens
// ("3f2b8c1e-9d4a-4f6b-8e2d-1a7c5b9e0f34"). Throws std::system_error when the
// kernel gives no random bytes.
std::string uuid4();

}  // namespace platform
