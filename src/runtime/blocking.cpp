#include "runtime/blocking.hpp"

namespace zarbo::runtime {

asio::thread_pool& blocking_pool() {
  // Two threads: a device open that hangs for seconds leaves the other
  // free. Never destroyed, like the runtime itself.
  static auto* pool = new asio::thread_pool(2);
  return *pool;
}

}  // namespace zarbo::runtime
