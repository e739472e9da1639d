// Viewers the way phones reach the server: one TCP connection per viewer,
// HTTP/1.1, gRPC-Web (binary) with the response streamed in chunks. One
// thread and epoll, no libraries beyond libc, so the client costs little
// next to the server it measures:
//   g++ -O2 -std=c++20 bench/grpc_web_load_client.cc -o grpc_web_load_client
//
// Opens --viewers Connect calls at once (into --session-token), waits for
// their Assignments, optionally plays the controller (--subscribe 1: adds an
// input and a spectral analyzer and subscribes every viewer, over gRPC-Web
// too), warms up, then counts over a window, per viewer, the analysis
// results and the sequence gaps (a subscription numbers its results 0, 1,
// 2, ...), and reports delivered msg/s, per-viewer rates, inter-arrival
// p50/p99, latency p50/p99 when `sequence` carries a CLOCK_REALTIME send time
// (a benchmark producer's), connect latency (request sent to Assignment),
// and with --server-pid the server's CPU, RSS, system calls and context
// switches per delivered message (the last two through `perf stat`).
// --probe-ms P calls --probe-method (GetSessions by default) every P ms on a
// connection of its own for the whole run and reports its latency during the
// connect burst and during the window (with --viewers 0 it only probes, e.g.
// beside another client). The probe carries the session token and the
// controller's instance id.
// The last line is "RESULT {json}".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using u64 = std::uint64_t;

u64 clock_ns(clockid_t c) {
  timespec ts;
  clock_gettime(c, &ts);
  // This gives nanoseconds since the clock's epoch as one 64-bit count. For CLOCK_REALTIME the
  // epoch is 1970, which is the scale of the send times carried in sequence.
  return u64(ts.tv_sec) * 1000000000u + u64(ts.tv_nsec);
}
u64 mono() { return clock_ns(CLOCK_MONOTONIC); }

