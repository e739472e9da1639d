// Many viewer Connect streams for the sessions and fan-out benchmarks, on
// plain nghttp2 and epoll in one thread, so the client costs little next to
// the server it measures. Not part of zarbo_bench (it has its own main): the
// bench/*.py drivers compile it with
//   g++ -O2 -std=c++20 bench/viewer_load_client.cc -lnghttp2 -o
//   viewer_load_client
//
// Usage: viewer_load_client --port P [--host 127.0.0.1] [--token T]
// Streams carry the metadata "session-token: T" when --token is given.
// Commands, one per line on stdin; answers on stdout:
//   open N K        opens N streams, K per connection, in one burst; answers
//                   "opened <assigned> <failed> <seconds>" once every stream
//                   has its Assignment or failed (or after 60 s), then
//                   "connect_us <p50> <p90> <p99> <max>": submit to Assignment
//   ids             "id <stream> <instance id>" per assigned stream, then "ids
//   end" measure S FILE  records every analysis result for S seconds into FILE
//                   (binary, 24 bytes each: content hash, CLOCK_MONOTONIC ns,
//                   stream, sequence), then answers "measured <results>
//                   <heartbeats> <gaps> <client cpu s>"
//   status          "status <streams> <open> <closed> <heartbeats> <results>"
//   pending         lists streams still waiting for their Assignment on
//                   stderr, then answers "pending end"
//   close           closes every connection; answers "closed"
//   quit
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Folds seconds and nanoseconds into one 64-bit nanosecond count for the given clock.
std::uint64_t now_ns(clockid_t c) {
  timespec ts;
  clock_gettime(c, &ts);
  return std::uint64_t(ts.tv_sec) * 1000000000u + std::uint64_t(ts.tv_nsec);
}
std::uint64_t mono_ns() { return now_ns(CLOCK_MONOTONIC); }

// User plus system CPU time of the whole process. measure subtracts two readings to report what
// the client itself cost.
double cpu_seconds() {
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// ---------------------------------------------------- minimal protobuf

struct Reader {
  // A cursor over protobuf wire bytes. Once ok turns false it stays false, so next() stops every
  // later loop.
  const std::uint8_t* p;
  const std::uint8_t* end;
  bool ok = true;

  // Base-128 little-endian: 7 bits per byte, with the high bit meaning more follows. Example: 0x96
  // 0x01 gives 0x16 | (1<<7) = 150. Running out of bytes, or passing ten bytes, sets ok false and
  // returns 0.
  std::uint64_t varint() {
    std::uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (p == end) break;
      std::uint8_t b = *p++;
      v |= std::uint64_t(b & 0x7f) << shift;
      if (!(b & 0x80)) return v;
    }
    ok = false;
    return 0;
  }
  // Next field: number and wire type; false at the end or on bad input.
  bool next(std::uint32_t& field, std::uint32_t& wire) {
    if (p >= end || !ok) return false;
    std::uint64_t tag = varint();
    // The low three bits are the wire type and the rest is the field number; tag 0x0a gives field
    // 1, wire type 2.
    field = std::uint32_t(tag >> 3);
    wire = std::uint32_t(tag & 7);
    return ok;
  }
  std::string_view bytes() {
    std::uint64_t n = varint();
    // The length is checked against the bytes left, so the returned view never reaches past end.
    if (!ok || n > std::uint64_t(end - p)) {
      ok = false;
      return {};
    }
    std::string_view v(reinterpret_cast<const char*>(p), n);
    p += n;
    return v;
  }
  // Wire types 0, 1, 2 and 5 are skipped by their encoded size, with fixed sizes clamped to end.
  // Any other type, groups included, marks the input bad.
  void skip(std::uint32_t wire) {
    switch (wire) {
      case 0:
        varint();
        break;
      case 1:
        p = std::min(end, p + 8);
        break;
      case 2:
        bytes();
        break;
      case 5:
        p = std::min(end, p + 4);
        break;
      default:
        ok = false;
    }
  }
};

// The Reader points into s's bytes, so s must outlive it.
Reader reader_of(std::string_view s) {
  auto* b = reinterpret_cast<const std::uint8_t*>(s.data());
  return Reader{b, b + s.size()};
}

