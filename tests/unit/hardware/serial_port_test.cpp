#include "hardware/serial_port.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace zarbo::hardware {
namespace {

int open_descriptors() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (::readdir(d)) ++n;
  ::closedir(d);
  return n;
}

// A pseudo-terminal that a child process holds as the controlling terminal
// of its own session, as a login shell holds its terminal.
class SessionTerminal {
 public:
  SessionTerminal() {
    char name[128] = {};
    if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0)
      throw std::runtime_error("openpty failed");
    path_ = name;
    int ready[2];
    if (::pipe(ready) != 0 || ::pipe(hold_) != 0)
      throw std::runtime_error("pipe failed");
    child_ = ::fork();
    if (child_ == 0) {
      ::close(hold_[1]);  // so that the parent's close is the end of input
      ::setsid();
      ::ioctl(slave_, TIOCSCTTY, 0);
      char c = 'x';
      (void)!::write(ready[1], &c, 1);
      (void)!::read(hold_[0], &c, 1);
      ::_exit(0);
    }
    char c;
    (void)!::read(ready[0], &c, 1);
    ::close(ready[0]);
    ::close(ready[1]);
  }
  ~SessionTerminal() {
    end_session();
    ::close(master_);
    ::close(slave_);
  }

  /// The child and its session end; the terminal is nobody's any more.
  void end_session() {
    if (child_ <= 0) return;
    ::close(hold_[1]);
    ::close(hold_[0]);
    ::waitpid(child_, nullptr, 0);
    child_ = 0;
  }
  const std::string& path() const { return path_; }

 private:
  int master_ = -1, slave_ = -1;
  int hold_[2] = {-1, -1};
  pid_t child_ = 0;
  std::string path_;
};

TEST(SerialPortOpen, RefusesTerminalsPeopleUseAndLeavesNothingOpen) {
  SessionTerminal shell;
  std::vector<std::string> paths = {shell.path()};
  struct stat st {};
  for (const char* p :
       {"/dev/tty", "/dev/console", "/dev/ptmx", "/dev/tty0", "/dev/tty1"})
    if (::stat(p, &st) == 0) paths.push_back(p);

  const int before = open_descriptors();
  for (const auto& path : paths) {
    SCOPED_TRACE(path);
    auto port = SerialPort::open(path);
    ASSERT_FALSE(port);
    EXPECT_EQ(port.error().message.rfind("not a serial port: ", 0), 0u)
        << port.error().message;
  }
  EXPECT_EQ(open_descriptors(), before);

  // The same terminal without a session is a board's line like any other.
  shell.end_session();
  EXPECT_TRUE(SerialPort::open(shell.path()));
}

}  // namespace
}  // namespace zarbo::hardware
