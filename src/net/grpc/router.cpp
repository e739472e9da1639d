/*
 * Keeps the method table in a hash map keyed by path. Lookups take a string_view without building
 * a string.
 */
#include "net/grpc/router.hpp"

#include <algorithm>
#include <cassert>

namespace zarbo::net::grpc {

void Router::add(std::vector<Method> rows) {
  for (auto& row : rows) add(std::move(row));
}

void Router::add(Method row) {
  // Copied first: the key and the row are both moved in the same call, so reading row.path there
  // could see a moved-from string.
  std::string path = row.path;
  [[maybe_unused]] bool inserted =
      methods_.try_emplace(std::move(path), std::move(row)).second;
  // On a duplicate path, try_emplace keeps the first row.
  assert(inserted);
}

const Method* Router::find(std::string_view path) const {
  auto it = methods_.find(path);
  return it == methods_.end() ? nullptr : &it->second;
}

std::vector<const Method*> Router::methods() const {
  std::vector<const Method*> rows;
  for (const auto& [path, m] : methods_) rows.push_back(&m);
  // The hash map has no order, so rows are sorted by path.
  std::sort(rows.begin(), rows.end(),
            [](const Method* a, const Method* b) { return a->path < b->path; });
  return rows;
}

// Only rows already added get the guard; a row added later stays unguarded.
void Router::guard(std::string_view prefix, Guard g) {
  for (auto& [path, m] : methods_)
    if (path.starts_with(prefix)) m.guard = g;
}

}  // namespace zarbo::net::grpc
