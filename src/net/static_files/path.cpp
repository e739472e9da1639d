/*
 * Turns HTTP request targets into decoded paths relative to a served directory, then opens them
 * without leaving that directory. relative_path works on strings only. open_below resolves the
 * root and the candidate with realpath, checks containment on the resolved forms, opens with
 * O_NOFOLLOW and fstats the descriptor. A directory is retried as its index.html. Failures
 * collapse into PathError, and UniqueFd closes the descriptor on every early return.
 */
#include "net/static_files/path.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

namespace zarbo::net::static_files {
namespace {

// -1 marks a non-hex digit, so an escape like "%G1" is refused by the caller.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Only `s` is folded, so `prefix` must already be lower case.
bool starts_with_ignoring_case(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// ENOENT, ENOTDIR, ELOOP and every other error except EACCES become NOT_FOUND.
PathError from_errno(int err) {
  return err == EACCES ? PathError::FORBIDDEN : PathError::NOT_FOUND;
}

Result<std::string, PathError> real_path(const std::string& path) {
  // With a null buffer realpath allocates the result, and free releases it when `real` goes out of
  // scope.
  std::unique_ptr<char, decltype(&std::free)> real(
      ::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return fail(from_errno(errno));
  return std::string(real.get());
}

bool is_below(const std::string& path, const std::string& root) {
  // Every absolute path lies below "/". The general test below would fail for "/a", because the
  // byte after the root is 'a', not '/'.
  if (root == "/") return true;
  return path.size() >= root.size() &&
         path.compare(0, root.size(), root) == 0 &&
         (path.size() == root.size() || path[root.size()] == '/');
}

// realpath() has already followed every link, so the check below is made on
// the final location; O_NOFOLLOW refuses a link swapped in since.
Result<OpenFile, PathError> open_resolved(const std::string& path,
                                          const std::string& root) {
  auto real = real_path(path);
  if (!real) return fail(real.error());
  // A resolved path outside the root answers NOT_FOUND, the same as a missing file.
  if (!is_below(*real, root)) return fail(PathError::NOT_FOUND);
  // O_NONBLOCK keeps a FIFO from stalling the open; regular files ignore it.
  int fd = ::open(real->c_str(),
                  O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return fail(from_errno(errno));
  // The descriptor is owned before fstat runs, so a failing fstat still closes it.
  OpenFile file{UniqueFd(fd), {}, std::move(*real)};
  // The type checks in open_below read this fstat of the opened descriptor, not a fresh lookup by
  // name.
  if (::fstat(fd, &file.info) != 0) return fail(from_errno(errno));
  return file;
}

}  // namespace

// The self-move test keeps `a = std::move(a)` from closing the descriptor it still holds.
UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::string, PathError> relative_path(std::string_view target) {
  // Absolute form (RFC 9112 §3.2.2): keep only the path.
  for (std::string_view scheme : {"http://", "https://"}) {
    if (starts_with_ignoring_case(target, scheme)) {
      target.remove_prefix(scheme.size());
      auto path_start = target.find_first_of("/?#");
      if (path_start == std::string_view::npos) return std::string();
      target.remove_prefix(path_start);
      if (target.front() != '/') return std::string();
      break;
    }
  }
  // "*", an empty target and "host/x" are refused here.
  if (target.empty() || target.front() != '/')
    return fail(PathError::BAD_TARGET);
  target = target.substr(0, target.find_first_of("?#"));
  // back() is safe: the target starts with '/', and find_first_of cannot stop at position 0, so at
  // least "/" remains.
  const bool ends_with_slash = target.back() == '/';

  std::string result;
  std::string segment;
  // Split before decoding, so that an encoded '/' cannot make a new segment.
  while (!target.empty()) {
    // Each pass drops the leading '/' and takes text up to the next one. For "/a/b%20c/" the
    // segments are "a", "b c" and "", giving "a/b c/".
    target.remove_prefix(1);
    auto end = target.find('/');
    std::string_view raw = target.substr(0, end);
    target =
        end == std::string_view::npos ? std::string_view{} : target.substr(end);
    segment.clear();
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '%') {
        segment.push_back(raw[i]);
        continue;
      }
      // Two characters must follow '%': "%2" at the end of a segment is refused, while "%20" is
      // accepted.
      if (i + 2 >= raw.size()) return fail(PathError::BAD_TARGET);
      int hi = hex_value(raw[i + 1]);
      int lo = hex_value(raw[i + 2]);
      if (hi < 0 || lo < 0) return fail(PathError::BAD_TARGET);
      segment.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    }
    // A decoded '/' would split the segment after the split has already been done. A NUL would cut
    // the C string that reaches realpath. "%2e%2e" decodes to ".." and is refused like a literal
    // "..".
    if (segment.find('/') != std::string::npos ||
        segment.find('\0') != std::string::npos || segment == "..")
      return fail(PathError::BAD_TARGET);
    // "//" and "/./" collapse, so "/a//./b" becomes "a/b".
    if (segment.empty() || segment == ".") continue;
    if (!result.empty()) result.push_back('/');
    result += segment;
  }
  // A bare "/" yields "" rather than "/". The root therefore takes the empty-relative branch in
  // open_below.
  if (!result.empty() && ends_with_slash) result.push_back('/');
  return result;
}

Result<OpenFile, PathError> open_below(const std::string& root,
                                       const std::string& relative) {
  auto base = real_path(root);
  // Every failure to resolve the root, EACCES included, answers NOT_FOUND.
  if (!base) return fail(PathError::NOT_FOUND);
  std::string path = *base;
  if (!relative.empty()) {
    if (path.back() != '/') path.push_back('/');
    path += relative;
  }
  // Containment is checked against the resolved root, so a root given through a link or "../"
  // still compares correctly.
  auto file = open_resolved(path, *base);
  if (!file) return file;
  const bool names_directory = !relative.empty() && relative.back() == '/';
  // "a/" naming a regular file "a" is NOT_FOUND, not the file.
  if (names_directory && !S_ISDIR(file->info.st_mode))
    return fail(PathError::NOT_FOUND);
  if (S_ISDIR(file->info.st_mode)) {
    // The index is resolved and opened with the same containment and O_NOFOLLOW checks, so an
    // index.html that links outside the root fails too.
    file = open_resolved(
        file->path + (file->path == "/" ? "" : "/") + "index.html", *base);
    if (!file) return file;
    file->directory_index = true;
  }
  // Refuses FIFOs, devices and an index.html that is itself a directory.
  if (!S_ISREG(file->info.st_mode)) return fail(PathError::NOT_FOUND);
  return file;
}

}  // namespace zarbo::net::static_files
