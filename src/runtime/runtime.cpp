#include "runtime/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>

#include <algorithm>
#include <thread>

#include "common/log.hpp"
#include "common/thread_name.hpp"

namespace zarbo::runtime {
namespace {

thread_local bool is_worker = false;

struct Runtime {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{
      io.get_executor()};

  Runtime() {
    unsigned n = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) {
      std::thread([this] {
        is_worker = true;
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

bool on_worker_thread() { return is_worker; }

}  // namespace zarbo::runtime
