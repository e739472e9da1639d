/*
 * Builds session tokens from getrandom one byte at a time, retrying calls interrupted by a signal
 * and throwing on any other error.
 */
#include "session/token.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>

namespace zarbo::session {
namespace {

std::uint8_t random_byte() {
  std::uint8_t b;
  for (;;) {
    ssize_t n = getrandom(&b, 1, 0);
    if (n == 1) return b;
    if (n < 0 && errno != EINTR)
      throw std::runtime_error("the system's entropy source failed");
  }
}

}  // namespace

std::string random_token() {
  std::string token(4, 'a');
  for (char& c : token) {
    // Rejection keeps every letter equally likely: 234 = 9 * 26.
    std::uint8_t b;
    do b = random_byte();
    while (b >= 234);
    // For example, b = 233 gives 233 % 26 = 25, which is 'z'; each letter has exactly nine
    // accepted bytes.
    c = static_cast<char>('a' + b % 26);
  }
  return token;
}

}  // namespace zarbo::session
