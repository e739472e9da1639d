#include "common/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace zarbo {
namespace {

// One write(2) per line: the kernel keeps it whole against other writers,
// and nothing is buffered that a crash could lose. A control character
// inside the line (other than tab) is written as \u{hex}: whatever text a
// client managed to get into it, it stays one line and cannot steer the
// terminal.
void write_line(int fd, std::string_view line) {
  std::string buf;
  buf.reserve(line.size() + 1);
  for (unsigned char c : line) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) {
      static constexpr char hex[] = "0123456789abcdef";
      buf += "\\u{";
      if (c >= 0x10) buf.push_back(hex[c >> 4]);
      buf.push_back(hex[c & 15]);
      buf.push_back('}');
    } else {
      buf.push_back(static_cast<char>(c));
    }
  }
  buf.push_back('\n');
  const char* p = buf.data();
  std::size_t left = buf.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

void out_line(std::string_view line) { write_line(STDOUT_FILENO, line); }
void err_line(std::string_view line) { write_line(STDERR_FILENO, line); }

}  // namespace zarbo
