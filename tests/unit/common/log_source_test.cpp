#include "common/log_source.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace zarbo {
namespace {

// Standard error goes to a pipe for the life of the fixture.
class LogSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::pipe2(pipe_, O_NONBLOCK), 0);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(pipe_[1], STDERR_FILENO);
  }
  void TearDown() override {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::close(pipe_[0]);
    ::close(pipe_[1]);
  }
  std::string written() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(pipe_[0], buf, sizeof buf)) > 0) out.append(buf, n);
    return out;
  }

  // What arrives within a few seconds (the count is due after one).
  std::string written_soon() {
    for (int i = 0; i < 100; ++i) {
      if (auto s = written(); !s.empty()) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return {};
  }

  int pipe_[2];
  int saved_ = -1;
};

TEST_F(LogSourceTest, RepeatsAreCountedBeforeTheNextDifferentLine) {
  LogSource log;
  for (int i = 0; i < 50; ++i) log.err("same");
  log.err("other");
  log.err("same");
  EXPECT_EQ(written(), "same\nlast message repeated 49 times\nother\nsame\n");
}

TEST_F(LogSourceTest, ACountIsWrittenWithinASecondWithoutAnotherLine) {
  LogSource log;
  for (int i = 0; i < 3; ++i) log.err("tick");
  EXPECT_EQ(written(), "tick\n");
  EXPECT_EQ(written_soon(), "last message repeated 2 times\n");
  log.err("tick");  // counting starts again
  EXPECT_EQ(written_soon(), "last message repeated 1 times\n");
}

TEST_F(LogSourceTest, SourcesCountApartAndADroppedSourceWritesItsCount) {
  auto a = std::make_unique<LogSource>();
  LogSource b;
  for (int i = 0; i < 3; ++i) {
    a->err("shared text");
    b.err("shared text");
  }
  EXPECT_EQ(written(), "shared text\nshared text\n");
  a.reset();
  EXPECT_EQ(written(), "last message repeated 2 times\n");
}

}  // namespace
}  // namespace zarbo
