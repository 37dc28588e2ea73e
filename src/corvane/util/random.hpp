// Identifiers from the kernel's cryptographically secure random source.
#pragma once

#include <cstddef>
#include <string>

namespace corvane::util {

// `digits` lowercase hexadecimal digits from getrandom(2). Throws std::system_error when the
// kernel cannot supply them.
std::string random_hex(std::size_t digits);

}  // namespace corvane::util
