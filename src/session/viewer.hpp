#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <variant>

#include "common/config.hpp"
#include "remote.pb.h"
#include "runtime/channel.hpp"
#include "runtime/response_channel.hpp"

namespace zarbo::session {

namespace asio = boost::asio;

/// The sending end of one call's response channel. Dropping the last
/// handle closes the channel, so that call's stream ends with OK.
class ResponseSender {
 public:
  explicit ResponseSender(std::shared_ptr<runtime::ResponseChannel> ch)
      : channel_(std::move(ch)) {}
  ResponseSender(const ResponseSender&) = delete;
  ResponseSender& operator=(const ResponseSender&) = delete;
  ~ResponseSender() { channel_->close(); }

  /// Sends one item, waiting while the channel is full. False when the
  /// call is gone.
  asio::awaitable<bool> send(runtime::StreamItem item);

  /// Like send(), but a stream that has taken nothing for `patience`
  /// counts as failing: the item is dropped and false returned, and later
  /// sends fail at once until the stream takes a message again.
  /// One task at a time.
  asio::awaitable<bool> send(runtime::StreamItem item,
                             std::chrono::steady_clock::duration patience);

  /// Hands a message to the call without waiting (see runtime::Outbox);
  /// after TAKEN_WAKE, call wake() once the batch of offers is done.
  runtime::Outbox::Push offer(std::string message) {
    return channel_->outbox.push(std::move(message));
  }
  void wake() const { channel_->outbox.wake(); }
  bool full() const noexcept { return channel_->outbox.full(); }

 private:
  std::shared_ptr<runtime::ResponseChannel> channel_;
  bool stalled_ = false;
};

/// The cell `stream_tx`: the sending end of the viewer's current call.
/// A reconnect swaps it. Senders copy the handle out under the lock and
/// send outside it, so a stalled client never holds the lock.
/// Thread safety: any thread.
class StreamCell {
 public:
  explicit StreamCell(std::shared_ptr<ResponseSender> s)
      : sender_(std::move(s)) {}
  std::shared_ptr<ResponseSender> get() const {
    std::shared_lock lk(mu_);
    return sender_;
  }
  /// Installs a new sender; the old one is released outside the lock.
  void replace(std::shared_ptr<ResponseSender> s) {
    {
      std::unique_lock lk(mu_);
      sender_.swap(s);
    }
  }

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<ResponseSender> sender_;
};

/// A shared InstanceInfo under its own lock.
/// Thread safety: any thread.
class InfoCell {
 public:
  explicit InfoCell(::proto::grpc::InstanceInfo info)
      : info_(std::move(info)), state_(info_.state()) {}
  ::proto::grpc::InstanceInfo get() const {
    std::shared_lock lk(mu_);
    return info_;
  }
  int state() const { return state_.load(std::memory_order_relaxed); }
  /// Several tasks report every send (the stream task, the fan-out of each
  /// subscribed analyzer): an unchanged state takes no lock.
  void set_status(int state);

 private:
  mutable std::shared_mutex mu_;
  ::proto::grpc::InstanceInfo info_;
  std::atomic<int> state_;  // info_.state(), written under mu_
};

/// A ViewerUpdate already in its wire form.
struct EncodedUpdate {
  std::string bytes;
};

/// An item of a viewer's update channel: an update to pass on, already
/// encoded by its producer, or an error text that ends the viewer's call
/// with Internal.
using UpdateItem = std::variant<EncodedUpdate, std::string>;
using UpdateSender = runtime::ChannelSender<UpdateItem>;
using UpdateReceiver = runtime::ChannelReceiver<UpdateItem>;

/// Capacity of a viewer's update channel and of each call's response
/// channel: a slow reader slows its own producers, nobody else. (Analysis
/// results bypass both through the call's outbox.)
inline constexpr std::size_t viewer_channel_capacity = 1;

/// A viewer instance of a session.
struct Viewer {
  std::shared_ptr<StreamCell> stream_tx;
  UpdateSender update_tx;
  Config config;
  std::shared_ptr<InfoCell> info;

  ::proto::grpc::ViewerInstanceInfo info_message() const {
    ::proto::grpc::ViewerInstanceInfo v;
    *v.mutable_info() = info->get();
    return v;
  }
};

/// A controller instance record; sessions list them beside viewers.
struct Controller {
  std::shared_ptr<InfoCell> info;
};

}  // namespace zarbo::session
