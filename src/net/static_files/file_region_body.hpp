#pragma once

#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <utility>

#include "net/static_files/path.hpp"

namespace zarbo::net::static_files {

/// A Beast body that streams a run of bytes of an open file, a buffer at a
/// time, so a large file is never held in memory. Unlike Beast's file_body
/// it starts at any offset, which is what a 206 answer needs.
struct FileRegionBody {
  /// The file and the run of it to send.
  class value_type {
   public:
    value_type() = default;
    value_type(UniqueFd fd, std::uint64_t offset, std::uint64_t length)
        : fd_(std::move(fd)), offset_(offset), length_(length) {}

    std::uint64_t size() const { return length_; }

   private:
    friend struct FileRegionBody;
    UniqueFd fd_;
    std::uint64_t offset_ = 0;
    std::uint64_t length_ = 0;
  };

  static std::uint64_t size(const value_type& body) { return body.length_; }

  class writer {
   public:
    using const_buffers_type = boost::asio::const_buffer;

    template <bool isRequest, class Fields>
    writer(boost::beast::http::header<isRequest, Fields>&, value_type& body)
        : body_(body), position_(body.offset_), remain_(body.length_) {}

    void init(boost::beast::error_code& ec) { ec = {}; }

    boost::optional<std::pair<const_buffers_type, bool>> get(
        boost::beast::error_code& ec) {
      ec = {};
      if (remain_ == 0) return boost::none;
      if (!buffer_) buffer_ = std::make_unique<char[]>(buffer_size);
      auto want = static_cast<std::size_t>(remain_ < buffer_size ? remain_
                                                                 : buffer_size);
      ssize_t n;
      do {
        n = ::pread(body_.fd_.get(), buffer_.get(), want,
                    static_cast<off_t>(position_));
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
        ec = boost::beast::error_code(errno, boost::system::system_category());
        return boost::none;
      }
      if (n == 0) {
        // Truncated while being sent: the promised length cannot be kept.
        ec = boost::beast::http::error::short_read;
        return boost::none;
      }
      position_ += static_cast<std::uint64_t>(n);
      remain_ -= static_cast<std::uint64_t>(n);
      return {{const_buffers_type(buffer_.get(), static_cast<std::size_t>(n)),
               remain_ > 0}};
    }

   private:
    static constexpr std::size_t buffer_size = 64 * 1024;
    value_type& body_;
    std::uint64_t position_;
    std::uint64_t remain_;
    std::unique_ptr<char[]> buffer_;
  };
};

}  // namespace zarbo::net::static_files