// The string field `inner` of the message field `outer` of `msg`.
std::string nested_string(std::string_view msg, std::uint32_t outer,
                          std::uint32_t inner) {
  // Only the first occurrence of `outer` is searched. Returns empty when either field is missing
  // or not length-delimited.
  Reader r = reader_of(msg);
  std::uint32_t f, w;
  while (r.next(f, w)) {
    if (f == outer && w == 2) {
      Reader q = reader_of(r.bytes());
      while (q.next(f, w)) {
        if (f == inner && w == 2) return std::string(q.bytes());
        q.skip(w);
      }
      return {};
    }
    r.skip(w);
  }
  return {};
}

std::uint64_t fnv1a(std::string_view s) {
  // 64-bit FNV-1a. It gives measure a fingerprint of each result's content, so records can be
  // compared across streams without storing the content.
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

// ------------------------------------------------------------- streams

struct Record {
  // Two 8-byte and two 4-byte fields make 24 bytes with no padding. measure writes these raw, so
  // this layout is the output file format.
  std::uint64_t hash;
  std::uint64_t recv_mono_ns;
  std::uint32_t stream;
  std::uint32_t sequence;
};

struct Conn;

// One Connect request. `index` equals its position in Client::streams. assigned_ns 0 means no
// Assignment yet, and last_seq -1 means no result yet.
struct Stream {
  std::uint32_t index;
  Conn* conn;
  std::string buf;  // gRPC bytes not yet parsed
  std::uint64_t submit_ns = 0;
  std::uint64_t assigned_ns = 0;
  std::string instance;
  std::int64_t last_seq = -1;
  bool failed = false;
  bool closed = false;
};

// One TCP connection and its nghttp2 client session. `out` holds serialized bytes that send has
// not yet taken. want_out mirrors whether EPOLLOUT is registered, so flush calls epoll_ctl only on
// a change.
struct Conn {
  int fd = -1;
  nghttp2_session* session = nullptr;
  std::string out;
  bool dead = false;
  bool want_out = false;
};

// A gRPC frame of one flag byte and a 4-byte length, all zero, i.e. a message of zero bytes.
const char empty_connect_body[5] = {0, 0, 0, 0,
                                    0};  // an empty ViewerConnectRequest

struct Client {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string authority;
  std::string token;
  int epfd = -1;
  std::vector<std::unique_ptr<Conn>> conns;
  std::vector<std::unique_ptr<Stream>> streams;

  // These counters only grow over the process lifetime; open, measure and status work from them or
  // from differences of snapshots.
  std::uint64_t heartbeats = 0, results = 0, gaps = 0, closed = 0;
  std::uint64_t assigned = 0, failed = 0;
  bool recording = false;
  std::vector<Record> records;

  // Only length-delimited top-level fields are examined. Field 1 counts a heartbeat. The first
  // field 2 stamps the assignment time and keeps field 1 of its submessage as the instance id;
  // later ones are ignored. Field 100 is a result.
  void on_message(Stream& s, std::string_view m) {
    Reader r = reader_of(m);
    std::uint32_t f, w;
    while (r.next(f, w)) {
      if (w != 2) {
        r.skip(w);
        continue;
      }
      std::string_view body = r.bytes();
      if (f == 1) {
        ++heartbeats;
      } else if (f == 2) {
        if (s.assigned_ns == 0) {
          s.assigned_ns = mono_ns();
          s.instance = nested_string(body, 2, 1);
          ++assigned;
        }
      } else if (f == 100) {
        on_result(s, body);
      }
    }
  }

  void on_result(Stream& s, std::string_view body) {
    const std::uint64_t t = mono_ns();
    ++results;
    std::uint64_t seq = 0;
    std::string_view content;
    Reader r = reader_of(body);
    std::uint32_t f, w;
    while (r.next(f, w)) {
      if (f == 1 && w == 0)
        seq = r.varint();
      else if (f >= 100 && w == 2)
        content = r.bytes();
      else
        r.skip(w);
    }
    // A gap is any sequence other than previous + 1: after 7, both 9 and a repeated 7 count. The
    // first result only sets the baseline. The sequence is truncated to 32 bits in the record.
    if (s.last_seq >= 0 && seq != std::uint64_t(s.last_seq) + 1) ++gaps;
    s.last_seq = std::int64_t(seq);
    if (recording)
      records.push_back({fnv1a(content), t, s.index, std::uint32_t(seq)});
  }

  // nghttp2 calls this for each DATA chunk. The chunk is appended to the stream's buffer, which is
  // then split into gRPC frames: byte 0 is a flag (ignored) and bytes 1-4 a big-endian length.
  // Example: 00 00 00 00 03 followed by 3 bytes yields one 3-byte message. An incomplete tail
  // stays for the next chunk.
  static int on_data(nghttp2_session* sess, std::uint8_t, std::int32_t id,
                     const std::uint8_t* data, std::size_t len, void* user) {
    auto* c = static_cast<Client*>(user);
    auto* s =
        static_cast<Stream*>(nghttp2_session_get_stream_user_data(sess, id));
    if (!s) return 0;
    s->buf.append(reinterpret_cast<const char*>(data), len);
    std::size_t p = 0;
    const auto* b = reinterpret_cast<const std::uint8_t*>(s->buf.data());
    while (s->buf.size() - p >= 5) {
      std::uint32_t n = (std::uint32_t(b[p + 1]) << 24) |
                        (std::uint32_t(b[p + 2]) << 16) |
                        (std::uint32_t(b[p + 3]) << 8) | b[p + 4];
      if (s->buf.size() - p - 5 < n) break;
      c->on_message(*s, std::string_view(s->buf).substr(p + 5, n));
      p += 5 + n;
    }
    // Parsed frames are erased once after the loop rather than per message, so the buffer is
    // shifted only once per chunk.
    s->buf.erase(0, p);
    return 0;
  }

  // The shared `closed` flag means a stream is counted once, whether nghttp2 or kill closes it
  // first. A close before the Assignment counts as a failure and is logged with the HTTP/2 error
  // code.
  static int on_close(nghttp2_session* sess, std::int32_t id,
                      std::uint32_t code, void* user) {
    auto* c = static_cast<Client*>(user);
    auto* s =
        static_cast<Stream*>(nghttp2_session_get_stream_user_data(sess, id));
    if (!s || s->closed) return 0;
    s->closed = true;
    ++c->closed;
    if (!s->assigned_ns) {
      s->failed = true;
      ++c->failed;
      std::fprintf(stderr,
                   "stream %u closed before its assignment (error %u)\n",
                   s->index, code);
    }
    return 0;
  }

  // Writes the whole 5-byte empty message with EOF in one call. If nghttp2 offers less room, it
  // returns deferral instead of splitting the frame.
  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf,
                           std::size_t len, std::uint32_t* flags,
                           nghttp2_data_source*, void*) {
    if (len < sizeof empty_connect_body) return NGHTTP2_ERR_DEFERRED;
    std::memcpy(buf, empty_connect_body, sizeof empty_connect_body);
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    return sizeof empty_connect_body;
  }

  Conn* new_conn() {
    auto c = std::make_unique<Conn>();
    // A fatal socket error exits the process. A connect that returns EINPROGRESS is the normal
    // nonblocking case; it completes later.
    c->fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c->fd < 0) {
      std::perror("socket");
      std::exit(2);
    }
    int one = 1;
    // Disables Nagle so small HEADERS and DATA frames go out at once instead of inflating the
    // measured connect latency.
    setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(std::uint16_t(port));
    inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    if (connect(c->fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 &&
        errno != EINPROGRESS) {
      std::perror("connect");
      c->dead = true;
    }
    nghttp2_session_callbacks* cbs;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, on_data);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, on_close);
    nghttp2_session_client_new(&c->session, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    // Sets a 1 MiB initial stream window and a 16 MiB connection window, so the server can push
    // many results before needing window updates.
    nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 20}};
    nghttp2_submit_settings(c->session, NGHTTP2_FLAG_NONE, settings, 1);
    nghttp2_session_set_local_window_size(c->session, NGHTTP2_FLAG_NONE, 0,
                                          16 << 20);
    epoll_event ev{};
    // Registered for writes from the start because the preface and SETTINGS are queued; flush
    // drops EPOLLOUT once nothing is left to send.
    ev.events = EPOLLIN | EPOLLOUT;
    ev.data.ptr = c.get();
    epoll_ctl(epfd, EPOLL_CTL_ADD, c->fd, &ev);
    c->want_out = true;
    conns.push_back(std::move(c));
    return conns.back().get();
  }

  // Requests are only queued here; they reach the wire when the event loop flushes the connection.
  // The Stream pointer becomes nghttp2 stream user data, and unique_ptr keeps its address fixed
  // while the vector grows. A failed submit is still stored, so index keeps matching position.
  void submit(Conn* c) {
    auto s = std::make_unique<Stream>();
    s->index = std::uint32_t(streams.size());
    s->conn = c;
    auto nv = [](std::string_view n, std::string_view v) {
      return nghttp2_nv{
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(n.data())),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())),
          n.size(), v.size(), NGHTTP2_NV_FLAG_NONE};
    };
    // The name/value pairs point into literals and into the members authority and token, not into
    // temporaries.
    std::vector<nghttp2_nv> h = {
        nv(":method", "POST"),
        nv(":scheme", "http"),
        nv(":authority", authority),
        nv(":path", "/proto.grpc.RemoteViewer/Connect"),
        nv("content-type", "application/grpc"),
        nv("te", "trailers")};
    if (!token.empty()) h.push_back(nv("session-token", token));
    nghttp2_data_provider body;
    body.source.ptr = nullptr;
    body.read_callback = read_body;
    s->submit_ns = mono_ns();
    if (nghttp2_submit_request(c->session, nullptr, h.data(), h.size(), &body,
                               s.get()) < 0) {
      s->failed = true;
      ++failed;
    }
    streams.push_back(std::move(s));
  }

  // Fills `out` to about 1 MiB from nghttp2, then sends. It repeats only while send takes
  // everything, and stops on a partial send or a would-block. Other send errors kill the
  // connection.
  void flush(Conn* c) {
    if (c->dead) return;
    for (;;) {
      while (c->out.size() < (1 << 20)) {
        const std::uint8_t* data;
        ssize_t n = nghttp2_session_mem_send(c->session, &data);
        if (n <= 0) break;
        c->out.append(reinterpret_cast<const char*>(data), std::size_t(n));
      }
      if (c->out.empty()) break;
      ssize_t w = ::send(c->fd, c->out.data(), c->out.size(), MSG_NOSIGNAL);
      if (w < 0) {
        // ENOTCONN is treated like EAGAIN because a nonblocking connect may still be in progress.
        if (errno == EAGAIN || errno == EINTR || errno == ENOTCONN) break;
        kill(c);
        return;
      }
      c->out.erase(0, std::size_t(w));
      if (!c->out.empty()) break;
    }
    bool want = !c->out.empty() || nghttp2_session_want_write(c->session);
    if (want != c->want_out) {
      epoll_event ev{};
      ev.events = want ? EPOLLIN | EPOLLOUT : EPOLLIN;
      ev.data.ptr = c;
      epoll_ctl(epfd, EPOLL_CTL_MOD, c->fd, &ev);
      c->want_out = want;
    }
  }

  // Marks the connection's still-open streams closed, counting unassigned ones as failed, the same
  // way on_close does. The session and Conn object stay in `conns`.
  void kill(Conn* c) {
    if (c->dead) return;
    c->dead = true;
    epoll_ctl(epfd, EPOLL_CTL_DEL, c->fd, nullptr);
    ::close(c->fd);
    for (auto& s : streams)
      if (s->conn == c && !s->closed) {
        s->closed = true;
        ++closed;
        if (!s->assigned_ns) {
          s->failed = true;
          ++failed;
        }
      }
  }

  // Reads until would-block or a short read; 0 bytes means the peer closed. nghttp2 runs on_data
  // and on_close synchronously inside mem_recv. The flush afterwards sends any acknowledgements or
  // window updates this produced.
  void on_readable(Conn* c) {
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(c->fd, buf, sizeof buf, 0);
      if (n == 0) {
        kill(c);
        return;
      }
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) break;
        kill(c);
        return;
      }
      if (nghttp2_session_mem_recv(c->session,
                                   reinterpret_cast<std::uint8_t*>(buf),
                                   std::size_t(n)) < 0) {
        kill(c);
        return;
      }
      if (std::size_t(n) < sizeof buf) break;
    }
    flush(c);
  }

  // One pass of the event loop, waiting up to `ms`.
  void poll_once(int ms) {
    epoll_event evs[256];
    int n = epoll_wait(epfd, evs, 256, ms);
    for (int i = 0; i < n; ++i) {
      if (evs[i].data.ptr == nullptr) {
        read_stdin();
        continue;
      }
      auto* c = static_cast<Conn*>(evs[i].data.ptr);
      if (c->dead) continue;
      // Error and hangup events go through on_readable, where recv reports the condition and the
      // connection is killed.
      if (evs[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) on_readable(c);
      // Checked again because on_readable may have just killed the connection.
      if (!c->dead && (evs[i].events & EPOLLOUT)) flush(c);
    }
  }

  std::string stdin_buf;
  std::vector<std::string> lines;
  bool stdin_eof = false;

  // Splits stdin into complete lines and keeps any partial tail for the next read. EOF or a read
  // error removes fd 0 from epoll.
  void read_stdin() {
    char b[4096];
    ssize_t n = ::read(0, b, sizeof b);
    if (n <= 0) {
      stdin_eof = true;
      epoll_ctl(epfd, EPOLL_CTL_DEL, 0, nullptr);
      return;
    }
    stdin_buf.append(b, std::size_t(n));
    std::size_t pos;
    while ((pos = stdin_buf.find('\n')) != std::string::npos) {
      lines.push_back(stdin_buf.substr(0, pos));
      stdin_buf.erase(0, pos + 1);
    }
  }

  void open(std::size_t n, std::size_t per_conn) {
    const std::size_t first = streams.size();
    const std::uint64_t a0 = assigned, f0 = failed;
    const std::uint64_t t0 = mono_ns();
    // Groups streams per_conn to a connection; e.g. n=10, k=4 opens three connections carrying 4,
    // 4 and 2 streams.
    for (std::size_t i = 0; i < n; i += per_conn) {
      Conn* c = new_conn();
      for (std::size_t k = 0; k < per_conn && i + k < n; ++k) submit(c);
    }
    const std::uint64_t deadline = t0 + 60'000'000'000ull;
    // Progress is counted from the snapshots a0 and f0, so streams from earlier bursts do not
    // count toward this one.
    while (assigned + failed - a0 - f0 < n && mono_ns() < deadline)
      poll_once(50);
    std::vector<std::uint64_t> us;
    for (std::size_t i = first; i < streams.size(); ++i)
      if (streams[i]->assigned_ns)
        us.push_back((streams[i]->assigned_ns - streams[i]->submit_ns) / 1000);
    std::sort(us.begin(), us.end());
    // Nearest rank by index q*size, clamped to the last value. With 10 latencies, q=0.5 picks
    // index 5 and q=0.99 picks index 9, the maximum.
    auto pct = [&](double q) -> std::uint64_t {
      if (us.empty()) return 0;
      return us[std::min(us.size() - 1, std::size_t(q * double(us.size())))];
    };
    std::printf("opened %llu %llu %.3f\n", (unsigned long long)(assigned - a0),
                (unsigned long long)(failed - f0),
                double(mono_ns() - t0) / 1e9);
    std::printf("connect_us %llu %llu %llu %llu\n",
                (unsigned long long)pct(0.5), (unsigned long long)pct(0.9),
                (unsigned long long)pct(0.99),
                (unsigned long long)(us.empty() ? 0 : us.back()));
    std::fflush(stdout);
  }

  void measure(double seconds, const std::string& file) {
    records.clear();
    // Reserves room for about 70000 results per second to limit reallocation while recording.
    records.reserve(std::size_t(seconds * 70000));
    const std::uint64_t r0 = results, h0 = heartbeats, g0 = gaps;
    const double c0 = cpu_seconds();
    recording = true;
    const std::uint64_t end = mono_ns() + std::uint64_t(seconds * 1e9);
    for (std::uint64_t t; (t = mono_ns()) < end;)
      poll_once(int(std::max<std::uint64_t>(1, (end - t) / 1000000)));
    recording = false;
    const double cpu = cpu_seconds() - c0;
    // If the file cannot be opened, nothing is written, but the counts are still reported.
    if (FILE* f = std::fopen(file.c_str(), "wb")) {
      std::fwrite(records.data(), sizeof(Record), records.size(), f);
      std::fclose(f);
    }
    std::printf("measured %llu %llu %llu %.3f\n",
                (unsigned long long)(results - r0),
                (unsigned long long)(heartbeats - h0),
                (unsigned long long)(gaps - g0), cpu);
    std::fflush(stdout);
  }

  void close_all() {
    for (auto& c : conns) kill(c.get());
    std::printf("closed\n");
    std::fflush(stdout);
  }

  // Handles queued lines one at a time. open and measure poll internally, so stdin read meanwhile
  // just queues further lines. After stdin EOF, the queue is still drained.
  int run() {
    authority = host + ":" + std::to_string(port);
    epfd = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    epoll_ctl(epfd, EPOLL_CTL_ADD, 0, &ev);
    while (!stdin_eof || !lines.empty()) {
      if (lines.empty()) {
        poll_once(1000);
        continue;
      }
      std::istringstream in(lines.front());
      lines.erase(lines.begin());
      std::string cmd;
      in >> cmd;
      if (cmd == "open") {
        // k defaults to 1 and is clamped to at least 1, so the grouping loop in open always
        // advances.
        std::size_t n = 0, k = 1;
        in >> n >> k;
        open(n, std::max<std::size_t>(1, k));
      } else if (cmd == "ids") {
        for (auto& s : streams)
          if (s->assigned_ns && !s->closed)
            std::printf("id %u %s\n", s->index, s->instance.c_str());
        std::printf("ids end\n");
        std::fflush(stdout);
      } else if (cmd == "measure") {
        double secs = 0;
        std::string file;
        in >> secs >> file;
        measure(secs, file);
      } else if (cmd == "status") {
        // The open count is streams minus closed, so streams that failed at submit and were never
        // closed are counted as open.
        std::printf("status %zu %llu %llu %llu %llu\n", streams.size(),
                    (unsigned long long)(streams.size() - closed),
                    (unsigned long long)closed, (unsigned long long)heartbeats,
                    (unsigned long long)results);
        std::fflush(stdout);
      } else if (cmd == "pending") {
        for (auto& s : streams)
          if (!s->assigned_ns && !s->closed) {
            Conn* c = s->conn;
            std::fprintf(stderr,
                         "pending %u: conn fd %d dead %d out %zu want_read %d "
                         "want_write %d\n",
                         s->index, c->fd, int(c->dead), c->out.size(),
                         nghttp2_session_want_read(c->session),
                         nghttp2_session_want_write(c->session));
          }
        std::printf("pending end\n");
        std::fflush(stdout);
      } else if (cmd == "close") {
        close_all();
      } else if (cmd == "quit") {
        break;
      }
    }
    return 0;
  }
};

}  // namespace

int main(int argc, char** argv) {
  Client c;
  // Options are taken in pairs; a lone trailing argument is ignored. atoi gives 0 for non-numbers,
  // which the port check then rejects.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view k = argv[i];
    if (k == "--port")
      c.port = std::atoi(argv[i + 1]);
    else if (k == "--host")
      c.host = argv[i + 1];
    else if (k == "--token")
      c.token = argv[i + 1];
    else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  if (c.port <= 0) {
    std::fprintf(stderr, "usage: %s --port P [--host H] [--token T]\n",
                 argv[0]);
    return 2;
  }
  // Raises the soft descriptor limit to the hard one, since each connection holds one descriptor.
  rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  return c.run();
}
