/*
 * Connects this server to a set of NATS servers and keeps the connection's state in an Events
 * record, which the client's callbacks reach through a raw pointer. join builds client options
 * twice: first without background retry, so refused credentials fail at once, then with retry, so
 * an unreachable cluster still yields a link that keeps connecting. Events turns disconnect,
 * reconnect and connect callbacks into one log line per outage, posted to the executor, plus an
 * atomic flag that publish reads. subscribe wraps each callback in a heap Handler that copies
 * payloads and posts the user function to the executor; the client frees the Handler through its
 * completion callback.
 */
#include "cluster/cluster_link.hpp"

#include <nats/nats.h>
#include <unistd.h>

#include <boost/asio/post.hpp>

#include <chrono>
#include <mutex>
#include <utility>

#include "cluster/cluster_urls.hpp"
#include "common/log.hpp"

namespace zarbo::cluster {

namespace asio = boost::asio;

namespace {

// Published results are stale within tens of milliseconds: what an outage
// holds back is at most this much, after which publishing fails at once.
constexpr int reconnect_buffer_bytes = 64 * 1024;
// A subscriber that falls this far behind drops messages rather than grow.
constexpr int pending_messages_max = 1024;
constexpr int pending_bytes_max = 4 * 1024 * 1024;

// Prefers the library's last error text for this thread and falls back to the status text when
// that is empty; everything up to and including the first "): " is dropped.
std::string last_error(natsStatus s) {
  const char* text = nats_GetLastError(nullptr);
  std::string out = text && *text ? text : natsStatus_GetText(s);
  // The library writes where in its sources the error arose; keep the
  // reason only.
  if (auto p = out.find("): "); p != std::string::npos) out = out.substr(p + 3);
  return out;
}

// Statuses that mean the cluster rejected this server rather than being out of reach; join fails
// on these instead of retrying in the background.
bool refused(natsStatus s) {
  return s == NATS_CONNECTION_AUTH_FAILED || s == NATS_NOT_PERMITTED ||
         s == NATS_SECURE_CONNECTION_REQUIRED ||
         s == NATS_SECURE_CONNECTION_WANTED || s == NATS_SSL_ERROR;
}

// Host name and configured port, e.g. host "alpha" and port 8080 give "alpha:8080"; a failed or
// empty gethostname gives "localhost:8080". Passing size - 1 keeps the last byte zero, so the
// buffer stays terminated even when the name is cut short.
std::string default_node(const Config& config) {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  return fmt::format("{}:{}", host[0] ? host : "localhost", config.port);
}

// Owns one natsOptions and destroys it on scope exit; movable so make_options can return it inside
// a Result, never assigned.
struct Options {
  natsOptions* opts = nullptr;
  Options() = default;
  Options(Options&& o) noexcept : opts(std::exchange(o.opts, nullptr)) {}
  Options& operator=(Options&&) = delete;
  ~Options() {
    if (opts) natsOptions_Destroy(opts);
  }
};

}  // namespace

struct ClusterLink::Events {
  asio::any_io_executor ex;
  std::mutex mu;
  bool down = false;  // under mu
  std::chrono::steady_clock::time_point since;
  // Read without the lock by publish and connected(); written by the callbacks and join.
  std::atomic<bool> connected{false};

  // Called on the client's threads; the line is written on the runtime.
  void lost() {
    connected.store(false, std::memory_order_release);
    {
      std::lock_guard lk(mu);
      if (down) return;
      down = true;
      since = std::chrono::steady_clock::now();
    }
    asio::post(ex, [] {
      log_err("cluster connection lost: serving this node's viewers from its "
              "own analyzers until it is back");
    });
  }
  // first is true for the connect that ends join's background retry, which logs even though no
  // disconnect callback came; a reconnect with no outage recorded logs nothing.
  void back(bool first) {
    connected.store(true, std::memory_order_release);
    double seconds;
    {
      std::lock_guard lk(mu);
      if (!down && !first) return;
      down = false;
      seconds = std::chrono::duration<double>(
                    std::chrono::steady_clock::now() - since)
                    .count();
    }
    asio::post(ex, [first, seconds] {
      if (first)
        log_out("cluster reached after {:.1f} s", seconds);
      else
        log_out("cluster connection back after {:.1f} s", seconds);
    });
  }

