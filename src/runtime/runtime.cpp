#include "runtime/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>

#include <sched.h>

#include <algorithm>
#include <thread>

#include "common/log.hpp"
#include "common/thread_name.hpp"

namespace zarbo::runtime {
namespace {

// Where the process may run on one CPU only (a single-core board, or a
// cpuset of one), the workers can never run at once. Saying so keeps the
// scheduler from waking a second worker for every handler it runs, which
// on one core is a pair of context switches each time. Otherwise Asio's
// default: any worker may take any handler.
int concurrency_hint() {
  cpu_set_t cpus;
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) == 1)
    return 1;
  return BOOST_ASIO_CONCURRENCY_HINT_DEFAULT;
}

struct Runtime {
  asio::io_context io{concurrency_hint()};
  asio::executor_work_guard<asio::io_context::executor_type> guard{
      io.get_executor()};

  Runtime() {
    unsigned n = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) {
      std::thread([this] {
        set_thread_name("zarbo-worker");
        for (;;) {
          try {
            io.run();
            return;
          } catch (const std::exception& e) {
            // A handler that throws must not take the whole runtime down.
            log_err("runtime worker: {}", e.what());
          }
        }
      }).detach();
    }
  }
};

}  // namespace

asio::io_context& context() {
  // Deliberately leaked: see the header.
  static Runtime* rt = new Runtime;
  return rt->io;
}

}  // namespace zarbo::runtime
