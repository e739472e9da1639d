#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <utility>

#include "common/result.hpp"

namespace zarbo::net::static_files {

/// Why a request names no file that may be served.
enum class PathError {
  BAD_TARGET,  // malformed, or an attempt to leave the served directory
  NOT_FOUND,   // nothing servable there (also: outside the directory)
  FORBIDDEN,   // exists, but the process may not read it
};

/// An owned file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

/// Turns a request target ("/a/b%20c?q") into a path relative to the served
/// directory ("a/b c"): the query is dropped, each segment percent-decoded,
/// and empty and "." segments skipped. Refused as BAD_TARGET: a target that
/// is not a path beginning with '/' (an absolute URI is reduced to its path
/// first), a broken escape, a ".." segment (literal or encoded), and a
/// decoded '/' or NUL byte. A final '/' is kept: it names a directory.
Result<std::string, PathError> relative_path(std::string_view target);

/// A regular file opened for reading.
struct OpenFile {
  UniqueFd fd;
  struct stat info {};
  std::string path;              // resolved, without symbolic links
  bool directory_index = false;  // the "index.html" of a named directory
};

/// Opens the regular file that `relative` (from relative_path) names below
/// `root`, or the "index.html" inside it when it names a directory. `root`
/// is resolved against the current working directory at this call. Symbolic
/// links are followed only while their target stays below the root; one that
/// leads out, like anything missing or not a regular file, is NOT_FOUND.
/// Thread safety: may be called from any thread.
Result<OpenFile, PathError> open_below(const std::string& root,
                                       const std::string& relative);

}  // namespace zarbo::net::static_files