  static void on_disconnected(natsConnection*, void* closure) {
    static_cast<Events*>(closure)->lost();
  }
  static void on_reconnected(natsConnection*, void* closure) {
    static_cast<Events*>(closure)->back(false);
  }
  static void on_connected(natsConnection*, void* closure) {
    static_cast<Events*>(closure)->back(true);
  }
};

ClusterLink::ClusterLink(std::string node, asio::any_io_executor ex)
    : node_(std::move(node)),
      ex_(ex),
      events_(std::make_shared<Events>()) {
  // Callbacks post their log lines through this copy; ex_ stays with the link for subscription
  // handlers.
  events_->ex = std::move(ex);
}

ClusterLink::~ClusterLink() {
  // Closing and destroying the connection does not free Events, which the leaked pointer in join
  // keeps alive.
  if (nc_) {
    natsConnection_Close(nc_);
    natsConnection_Destroy(nc_);
  }
}

Result<std::shared_ptr<ClusterLink>, std::string> ClusterLink::join(
    const Config& config, asio::any_io_executor ex) {
  auto urls = split_urls(config.cluster.value_or(""));
  if (!urls) return fail(std::move(urls.error()));
  std::shared_ptr<ClusterLink> link(new ClusterLink(
      config.node.empty() ? default_node(config) : config.node, ex));

  // The client may call back after the connection is closed: what its
  // callbacks touch lives for the rest of the process (one small record
  // per joined server).
  link->replicas_ = urls->size() >= 3 ? 3 : 1;
  // The address passed to every callback is this Events, never the link, so callbacks stay valid
  // after the link is gone.
  Events* events = (new std::shared_ptr<Events>(link->events_))->get();
  std::vector<const char*> servers;
  for (const auto& u : *urls) servers.push_back(u.c_str());
  // Two tries: a plain one tells refused credentials from an unreachable
  // cluster; only the latter is retried in the background.
  auto make_options = [&](bool retry) -> Result<Options, std::string> {
    Options o;
    natsStatus s = natsOptions_Create(&o.opts);
    if (s == NATS_OK)
      s = natsOptions_SetServers(o.opts, servers.data(),
                                 static_cast<int>(servers.size()));
    if (s == NATS_OK) s = natsOptions_SetName(o.opts, link->node_.c_str());
    if (s == NATS_OK) s = natsOptions_SetNoRandomize(o.opts, false);
    if (s == NATS_OK) s = natsOptions_SetTimeout(o.opts, 2000);
    if (s == NATS_OK) s = natsOptions_SetMaxReconnect(o.opts, -1);
    if (s == NATS_OK) s = natsOptions_SetReconnectWait(o.opts, 250);
    if (s == NATS_OK) s = natsOptions_SetPingInterval(o.opts, 2000);
    if (s == NATS_OK) s = natsOptions_SetMaxPingsOut(o.opts, 2);
    if (s == NATS_OK)
      s = natsOptions_SetReconnectBufSize(o.opts, reconnect_buffer_bytes);
    if (s == NATS_OK)
      s = natsOptions_SetDisconnectedCB(o.opts, &Events::on_disconnected,
                                        events);
    if (s == NATS_OK)
      s = natsOptions_SetReconnectedCB(o.opts, &Events::on_reconnected,
                                       events);
    // TLS is switched on only when the URLs ask for it; a failure here gets its own message
    // prefix.
    if (s == NATS_OK && wants_tls(*urls)) {
      s = natsOptions_SetSecure(o.opts, true);
      if (s == NATS_OK && config.cluster_ca)
        s = natsOptions_LoadCATrustedCertificates(o.opts,
                                                  config.cluster_ca->c_str());
      if (s != NATS_OK)
        return fail(fmt::format("cluster TLS settings: {}", last_error(s)));
    }
    // Only the second attempt retries a failed connect in the background, and only it reports the
    // eventual connect through on_connected.
    if (s == NATS_OK && retry)
      s = natsOptions_SetRetryOnFailedConnect(
          o.opts, true, &Events::on_connected, events);
    if (s != NATS_OK)
      return fail(fmt::format("cluster settings: {}", last_error(s)));
    return o;
  };

  auto first = make_options(false);
  if (!first) return fail(std::move(first.error()));
  // The first options set no connected callback, so a success here sets the flag by hand.
  natsStatus s = natsConnection_Connect(&link->nc_, first->opts);
  if (s == NATS_OK) {
    link->events_->connected.store(true);
    return link;
  }
  const std::string reason = last_error(s);
  if (refused(s))
    return fail(fmt::format("cluster {} refused this server: {}",
                            redacted(*urls), reason));
  log_err("cluster {} unreachable ({}): serving this node alone and retrying",
          redacted(*urls), reason);
  {
    // The outage is recorded before the retrying attempt, so the later "reached after" line
    // measures from here.
    std::lock_guard lk(link->events_->mu);
    link->events_->down = true;
    link->events_->since = std::chrono::steady_clock::now();
  }
  auto again = make_options(true);
  if (!again) return fail(std::move(again.error()));
  // With retry on, NATS_NOT_YET_CONNECTED means the client keeps trying; the link is returned with
  // connected() false.
  s = natsConnection_Connect(&link->nc_, again->opts);
  if (s == NATS_OK) {
    // An immediate success ends the outage and logs it here.
    link->events_->back(true);
    return link;
  }
  if (s != NATS_NOT_YET_CONNECTED)
    return fail(fmt::format("cluster {}: {}", redacted(*urls), last_error(s)));
  return link;
}

bool ClusterLink::connected() const {
  return events_->connected.load(std::memory_order_acquire);
}

bool ClusterLink::publish(const std::string& subject, std::string_view data) {
  // During an outage this returns false without touching the client, so nothing is queued.
  if (!connected()) return false;
  return natsConnection_Publish(nc_, subject.c_str(), data.data(),
                                static_cast<int>(data.size())) == NATS_OK;
}

struct SubjectSubscription::Handler {
  asio::any_io_executor ex;
  std::shared_ptr<std::function<void(std::string)>> on_message;

