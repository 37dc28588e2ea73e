/*
 * Spells bytes from getrandom(2) as hexadecimal text, two digits per byte.
 */
#include "corvane/util/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace corvane::util {

std::string random_hex(std::size_t digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  // An odd count rounds up: 5 digits take 3 bytes, and resize cuts the sixth digit.
  std::vector<unsigned char> bytes((digits + 1) / 2);
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    // getrandom may return fewer bytes than asked, so each round continues after those already
    // filled.
    ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    filled += static_cast<std::size_t>(n);
  }
  std::string out;
  out.reserve(digits);
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xf]);
  }
  out.resize(digits);
  return out;
}

}  // namespace corvane::util
