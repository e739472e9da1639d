#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/config.hpp"
#include "common/result.hpp"

typedef struct __natsConnection natsConnection;
typedef struct __natsSubscription natsSubscription;

namespace zarbo::cluster {

class SubjectSubscription;

/// This server's connection to the cluster's NATS servers. It reconnects
/// by itself for as long as it lives; while the cluster is out of reach
/// publishing fails at once (nothing queues beyond a small reconnect
/// buffer) and every node goes on serving its own viewers. Each outage is
/// one line when it starts and one when it ends, never one per message.
/// The client library's callbacks are handed to the runtime's executor.
/// Thread safety: any thread.
class ClusterLink : public std::enable_shared_from_this<ClusterLink> {
 public:
  /// Connects to `config.cluster`. Blocks for at most a few seconds: run it
  /// off the runtime. Refused credentials (or a refused TLS handshake)
  /// fail with the server's reason; an unreachable cluster does not fail:
  /// the link says so once and keeps trying in the background.
  static Result<std::shared_ptr<ClusterLink>, std::string> join(
      const Config& config, boost::asio::any_io_executor ex);

  ~ClusterLink();
  ClusterLink(const ClusterLink&) = delete;
  ClusterLink& operator=(const ClusterLink&) = delete;

  /// This server's name in the cluster.
  const std::string& node() const { return node_; }

  /// Publishes `data` on `subject` without waiting; false when the cluster
  /// is out of reach (the outage line covers it).
  bool publish(const std::string& subject, std::string_view data);

  /// Calls `on_message` on the executor with each message's payload on
  /// `subject` until the returned subscription is dropped. Survives
  /// outages: the client subscribes again when it reconnects. Null when
  /// the client refuses the subject.
  std::shared_ptr<SubjectSubscription> subscribe(
      const std::string& subject, std::function<void(std::string)> on_message);

  /// Copies of the shared state to keep: three when the setting names three
  /// or more NATS servers (a NATS cluster), else one.
  int replicas() const { return replicas_; }

  /// True while connected.
  bool connected() const;

  /// The client's connection, for the key-value stores of this folder.
  natsConnection* connection() const { return nc_; }

  const boost::asio::any_io_executor& executor() const { return ex_; }

  /// Events of the connection, shared with the client's callbacks, which
  /// may outlive nothing but this state.
  struct Events;

 private:
  ClusterLink(std::string node, boost::asio::any_io_executor ex);

  const std::string node_;
  const boost::asio::any_io_executor ex_;
  std::shared_ptr<Events> events_;
  natsConnection* nc_ = nullptr;
  int replicas_ = 1;
};

/// One subscription of a ClusterLink; dropping it unsubscribes.
class SubjectSubscription {
 public:
  struct Handler;
  SubjectSubscription(natsSubscription* sub, Handler* handler)
      : sub_(sub), handler_(handler) {}
  ~SubjectSubscription();
  SubjectSubscription(const SubjectSubscription&) = delete;
  SubjectSubscription& operator=(const SubjectSubscription&) = delete;

 private:
  natsSubscription* sub_;
  Handler* handler_;  // freed by the client once it delivers no more
};

}  // namespace zarbo::cluster