  // The payload is copied and the message destroyed before posting, so the posted task holds
  // nothing of the client's. It keeps its own copy of on_message, which stays valid after the
  // Handler is freed.
  static void on_msg(natsConnection*, natsSubscription*, natsMsg* msg,
                     void* closure) {
    auto* h = static_cast<Handler*>(closure);
    std::string data(natsMsg_GetData(msg),
                     static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
    natsMsg_Destroy(msg);
    asio::post(h->ex, [fn = h->on_message, data = std::move(data)]() mutable {
      (*fn)(std::move(data));
    });
  }
  // The client's completion callback for the subscription: the only place a registered Handler is
  // freed.
  static void on_complete(void* closure) { delete static_cast<Handler*>(closure); }
};

std::shared_ptr<SubjectSubscription> ClusterLink::subscribe(
    const std::string& subject, std::function<void(std::string)> on_message) {
  // Freed here when subscribing fails; otherwise owned by the client until on_complete.
  auto* handler = new SubjectSubscription::Handler{
      ex_, std::make_shared<std::function<void(std::string)>>(
               std::move(on_message))};
  natsSubscription* sub = nullptr;
  natsStatus s = natsConnection_Subscribe(&sub, nc_, subject.c_str(),
                                          &SubjectSubscription::Handler::on_msg,
                                          handler);
  if (s != NATS_OK) {
    delete handler;
    log_err("cluster subscription failed: {}", last_error(s));
    return nullptr;
  }
  // Per-subscription limits from the constants above; past them the client drops messages for this
  // subscriber.
  natsSubscription_SetPendingLimits(sub, pending_messages_max,
                                    pending_bytes_max);
  natsSubscription_SetOnCompleteCB(sub, &SubjectSubscription::Handler::on_complete,
                                   handler);
  return std::make_shared<SubjectSubscription>(sub, handler);
}

SubjectSubscription::~SubjectSubscription() {
  // The client frees the handler once its last delivery has returned.
  natsSubscription_Unsubscribe(sub_);
  natsSubscription_Destroy(sub_);
}

}  // namespace zarbo::cluster