// This client's own user plus system CPU in seconds. main turns it into "client cpu" to show
// whether the client itself was the limit.
double self_cpu() {
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

double proc_cpu(int pid) {  // utime + stime, seconds
  std::string s = slurp("/proc/" + std::to_string(pid) + "/stat");
  // The command name in parentheses may contain spaces, so parsing starts after the last ')'.
  // Skipping ") " makes field 3 the first token; fields 14 and 15 are utime and stime in clock
  // ticks.
  auto p = s.rfind(')');
  // A result of -1 means the stat file could not be parsed, for example when the process is gone.
  if (p == std::string::npos) return -1;
  std::istringstream in(s.substr(p + 2));
  std::string tok;
  double t = 0;
  for (int field = 3; in >> tok && field <= 15; ++field)
    if (field >= 14) t += std::atof(tok.c_str());
  return t / double(sysconf(_SC_CLK_TCK));
}

// This returns the number after key on the first matching line, for example "VmRSS:   51200 kB"
// gives 51200. It returns -1 when no line starts with key.
long proc_status(int pid, const char* key) {
  std::istringstream in(slurp("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0)
      return std::atol(line.c_str() + std::strlen(key));
  return -1;
}

double machine_busy() {  // busy seconds of all cores
  std::istringstream in(slurp("/proc/stat"));
  std::string cpu;
  unsigned long long v[8] = {};
  in >> cpu;
  for (auto& x : v) in >> x;
  // The first line of /proc/stat sums all cores as user, nice, system, idle, iowait, irq, softirq,
  // steal. Idle and iowait (v[3], v[4]) are left out of "busy".
  return double(v[0] + v[1] + v[2] + v[5] + v[6] + v[7]) /
         double(sysconf(_SC_CLK_TCK));
}

// Microsecond histogram: 1 us steps to 1 ms, 10 us to 100 ms, 1 ms to 10 s.
struct Histogram {
  // There are 1000 buckets of 1 µs, then 9900 of 10 µs up to 100 ms, then 9900 of 1 ms up to 10 s,
  // then one overflow bucket.
  std::vector<u64> b = std::vector<u64>(1000 + 9900 + 9900 + 1);
  u64 n = 0;
  void add_ns(u64 ns) {
    u64 us = ns / 1000;
    // Examples: 2500 µs goes to 1000 + 150 = bucket 1150, and 250000 µs goes to 10900 + 150 =
    // bucket 11050.
    std::size_t i = us < 1000       ? us
                    : us < 100000   ? 1000 + (us - 1000) / 10
                    : us < 10000000 ? 10900 + (us - 100000) / 1000
                                    : b.size() - 1;
    ++b[i];
    ++n;
  }
  double ms(
      double q) const {  // upper edge of the bucket holding q; -1 if empty
    if (!n) return -1;
    // want is a 1-based rank: q = 0.5 over n = 101 gives rank 51, the median, and q = 1 gives rank
    // n, the largest sample.
    u64 want = u64(q * double(n - 1)) + 1, seen = 0;
    for (std::size_t i = 0; i < b.size(); ++i)
      if ((seen += b[i]) >= want)
        return (i < 1000    ? i + 1.0
                : i < 10900 ? 1000 + (i - 999) * 10.0
                            : 100000 + (i - 10899) * 1000.0) /
               1000;
    return 1e4;
  }
};

// ------------------------------------------------------ protobuf, by hand

struct Pb {
  const unsigned char* p;
  const unsigned char* end;
  // ok turns false on the first malformed byte and stays false. That stops next, so every loop
  // over next ends on bad input.
  bool ok = true;
  explicit Pb(std::string_view s)
      : p(reinterpret_cast<const unsigned char*>(s.data())),
        end(p + s.size()) {}
  // This reads a little-endian base-128 varint: 7 bits per byte, ending at the first byte whose
  // top bit is clear. For example, 0xAC 0x02 gives 0x2C | 2 << 7 = 300. Running off the end or
  // past 64 bits clears ok and yields 0.
  u64 varint() {
    u64 v = 0;
    for (int shift = 0; p < end && shift < 64; shift += 7) {
      unsigned char c = *p++;
      v |= u64(c & 0x7f) << shift;
      if (!(c & 0x80)) return v;
    }
    ok = false;
    return 0;
  }
  // A tag is field << 3 | wire type, so tag 0x0A is field 1 with wire type 2. The function returns
  // false at the end of the buffer or after any error.
  bool next(unsigned& field, unsigned& wire) {
    if (p >= end || !ok) return false;
    u64 tag = varint();
    field = unsigned(tag >> 3);
    wire = unsigned(tag & 7);
    return ok;
  }
  std::string_view bytes() {
    u64 n = varint();
    // A length beyond the remaining bytes marks the message malformed and returns an empty view,
    // so nothing is read past the end.
    if (!ok || n > u64(end - p)) return ok = false, std::string_view{};
    std::string_view v(reinterpret_cast<const char*>(p), n);
    p += n;
    return v;
  }
  void skip(unsigned wire) {
    // The wire types are 0 varint, 1 fixed 64-bit, 2 length-delimited, and 5 fixed 32-bit. Any
    // other type, or a fixed field cut short, clears ok.
    if (wire == 0)
      varint();
    else if (wire == 2)
      bytes();
    else if (wire == 1 && end - p >= 8)
      p += 8;
    else if (wire == 5 && end - p >= 4)
      p += 4;
    else
      ok = false;
  }
  // The first length-delimited field `f`, empty when absent.
  static std::string_view field(std::string_view msg, unsigned f) {
    // Only top-level fields of msg are searched. Nested fields are reached by calling this again
    // on the result.
    Pb r(msg);
    unsigned g, w;
    while (r.next(g, w)) {
      if (g == f && w == 2) return r.bytes();
      r.skip(w);
    }
    return {};
  }
};

void put_varint(std::string& s, u64 v) {
  while (v >= 0x80) s += char(v | 0x80), v >>= 7;
  s += char(v);
}
void put_bytes(std::string& s, unsigned field, std::string_view v) {
  // This writes the tag with wire type 2, then the length, then the bytes; for field 10 the tag is
  // 10 << 3 | 2 = 82.
  put_varint(s, field << 3 | 2);
  put_varint(s, v.size());
  s += v;
}

// -------------------------------------------------------------- the calls

struct Options {
  // These defaults hold unless parse_args overwrites them from "--name value" pairs. opt is read
  // everywhere after that.
  std::string host = "127.0.0.1", token, controller_id = "bench-controller",
              label, per_viewer,
              probe_method = "/proto.grpc.RemoteController/GetSessions";
  int port = 9000, server_pid = 0;
  // Where the controller's calls go when not to --port (a cluster's sound
  // box, its viewers on an edge); 0: --port.
  int controller_port = 0;
  long viewers = 100;
  // seconds is the measured window and warmup runs before it. period_ms is used only for the ideal
  // rate: 1000 / 16 = 62.5 results per second per viewer.
  double seconds = 20, warmup = 5, connect_timeout = 30, subscribe_timeout = 60,
         period_ms = 16, probe_ms = 0;
  // syscalls only takes effect when server_pid is also set, because perf attaches to that pid.
  bool subscribe = false, syscalls = false;
  int controller_conns = 8;
  int playout_delay_ms = -1;  // the session's; -1 leaves the server's default
};
Options opt;

// A VIEWER connection carries one long Connect stream. A UNARY connection carries controller or
// probe calls one after another on a keep-alive connection.
enum class Kind { VIEWER, UNARY };

// One connection, one call at a time (keep-alive for unary calls).
struct Conn {
  Kind kind;
  int fd = -1;
  // dead is set once the peer closes or a send or recv fails, and such a connection is skipped
  // from then on. want_out tracks whether EPOLLOUT is currently registered.
  bool dead = false, want_out = false;
  std::string out;    // request bytes the socket has not taken yet
  std::string in;     // response bytes not parsed yet
  // This holds the part of a frame split across body pieces until the rest arrives.
  std::string frame;  // gRPC-Web bytes of an unfinished frame
  // HTTP/1.1 response parsing
  enum class St {
    HEAD,
    CHUNK_SIZE,
    CHUNK_DATA,
    CHUNK_END,
    TRAILERS,
    LENGTH,
    DONE
  } st = St::HEAD;
  u64 left = 0;  // bytes left in the chunk or the content-length body
  // This is -1 until a grpc-status is seen, either in the trailer frame or in the response headers
  // of a trailers-only answer.
  int http_status = 0, grpc_status = -1;
  // This is the monotonic time the current request was queued. In the subscribe phase, 0 marks a
  // controller connection whose last call is already counted.
  u64 start_ns = 0;
  // viewer
  std::size_t index = 0;
  std::string instance;
  bool assigned = false, ended = false;
  // The -1 start means the first result is never counted as a gap.
  long long last_seq = -1;
  u64 last_ns = 0, results = 0, gaps = 0, lost = 0, max_gap_ns = 0;
  // unary
  std::string message;  // the response message
  bool busy = false;
};

struct Stats {
  bool measuring = false;
  u64 assigned = 0, ended = 0, bad = 0, heartbeats = 0, not_timestamp = 0,
      parse_errors = 0;
  Histogram latency, interval, connect, probe_burst, probe_window;
  // Sequences above this value are read as send times in ns; values at or below it are read as
  // counts. main sets it once.
  long long realtime_gate = 0;
} S;

int epfd = -1;

// The connect is non-blocking, so EINPROGRESS is the normal answer and the request waits in out
// until EPOLLOUT. Any other failure ends the whole client. TCP_NODELAY stops Nagle from holding
// back small requests.
int connect_to(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    perror("socket");
    std::exit(1);
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  inet_pton(AF_INET, opt.host.c_str(), &a.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 &&
      errno != EINPROGRESS) {
    perror("connect");
    std::exit(1);
  }
  return fd;
}

void watch(Conn* c, int op) {
  epoll_event ev{};
  // EPOLLOUT is included only while bytes wait to be sent. data.ptr carries the Conn back out of
  // epoll_wait.
  ev.events = EPOLLIN | (c->want_out ? EPOLLOUT : 0u);
  ev.data.ptr = c;
  epoll_ctl(epfd, op, c->fd, &ev);
}

// This sends as much as the socket takes and leaves the rest in out. EAGAIN and ENOTCONN both mean
// "not yet", because a non-blocking connect may still be in progress. The epoll mask is changed
// only when want_out flips, which saves a system call per send.
void flush(Conn* c) {
  bool wanted = c->want_out;
  while (!c->out.empty() && !c->dead) {
    ssize_t w = send(c->fd, c->out.data(), c->out.size(), MSG_NOSIGNAL);
    if (w < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTCONN)
        c->dead = true;
      break;
    }
    c->out.erase(0, std::size_t(w));
  }
  c->want_out = !c->out.empty() && !c->dead;
  if (c->want_out != wanted && !c->dead) watch(c, EPOLL_CTL_MOD);
}

// Queues a gRPC-Web POST of one framed message.
void request(Conn* c, std::string_view method, std::string_view message,
             bool controller) {
  std::string body(5, '\0');
  u64 n = message.size();
  // This builds the 5-byte gRPC-Web prefix: flag byte 0 for a data frame, then a 4-byte big-endian
  // length. A 300-byte message gives 00 00 00 01 2C.
  for (int i = 0; i < 4; ++i) body[4 - i] = char(n >> (8 * i));
  body += message;
  std::string& o = c->out;
  o += "POST ";
  o += method;
  o += " HTTP/1.1\r\nhost: " + opt.host + ":" + std::to_string(opt.port) +
       "\r\ncontent-type: application/grpc-web+proto\r\nx-grpc-web: "
       "1\r\ncontent-length: " +
       std::to_string(body.size()) + "\r\n";
  // The session token goes on every call. instance-id is added only to controller and probe calls.
  if (!opt.token.empty()) o += "session-token: " + opt.token + "\r\n";
  if (controller) o += "instance-id: " + opt.controller_id + "\r\n";
  o += "\r\n";
  o += body;
  // The parse state is reset before sending, so a keep-alive connection parses each response from
  // its status line again. start_ns also restarts here.
  c->st = Conn::St::HEAD;
  c->grpc_status = -1;
  c->message.clear();
  c->busy = true;
  c->start_ns = mono();
  flush(c);
}

// This walks the top-level fields of one Connect response. Field 1 counts as a heartbeat. The
// first field 2 is the assignment, and its nested field 2, then field 1, gives the instance id.
// Field 100 is a result whose field 1 varint is the sequence.
void on_viewer_message(Conn* c, std::string_view m) {
  Pb r(m);
  unsigned f, w;
  while (r.next(f, w)) {
    if (w != 2) {
      r.skip(w);
      continue;
    }
    std::string_view v = r.bytes();
    if (f == 1) {
      ++S.heartbeats;
    } else if (f == 2 && !c->assigned) {
      c->assigned = true;
      c->instance = std::string(Pb::field(Pb::field(v, 2), 1));
      ++S.assigned;
      // Connect latency runs from queuing the Connect request to this first assignment.
      S.connect.add_ns(mono() - c->start_ns);
    } else if (f == 100) {
      Pb q(v);
      unsigned g, x;
      u64 seq = 0;
      while (q.next(g, x)) {
        if (g == 1 && x == 0)
          seq = q.varint();
        else
          q.skip(x);
      }
      u64 now = mono();
      // Outside the window, last_seq and last_ns are still updated below. The first counted result
      // therefore measures its interval and gap against the result just before the window.
      if (S.measuring) {
        ++c->results;
        if (c->last_ns) {
          S.interval.add_ns(now - c->last_ns);
          c->max_gap_ns = std::max(c->max_gap_ns, now - c->last_ns);
        }
        // A counted sequence must go up by one; a timestamp gives latency.
        if (seq > u64(S.realtime_gate)) {
          u64 rt = clock_ns(CLOCK_REALTIME);
          if (rt >= seq) S.latency.add_ns(rt - seq);
        } else {
          ++S.not_timestamp;
          // Each break in +1 order counts one gap, and lost grows only on forward jumps. Going
          // from 10 to 14 adds one gap and 3 lost; a step backwards adds a gap and nothing lost.
          if (c->last_seq >= 0 && (long long)seq != c->last_seq + 1) {
            ++c->gaps;
            if ((long long)seq > c->last_seq) c->lost += seq - c->last_seq - 1;
          }
        }
      }
      c->last_seq = (long long)seq;
      c->last_ns = now;
    }
  }
  if (!r.ok) ++S.parse_errors;
}

void on_call_end(Conn* c) {
  if (c->kind == Kind::VIEWER) {
    c->ended = true;
    ++S.ended;
    // A call counts as bad unless HTTP is 200 and grpc-status is 0. Only the first bad end is
    // printed, but every one is counted.
    if (c->http_status != 200 || c->grpc_status != 0) {
      if (S.bad++ == 0)
        std::fprintf(stderr, "viewer call ended: http %d grpc-status %d\n",
                     c->http_status, c->grpc_status);
    }
  } else {
    c->busy = false;
  }
}

// gRPC-Web frames of the body: data frames carry messages, the frame with
// the top bit set carries the trailers (grpc-status).
void on_body(Conn* c, const char* p, std::size_t n) {
  auto one = [c](unsigned char flags, std::string_view payload) {
    // The top-bit flag marks the trailer frame, a text block of header lines. The number after
    // "grpc-status:" is read from it. A unary response keeps only its last data message.
    if (flags & 0x80) {
      auto at = payload.find("grpc-status:");
      if (at != std::string_view::npos)
        c->grpc_status = std::atoi(payload.data() + at + 12);
    } else if (c->kind == Kind::VIEWER) {
      on_viewer_message(c, payload);
    } else {
      c->message.assign(payload);
    }
  };
  auto parse = [&](const char* b, std::size_t len) {
    std::size_t off = 0;
    // A frame is handed on only once its full payload is present. parse returns how many bytes it
    // used, and the caller keeps the rest.
    while (len - off >= 5) {
      // The payload length is bytes 1 to 4 of the frame header, big-endian.
      u64 m = (u64(u64((unsigned char)b[off + 1])) << 24) |
              (u64((unsigned char)b[off + 2]) << 16) |
              (u64((unsigned char)b[off + 3]) << 8) |
              u64((unsigned char)b[off + 4]);
      if (len - off - 5 < m) break;
      one((unsigned char)b[off], {b + off + 5, m});
      off += 5 + m;
    }
    return off;
  };
  // When nothing is carried over, frames are parsed straight from the incoming piece and only the
  // unused tail is copied.
  if (c->frame.empty()) {
    std::size_t used = parse(p, n);
    c->frame.assign(p + used, n - used);
  } else {
    c->frame.append(p, n);
    c->frame.erase(0, parse(c->frame.data(), c->frame.size()));
  }
}

// This is a case-insensitive prefix test, so name must already be lower case.
bool iequals_prefix(std::string_view line, std::string_view name) {
  if (line.size() < name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i)
    if (std::tolower((unsigned char)line[i]) != name[i]) return false;
  return true;
}

// Parses the HTTP/1.1 response in `data`; returns the bytes consumed.
std::size_t on_bytes(Conn* c, const char* data, std::size_t n) {
  using St = Conn::St;
  std::size_t off = 0;
  while (off < n && c->st != St::DONE) {
    std::string_view rest(data + off, n - off);
    switch (c->st) {
      case St::HEAD: {
        auto e = rest.find("\r\n\r\n");
        if (e == std::string_view::npos) return off;
        std::string_view head = rest.substr(0, e);
        off += e + 4;
        // The status line reads "HTTP/1.1 200 OK", so the status code starts at offset 9.
        c->http_status = head.size() > 12 ? std::atoi(head.data() + 9) : 0;
        // With neither a chunked transfer nor a length, st stays LENGTH with left at 0 and the
        // call ends below. This is how a trailers-only answer finishes.
        c->st = St::LENGTH;
        c->left = 0;
        // The search starts at the first CRLF, so the status line is never taken as a header.
        for (std::size_t at = head.find("\r\n");
             at != std::string_view::npos;) {
          std::size_t nx = head.find("\r\n", at + 2);
          std::string_view line = head.substr(
              at + 2, nx == std::string_view::npos ? nx : nx - at - 2);
          if (iequals_prefix(line, "transfer-encoding:") &&
              line.find("chunked") != std::string_view::npos)
            c->st = St::CHUNK_SIZE;
          else if (iequals_prefix(line, "content-length:"))
            c->left = std::strtoull(line.data() + 15, nullptr, 10);
          else if (iequals_prefix(line,
                                  "grpc-status:"))  // trailers-only answer
            c->grpc_status = std::atoi(line.data() + 12);
          at = nx;
        }
        if (c->st == St::LENGTH && c->left == 0) {
          c->st = St::DONE;
          on_call_end(c);
        }
        break;
      }
      case St::CHUNK_SIZE: {
        auto e = rest.find("\r\n");
        if (e == std::string_view::npos) return off;
        // The chunk size is hex, and strtoull stops at any extension after it. Size 0 marks the
        // last chunk, after which only trailer lines follow.
        c->left = std::strtoull(rest.data(), nullptr, 16);
        off += e + 2;
        c->st = c->left ? St::CHUNK_DATA : St::TRAILERS;
        break;
      }
      case St::CHUNK_DATA:
      case St::LENGTH: {
        // A chunk or body may span reads. Whatever part of it is here goes to on_body, and left
        // carries the remainder into the next read.
        std::size_t k = std::min<u64>(c->left, rest.size());
        on_body(c, rest.data(), k);
        off += k;
        c->left -= k;
        if (c->left == 0) {
          if (c->st == St::CHUNK_DATA) {
            c->st = St::CHUNK_END;
          } else {
            c->st = St::DONE;
            on_call_end(c);
          }
        }
        break;
      }
      // This consumes the CRLF that closes each chunk's data.
      case St::CHUNK_END:
        if (rest.size() < 2) return off;
        off += 2;
        c->st = St::CHUNK_SIZE;
        break;
      case St::TRAILERS: {
        auto e = rest.find("\r\n");
        if (e == std::string_view::npos) return off;
        off += e + 2;
        // An empty line ends the trailers and with them the response.
        if (e == 0) {
          c->st = St::DONE;
          on_call_end(c);
        }
        break;
      }
      case St::DONE:
        break;
    }
  }
  return off;
}

// One 256 KiB receive buffer serves every connection, because the single thread handles one read
// at a time.
std::vector<char> rbuf(1 << 18);

void on_readable(Conn* c) {
  for (;;) {
    ssize_t r = recv(c->fd, rbuf.data(), rbuf.size(), 0);
    if (r <= 0) {
      // A return of 0 is an orderly close. Errors other than EAGAIN kill the connection.
      if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) c->dead = true;
      break;
    }
    if (c->in.empty()) {
      std::size_t used = on_bytes(c, rbuf.data(), std::size_t(r));
      // Unparsed bytes stay in `in` until more arrive. When `in` is empty, parsing runs straight
      // from rbuf.
      c->in.assign(rbuf.data() + used, std::size_t(r) - used);
    } else {
      c->in.append(rbuf.data(), std::size_t(r));
      c->in.erase(0, on_bytes(c, c->in.data(), c->in.size()));
    }
    // A short read means the socket is drained for now; a full buffer may have left more, so it
    // reads again.
    if (std::size_t(r) < rbuf.size()) break;
  }
  if (c->dead) {
    // A dead viewer counts as ended and bad once. The fd leaves epoll but stays open until main
    // closes every fd.
    if (c->kind == Kind::VIEWER && !c->ended) {
      c->ended = true;
      ++S.ended;
      if (S.bad++ == 0)
        std::fprintf(stderr, "viewer connection closed by the server\n");
    }
    c->busy = false;
    epoll_ctl(epfd, EPOLL_CTL_DEL, c->fd, nullptr);
  }
}

std::vector<std::unique_ptr<Conn>> conns;

Conn* open_conn(Kind kind) {
  auto c = std::make_unique<Conn>();
  c->kind = kind;
  // Controller and probe calls go to --controller-port when it is set; viewers always go to
  // --port.
  c->fd = connect_to(kind == Kind::UNARY && opt.controller_port
                         ? opt.controller_port
                         : opt.port);
  c->want_out = true;  // the request goes out once connected
  watch(c.get(), EPOLL_CTL_ADD);
  conns.push_back(std::move(c));
  return conns.back().get();
}

Conn* probe = nullptr;
u64 next_probe_ns = 0;

// A probe fires at most once per period and never overlaps: when the previous probe is still busy,
// this tick is skipped and the next due time still moves on.
void tick_probe(u64 now) {
  if (!probe || probe->dead || now < next_probe_ns) return;
  next_probe_ns = now + u64(opt.probe_ms * 1e6);
  if (!probe->busy) request(probe, opt.probe_method, "", true);
}

// Runs the loop until `until` (monotonic ns) or until `done()`.
template <class F>
void run(u64 until, F done) {
  epoll_event ev[256];
  while (!done()) {
    u64 now = mono();
    if (now >= until) return;
    u64 wait = until - now;
    if (probe)
      wait = std::min(wait, next_probe_ns > now ? next_probe_ns - now : 0);
    int k =
        epoll_wait(epfd, ev, 256, int(std::min<u64>(wait / 1000000 + 1, 100)));
    for (int i = 0; i < k; ++i) {
      auto* c = static_cast<Conn*>(ev[i].data.ptr);
      if (c->dead) continue;
      // Writes are handled before reads. A connect that completes signals EPOLLOUT, which sends
      // the queued request.
      if (ev[i].events & EPOLLOUT) flush(c);
      if (ev[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
        bool was_busy = c->busy;
        on_readable(c);
        // A probe that went from busy to idle during this read has finished. Its duration goes to
        // the burst histogram before the window and to the window histogram during it.
        if (c == probe && was_busy && !c->busy)
          (S.measuring ? S.probe_window : S.probe_burst)
              .add_ns(mono() - c->start_ns);
      }
    }
    tick_probe(mono());
  }
}

// A unary controller call, waited for; exits when it fails.
std::string call(Conn* c, std::string_view method, std::string_view message,
                 u64 deadline) {
  request(c, std::string("/proto.grpc.RemoteController/") + std::string(method),
          message, true);
  // This stops as soon as the connection is idle or dead, or at the deadline.
  run(deadline, [c] { return !c->busy || c->dead; });
  // A call still busy at the deadline, or one ending with a non-zero grpc-status, ends the program
  // with exit status 1.
  if (c->busy || c->grpc_status != 0) {
    std::fprintf(stderr, "%.*s failed: http %d grpc-status %d\n",
                 int(method.size()), method.data(), c->http_status,
                 c->grpc_status);
    std::exit(1);
  }
  return c->message;
}

long arg_error(const char* text) {
  std::fprintf(stderr, "%s\n", text);
  std::fprintf(
      stderr,
      "usage: grpc_web_load_client [--port 9000] [--host 127.0.0.1] [--viewers "
      "100]\n"
      "  [--seconds 20] [--warmup 5] [--connect-timeout 30] [--period-ms 16]\n"
      "  [--session-token T] [--subscribe 0|1] [--controller-id ID] "
      "[--controller-conns 8]\n"
      "  [--controller-port PORT]\n"
      "  [--subscribe-timeout 60] [--server-pid PID] [--syscalls 0|1] "
      "[--probe-ms 0]\n"
      "  [--probe-method /package.Service/Method] [--per-viewer FILE] [--label "
      "text]\n"
      "  [--playout-delay-ms MS]\n");
  std::exit(2);
}

void parse_args(int argc, char** argv) {
  std::map<std::string, std::string> kv;
  for (int i = 1; i < argc; ++i) {
    std::string k = argv[i];
    // Every argument must be a "--name value" pair; a lone flag or a missing value is an error. A
    // repeated name keeps its last value.
    if (k.rfind("--", 0) != 0 || i + 1 >= argc)
      arg_error(("bad argument " + k).c_str());
    kv[k.substr(2)] = argv[++i];
  }
  // take converts by the target's type: strings are kept as given, bools become non-zero integers,
  // and numbers go through atof. An int target truncates, so 9000.7 gives 9000.
  auto take = [&](const char* name, auto& into) {
    auto it = kv.find(name);
    if (it == kv.end()) return;
    using T = std::decay_t<decltype(into)>;
    if constexpr (std::is_same_v<T, std::string>)
      into = it->second;
    else if constexpr (std::is_same_v<T, bool>)
      into = std::atoi(it->second.c_str()) != 0;
    else
      into = T(std::atof(it->second.c_str()));
    // Each recognised name is erased, so anything left is reported as unknown.
    kv.erase(it);
  };
  take("host", opt.host), take("port", opt.port), take("viewers", opt.viewers);
  take("seconds", opt.seconds), take("warmup", opt.warmup),
      take("connect-timeout", opt.connect_timeout);
  take("period-ms", opt.period_ms), take("session-token", opt.token),
      take("subscribe", opt.subscribe);
  take("controller-port", opt.controller_port);
  take("controller-id", opt.controller_id),
      take("controller-conns", opt.controller_conns);
  take("subscribe-timeout", opt.subscribe_timeout),
      take("server-pid", opt.server_pid);
  take("syscalls", opt.syscalls), take("probe-ms", opt.probe_ms),
      take("per-viewer", opt.per_viewer);
  take("label", opt.label), take("probe-method", opt.probe_method);
  take("playout-delay-ms", opt.playout_delay_ms);
  if (!kv.empty())
    arg_error(("unknown argument --" + kv.begin()->first).c_str());
  if (opt.viewers < 0 || opt.seconds <= 0 || opt.seconds > 600 ||
      opt.controller_conns < 1)
    arg_error("bad value");
}

// `perf stat` of the server's system calls and context switches over the
// window.
pid_t start_perf(double seconds, const std::string& out) {
  // The child runs perf stat on the server pid around "sleep seconds", so counting lasts as long
  // as the window. If exec fails the child exits 127 and no counts are found.
  pid_t pid = fork();
  if (pid == 0) {
    std::string p = std::to_string(opt.server_pid), s = std::to_string(seconds);
    execlp("perf", "perf", "stat", "-x", ",", "-o", out.c_str(), "-e",
           "raw_syscalls:sys_enter,context-switches", "-p", p.c_str(), "--",
           "sleep", s.c_str(), (char*)nullptr);
    _exit(127);
  }
  return pid;
}

// With -x , perf writes CSV lines that begin with the count, so atoll on the line naming the event
// reads it. The result is -1 when the event is absent.
long long perf_count(const std::string& text, const char* event) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (line.find(event) != std::string::npos) return std::atoll(line.c_str());
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  parse_args(argc, argv);
  // Writes to a closed socket return an error instead of killing the client.
  signal(SIGPIPE, SIG_IGN);
  rlimit rl;
  // The soft open-file limit is raised to the hard limit, because each viewer holds its own
  // socket.
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  // Subscribing needs a session, so a token unique to this process is made up when none is given.
  if (opt.subscribe && opt.token.empty())
    opt.token = "web" + std::to_string(getpid());
  // Sequences above this are taken for send times (ns since 1970), not counts.
  S.realtime_gate =
      (long long)(clock_ns(CLOCK_REALTIME) - 3600ull * 1000000000ull);
  epfd = epoll_create1(0);
  // This is the server's RSS before any connection; rss1 after subscribing is compared against it
  // per viewer.
  const long rss0 = opt.server_pid ? proc_status(opt.server_pid, "VmRSS:") : -1;

  const u64 t_connect = mono();
  // The probe opens with the viewers and is due at once, so its burst histogram covers the connect
  // burst.
  if (opt.probe_ms > 0) {
    probe = open_conn(Kind::UNARY);
    next_probe_ns = t_connect;
  }
  for (long i = 0; i < opt.viewers; ++i) {
    Conn* c = open_conn(Kind::VIEWER);
    c->index = std::size_t(i);
    request(c, "/proto.grpc.RemoteViewer/Connect", "", false);
  }
  const u64 n = u64(opt.viewers);
  // The connect phase ends once every viewer is assigned or ended, or at connect-timeout.
  run(t_connect + u64(opt.connect_timeout * 1e9),
      [n] { return S.assigned + S.ended >= n; });
  const double connect_s = double(mono() - t_connect) / 1e9;
  std::fprintf(stderr, "%llu/%ld viewers assigned in %.2f s\n",
               (unsigned long long)S.assigned, opt.viewers, connect_s);

  u64 subscribed = 0;
  double subscribe_s = 0;
  if (opt.subscribe && S.assigned) {
    const u64 t_sub = mono(),
              deadline = t_sub + u64(opt.subscribe_timeout * 1e9);
    std::vector<Conn*> ctl;
    for (int i = 0; i < opt.controller_conns; ++i)
      ctl.push_back(open_conn(Kind::UNARY));
    // Field 1 of the AddAudioInputStream response is taken as the input descriptor passed to
    // AddAudioAnalyzer.
    std::string input = std::string(
        Pb::field(call(ctl[0], "AddAudioInputStream", "", deadline), 1));
    std::string req, spectral;
    put_bytes(spectral, 1, "");   // AudioAnalyzer.spectral
    put_bytes(req, 1, spectral);  // AddAudioAnalyzerRequest.analyzer
    put_bytes(req, 10, input);    // .input_descriptor
    std::string analyzer = std::string(
        Pb::field(call(ctl[0], "AddAudioAnalyzer", req, deadline), 1));
    // A value of -1 sends nothing. A value of 0 sends an empty message, because a zero field is
    // written as absent. Any other value is written as field 1 with a varint tag of 8.
    if (opt.playout_delay_ms >= 0) {
      std::string settings;  // SessionSettings.playout_delay_ms; 0 is empty
      if (opt.playout_delay_ms > 0) {
        put_varint(settings, 1 << 3);
        put_varint(settings, u64(opt.playout_delay_ms));
      }
      call(ctl[0], "SetSessionSettings", settings, deadline);
    }
    // Subscriptions go out over the controller connections, one call in
    // flight on each.
    std::vector<Conn*> todo;
    for (auto& c : conns)
      if (c->kind == Kind::VIEWER && c->assigned && !c->ended)
        todo.push_back(c.get());
    std::size_t next = 0, failed = 0;
    // run calls feed as its done() after every loop pass. Each idle controller connection first
    // has its finished call counted as subscribed or failed, then takes the next viewer. The phase
    // ends when every queued viewer has been counted.
    auto feed = [&] {
      for (Conn* k : ctl) {
        if (k->busy || k->dead) continue;
        if (k->start_ns && k->grpc_status == 0 && k->st == Conn::St::DONE)
          ++subscribed;
        else if (k->start_ns && k->st == Conn::St::DONE)
          ++failed;
        k->start_ns = 0;
        if (next < todo.size()) {
          std::string id, r;
          put_bytes(id, 1, todo[next++]->instance);
          put_bytes(r, 1, id);
          put_bytes(r, 10, analyzer);
          request(k, "/proto.grpc.RemoteController/SubscribeToAudioAnalyzer", r,
                  true);
        }
      }
      return subscribed + failed >= todo.size();
    };
    // Clearing start_ns keeps the setup calls already made on ctl[0] from being counted as
    // subscriptions.
    for (Conn* k : ctl) k->start_ns = 0;
    run(deadline, feed);
    subscribe_s = double(mono() - t_sub) / 1e9;
    std::fprintf(stderr, "%llu/%zu viewers subscribed in %.2f s (%zu failed)\n",
                 (unsigned long long)subscribed, todo.size(), subscribe_s,
                 failed);
  }
  // Warmup lets subscriptions settle; results are not counted until measuring is set.
  run(mono() + u64(opt.warmup * 1e9), [] { return false; });

  const long rss1 = opt.server_pid ? proc_status(opt.server_pid, "VmRSS:") : -1;
  const double scpu0 = opt.server_pid ? proc_cpu(opt.server_pid) : -1,
               ccpu0 = self_cpu(), busy0 = machine_busy();
  const char* tmp = std::getenv("TMPDIR");
  const std::string perf_out = std::string(tmp && *tmp ? tmp : P_tmpdir) +
                               "/grpc_web_load_perf_" +
                               std::to_string(getpid()) + ".txt";
  // perf starts just before t0 and runs for the window's length, so its counts cover the window
  // closely.
  pid_t perf =
      opt.syscalls && opt.server_pid ? start_perf(opt.seconds, perf_out) : -1;
  const u64 t0 = mono();
  S.measuring = true;
  run(t0 + u64(opt.seconds * 1e9), [] { return false; });
  S.measuring = false;
  const double window = double(mono() - t0) / 1e9;
  // This is server CPU as a percent of one core over the window; -1 when no pid was given.
  const double scpu =
      opt.server_pid ? (proc_cpu(opt.server_pid) - scpu0) / window * 100 : -1;
  const double ccpu = (self_cpu() - ccpu0) / window * 100;
  // This is all other busy time on the machine: the total across cores minus the client and the
  // server, clamped at 0.
  const double other = std::max(0.0, (machine_busy() - busy0) / window * 100 -
                                         ccpu - std::max(scpu, 0.0));
  const long rss2 = opt.server_pid ? proc_status(opt.server_pid, "VmRSS:") : -1;
  long long sys = -1, cs = -1;
  if (perf > 0) {
    int st = 0;
    waitpid(perf, &st, 0);
    std::string text = slurp(perf_out);
    sys = perf_count(text, "raw_syscalls:sys_enter");
    cs = perf_count(text, "context-switches");
    std::remove(perf_out.c_str());
  }

  // Per viewer: results in the window, gaps, the longest silence.
  u64 delivered = 0, gaps = 0, lost = 0, viewers_with_gaps = 0;
  std::vector<double> rates;
  FILE* pv = opt.per_viewer.empty() ? nullptr
                                    : std::fopen(opt.per_viewer.c_str(), "w");
  for (auto& c : conns) {
    if (c->kind != Kind::VIEWER || !c->assigned) continue;
    delivered += c->results;
    gaps += c->gaps;
    lost += c->lost;
    viewers_with_gaps += c->gaps > 0;
    // Every assigned viewer counts here, including ones that ended, so an ended viewer pulls the
    // minimum rate down.
    rates.push_back(double(c->results) / window);
    if (pv)
      std::fprintf(pv, "%zu %s %llu %llu %llu %.3f\n", c->index,
                   c->instance.c_str(), (unsigned long long)c->results,
                   (unsigned long long)c->gaps, (unsigned long long)c->lost,
                   double(c->max_gap_ns) / 1e6);
  }
  if (pv) std::fclose(pv);
  std::sort(rates.begin(), rates.end());
  auto rate_q = [&](double q) {
    // This uses the same nearest-rank-below index as the histograms' ranks, so 0 gives the slowest
    // viewer.
    return rates.empty() ? 0.0
                         : rates[std::size_t(q * double(rates.size() - 1))];
  };
  const double rate = double(delivered) / window;
  // The ideal is one result per period per subscribed viewer: 100 viewers at 16 ms give 6250
  // msg/s.
  const double ideal =
      double(opt.subscribe ? subscribed : S.assigned) * 1000.0 / opt.period_ms;
  // This is the server's CPU µs per delivered message: 50% over a 20 s window is 10 s of CPU, or
  // 100 µs each across 100000 messages.
  const double per_msg_us = delivered && scpu >= 0
                                ? scpu / 100 * window * 1e6 / double(delivered)
                                : -1;
  auto per_msg = [&](long long v) {
    return v >= 0 && delivered ? double(v) / double(delivered) : -1.0;
  };
  // Only the growth from connecting and subscribing counts, spread over assigned viewers. The
  // value is -1 when either reading is missing.
  const double rss_per_viewer = rss0 > 0 && rss1 > 0 && S.assigned
                                    ? double(rss1 - rss0) / double(S.assigned)
                                    : -1;

  std::printf(
      "grpc-web/http1.1 %s port %d: %ld viewers (one connection each), %llu "
      "assigned in %.2f s\n",
      opt.label.c_str(), opt.port, opt.viewers, (unsigned long long)S.assigned,
      connect_s);
  std::printf(
      "  delivered %.0f msg/s (ideal %.0f, %.1f%%) in %.1f s; per viewer msg/s "
      "min %.1f p1 %.1f p50 %.1f\n",
      rate, ideal, ideal > 0 ? 100 * rate / ideal : 0.0, window, rate_q(0),
      rate_q(0.01), rate_q(0.5));
  std::printf(
      "  sequence gaps %llu (%llu results lost) on %llu viewers; ended %llu "
      "(%llu bad)\n",
      (unsigned long long)gaps, (unsigned long long)lost,
      (unsigned long long)viewers_with_gaps, (unsigned long long)S.ended,
      (unsigned long long)S.bad);
  std::printf(
      "  inter-arrival p50 %.3f p99 %.3f p99.9 %.3f ms; latency p50 %.3f p99 "
      "%.3f ms (%llu timed)\n",
      S.interval.ms(0.5), S.interval.ms(0.99), S.interval.ms(0.999),
      S.latency.ms(0.5), S.latency.ms(0.99), (unsigned long long)S.latency.n);
  std::printf(
      "  connect (request -> assignment) p50 %.3f p99 %.3f max %.3f ms\n",
      S.connect.ms(0.5), S.connect.ms(0.99), S.connect.ms(1));
  if (probe)
    std::printf(
        "  %s probe: burst p50 %.3f p99 %.3f max %.3f ms (%llu); window p50 "
        "%.3f p99 %.3f ms (%llu)\n",
        opt.probe_method.c_str(), S.probe_burst.ms(0.5), S.probe_burst.ms(0.99),
        S.probe_burst.ms(1), (unsigned long long)S.probe_burst.n,
        S.probe_window.ms(0.5), S.probe_window.ms(0.99),
        (unsigned long long)S.probe_window.n);
  std::printf(
      "  server: rss %ld -> %ld KiB (%.1f KiB/viewer), cpu %.1f%% (%.2f "
      "us/msg), syscalls/msg %.3f, "
      "context switches/msg %.3f\n",
      rss0, rss1, rss_per_viewer, scpu, per_msg_us, per_msg(sys), per_msg(cs));
  std::printf(
      "  client cpu %.1f%%%s; other processes %.1f%%; parse errors %llu\n",
      ccpu, ccpu > 90 ? " <-- client saturated, figures are a lower bound" : "",
      other, (unsigned long long)S.parse_errors);
  // This machine-readable line comes last, so a driver can take the final line of output; -1 marks
  // figures that could not be measured.
  std::printf(
      "RESULT "
      "{\"label\":\"%s\",\"client\":\"grpc-web-http1\",\"viewers\":%ld,"
      "\"assigned\":%llu,\"connect_s\":%.3f,"
      "\"subscribed\":%llu,\"subscribe_s\":%.2f,\"window_s\":%.3f,\"delivered_"
      "per_s\":%.1f,\"ideal_per_s\":%.1f,"
      "\"viewer_rate_min\":%.2f,\"viewer_rate_p1\":%.2f,\"viewer_rate_p50\":%."
      "2f,\"gaps\":%llu,\"lost\":%llu,"
      "\"viewers_with_gaps\":%llu,\"ended\":%llu,\"bad\":%llu,\"gap_p50_ms\":%."
      "3f,\"gap_p99_ms\":%.3f,"
      "\"gap_p999_ms\":%.3f,\"lat_p50_ms\":%.3f,\"lat_p99_ms\":%.3f,\"connect_"
      "p50_ms\":%.3f,\"connect_p99_ms\":%.3f,"
      "\"connect_max_ms\":%.3f,\"probe_burst_p50_ms\":%.3f,\"probe_burst_p99_"
      "ms\":%.3f,\"probe_burst_max_ms\":%.3f,"
      "\"probe_window_p50_ms\":%.3f,\"probe_window_p99_ms\":%.3f,\"probe_"
      "window_max_ms\":%.3f,\"rss0_kib\":%ld,\"rss1_kib\":%ld,\"rss2_kib\":%ld,"
      "\"rss_per_viewer_kib\":%.2f,"
      "\"server_cpu_pct\":%.1f,\"us_per_msg\":%.3f,\"syscalls_per_msg\":%.3f,"
      "\"cswitch_per_msg\":%.3f,"
      "\"client_cpu_pct\":%.1f,\"other_cpu_pct\":%.1f,\"heartbeats\":%llu}\n",
      opt.label.c_str(), opt.viewers, (unsigned long long)S.assigned, connect_s,
      (unsigned long long)subscribed, subscribe_s, window, rate, ideal,
      rate_q(0), rate_q(0.01), rate_q(0.5), (unsigned long long)gaps,
      (unsigned long long)lost, (unsigned long long)viewers_with_gaps,
      (unsigned long long)S.ended, (unsigned long long)S.bad,
      S.interval.ms(0.5), S.interval.ms(0.99), S.interval.ms(0.999),
      S.latency.ms(0.5), S.latency.ms(0.99), S.connect.ms(0.5),
      S.connect.ms(0.99), S.connect.ms(1), S.probe_burst.ms(0.5),
      S.probe_burst.ms(0.99), S.probe_burst.ms(1), S.probe_window.ms(0.5),
      S.probe_window.ms(0.99), S.probe_window.ms(1), rss0, rss1, rss2,
      rss_per_viewer, scpu, per_msg_us, per_msg(sys), per_msg(cs), ccpu, other,
      (unsigned long long)S.heartbeats);
  std::fflush(stdout);
  // Dead connections were only removed from epoll, so every fd is closed here.
  for (auto& c : conns) close(c->fd);
  close(epfd);
  return 0;
}
