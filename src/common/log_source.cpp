#include "common/log_source.hpp"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "common/thread_name.hpp"

namespace zarbo {

using Clock = std::chrono::steady_clock;

namespace detail {

struct RepeatState {
  explicit RepeatState(int fd) : fd(fd) {}
  const int fd;
  std::string last;
  bool has_last = false;
  std::uint64_t repeats = 0;
  Clock::time_point due;  // when the count must be written, if repeats > 0
};

}  // namespace detail

namespace {

using detail::RepeatState;

constexpr auto flush_after = std::chrono::seconds(1);

void write_to(int fd, std::string_view line) {
  if (fd == STDOUT_FILENO)
    out_line(line);
  else
    err_line(line);
}

void write_count(RepeatState& s) {
  write_to(s.fd, fmt::format("last message repeated {} times", s.repeats));
  s.repeats = 0;
}

// Every source with a count to write, and the thread that writes counts
// when they are due. Allocated once and never freed, so the thread never
// touches a destroyed object while the process exits.
class Repeats {
 public:
  static Repeats& instance() {
    static Repeats* r = new Repeats;
    return *r;
  }

  void line(const std::shared_ptr<RepeatState>& s, std::string_view line) {
    std::unique_lock lk(mu_);
    if (s->has_last && s->last == line) {
      if (s->repeats++ == 0) {
        s->due = Clock::now() + flush_after;
        pending_.push_back(s);
        start_thread();
        wake_.notify_one();
      }
      return;
    }
    // Written under the lock: a count never overtakes the line it counts.
    if (s->repeats > 0) write_count(*s);
    s->last.assign(line);
    s->has_last = true;
    write_to(s->fd, line);
  }

  void drop(const std::shared_ptr<RepeatState>& s) {
    std::lock_guard lk(mu_);
    if (s->repeats > 0) write_count(*s);
  }

  // Writes every count still open (at process exit).
  void flush_all() {
    std::lock_guard lk(mu_);
    for (auto& s : pending_)
      if (s->repeats > 0) write_count(*s);
    pending_.clear();
  }

 private:
  Repeats() {
    std::atexit([] { instance().flush_all(); });
  }

  void start_thread() {
    if (started_) return;
    started_ = true;
    std::thread([this] { run(); }).detach();
  }

  void run() {
    set_thread_name("zarbo log");
    std::unique_lock lk(mu_);
    for (;;) {
      auto next = Clock::time_point::max();
      const auto now = Clock::now();
      std::erase_if(pending_, [&](const std::shared_ptr<RepeatState>& s) {
        if (s->repeats == 0) return true;  // written by its source already
        if (s->due <= now) {
          write_count(*s);
          return true;
        }
        next = std::min(next, s->due);
        return false;
      });
      if (next == Clock::time_point::max())
        wake_.wait(lk);
      else
        wake_.wait_until(lk, next);
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::vector<std::shared_ptr<RepeatState>> pending_;
  bool started_ = false;
};

}  // namespace

LogSource::LogSource()
    : out_(std::make_shared<RepeatState>(STDOUT_FILENO)),
      err_(std::make_shared<RepeatState>(STDERR_FILENO)) {}

LogSource::~LogSource() {
  Repeats::instance().drop(out_);
  Repeats::instance().drop(err_);
}

void LogSource::out(std::string_view line) {
  Repeats::instance().line(out_, line);
}
void LogSource::err(std::string_view line) {
  Repeats::instance().line(err_, line);
}

}  // namespace zarbo
