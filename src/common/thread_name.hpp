#pragma once

#include <pthread.h>

#include <string>

namespace zarbo {

/// Names the calling thread; Linux keeps the first 15 bytes.
inline void set_thread_name(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace zarbo
