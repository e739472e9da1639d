#include "common/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace zarbo {
namespace {

// One write(2) per line: the kernel keeps it whole against other writers,
// and nothing is buffered that a crash could lose.
void write_line(int fd, std::string_view line) {
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line);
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
