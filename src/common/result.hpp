#pragma once

#include <tl/expected.hpp>

#include "common/status.hpp"

namespace zarbo {

/// A value or the error that prevented it. Same surface as std::expected.
template <class T, class E = Status>
using Result = tl::expected<T, E>;

template <class E>
auto fail(E&& e) {
  return tl::make_unexpected(std::forward<E>(e));
}

}  // namespace zarbo
