/*
 * End-to-end tests of serve_frontend over real loopback sockets, serving a temporary tree that
 * holds files, symlinks pointing inside and outside the root, and a named pipe. RunningServer
 * spawns the server on a strand of the process runtime, waits until it accepts connections, and in
 * its destructor cancels it and waits for it to end. Client runs its own io_context with every
 * step bounded by client_patience, so a misbehaving server fails an assertion instead of hanging
 * the test. The StaticFiles fixture builds the tree and starts the server before each test.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "net/static_files/file_server.hpp"
#include "net/static_files/validators.hpp"
#include "runtime/runtime.hpp"

namespace zarbo::net::static_files {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using Response = http::response<http::string_body>;

// Upper bound for each client operation and for the wait until a new server listens.
constexpr auto client_patience = std::chrono::seconds(10);
// Written only outside the served root; every traversal response is checked not to contain it.
const std::string secret = "TOP SECRET";

// Binding port 0 lets the kernel choose an unused port. The probe acceptor closes on return, so
// the server can bind that port afterwards.
unsigned short free_port() {
  asio::io_context io;
  tcp::acceptor probe(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return probe.local_endpoint().port();
}

void write_file(const fs::path& path, const std::string& content) {
  // Binary mode keeps the bytes exact, and an existing file is truncated, which the tests use to
  // rewrite files.
  std::ofstream(path, std::ios::binary) << content;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

/// A temporary folder, removed with everything in it.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string pattern =
        (fs::temp_directory_path() / "zarbo-static-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in the pattern buffer in place and creates the directory, so
    // pattern.data() must be writable.
    path = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

/// A blocking HTTP client over a real socket, every step bounded in time so
/// that a faulty server fails the test instead of hanging it.
class Client {
 public:
  explicit Client(unsigned short port) : socket_(io_) {
    // A synchronous connect, which throws if the server is not listening.
    socket_.connect({asio::ip::address_v4::loopback(), port});
  }

  void send(const std::string& bytes) {
    // Preset to timed_out so that, should the handler never run, the step still counts as failed.
    beast::error_code result = asio::error::timed_out;
    asio::async_write(socket_, asio::buffer(bytes),
                      [&](beast::error_code ec, std::size_t) { result = ec; });
    run();
    // An ASSERT inside a helper returns only from send, not from the calling test.
    ASSERT_FALSE(result) << result.message();
  }

  /// The next response, or nothing when the connection ended first.
  std::optional<Response> receive(bool head = false) {
    http::response_parser<http::string_body> parser;
    // 64 MiB leaves room for the 8 MiB file. skip(head) tells the parser that a HEAD response has
    // no body despite its Content-Length; without it the read would wait for bytes that never
    // come.
    parser.body_limit(64 * 1024 * 1024);
    parser.skip(head);
    beast::error_code result = asio::error::timed_out;
    http::async_read(socket_, buffer_, parser,
                     [&](beast::error_code ec, std::size_t) { result = ec; });
    run();
    // A timeout, end of stream or parse error all give nullopt.
    if (result) return std::nullopt;
    return parser.release();
  }

  std::optional<Response> request(const std::string& method,
                                  const std::string& target,
                                  const std::string& headers = "") {
    // Extra headers must each end in CRLF; the final CRLF ends the header block.
    send(method + " " + target + " HTTP/1.1\r\nHost: test\r\n" + headers +
         "\r\n");
    return receive(method == "HEAD");
  }

  /// True once the server has closed the connection.
  bool closed() {
    char byte;
    beast::error_code result = asio::error::timed_out;
    socket_.async_read_some(
        asio::buffer(&byte, 1),
        [&](beast::error_code ec, std::size_t) { result = ec; });
    run();
    return result == asio::error::eof ||
           result == asio::error::connection_reset;
  }

 private:
  void run() {
    // restart is required because the context is stopped after its previous run.
    io_.restart();
    io_.run_for(client_patience);
    // If work is still pending after the deadline, the socket is cancelled and the context run to
    // completion. The handlers then finish with operation_aborted now, instead of running later
    // against the caller's destroyed locals.
    if (!io_.stopped()) {
      socket_.cancel();
      io_.restart();
      io_.run();
    }
  }

  asio::io_context io_;
  tcp::socket socket_;
  // Keeps bytes read past one response for the next receive on the same connection.
  beast::flat_buffer buffer_;
};

/// serve_frontend on a free loopback port of the process runtime, cancelled
/// at the end of the test.
class RunningServer {
 public:
  // The coroutine's completion handler is bound to stop_'s slot, so emitting stop_ cancels
  // serve_frontend, and fulfilling done_ marks its end.
  RunningServer(std::string root, FileServerOptions options = {})
      : port_(free_port()), strand_(asio::make_strand(runtime::executor())) {
    asio::co_spawn(
        strand_,
        serve_frontend({asio::ip::address_v4::loopback(), port_},
                       std::move(root), options),
        asio::bind_cancellation_slot(
            stop_.slot(), [this](std::exception_ptr) { done_.set_value(); }));
    // The acceptor opens on a runtime thread: wait until it listens.
    asio::io_context io;
    const auto deadline = std::chrono::steady_clock::now() + client_patience;
    for (;;) {
      tcp::socket probe(io);
      beast::error_code ec;
      probe.connect({asio::ip::address_v4::loopback(), port_}, ec);
      // After the deadline the constructor returns anyway, and the next Client connect then fails
      // the test.
      if (!ec || std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // The emit is posted to the coroutine's strand instead of running on the test thread. Waiting on
  // done_ keeps stop_ and done_ alive until the completion handler has run.
  ~RunningServer() {
    asio::post(strand_,
               [this] { stop_.emit(asio::cancellation_type::terminal); });
    done_.get_future().wait();
  }
  unsigned short port() const { return port_; }

 private:
  unsigned short port_;
  asio::strand<asio::any_io_executor> strand_;
  asio::cancellation_signal stop_;
  std::promise<void> done_;
};

/// The served tree:
///   <tmp>/secret.txt, <tmp>/outside/other.txt   never to be served
///   <tmp>/www/build/                              the root
class StaticFiles : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, so dir_ exists before server_ uses its path, and
  // server_ starts before this body writes the tree. Destruction runs in reverse, so the server
  // stops before the folder is removed.
  StaticFiles() {
    const fs::path top = dir_.path;
    root_ = top / "www" / "build";
    fs::create_directories(root_ / "sub");
    fs::create_directories(root_ / "empty");
    fs::create_directories(top / "outside");
    write_file(top / "secret.txt", secret);
    write_file(top / "outside" / "other.txt", secret);
    write_file(root_ / "index.html", "<h1>root</h1>");
    write_file(root_ / "sub" / "index.html", "<h1>sub</h1>");
    write_file(root_ / "app.js", "console.log(1);");
    write_file(root_ / "style.css", "body{}");
    write_file(root_ / "a b.txt", "spaced");
    write_file(root_ / "IMAGE.PNG", "png");
    write_file(root_ / "blob.unknownext", "blob");
    write_file(root_ / "empty.txt", "");
    std::string digits;
    for (int i = 0; i < 1000; ++i) digits.push_back(char('0' + i % 10));
    write_file(root_ / "digits.txt", digits);
    // Two links inside the root (relative and absolute) and three leading out of it (relative
    // file, absolute file, directory).
    fs::create_symlink("app.js", root_ / "link_in.js");
    fs::create_symlink(root_ / "app.js", root_ / "abs_link_in.js");
    fs::create_symlink("../../secret.txt", root_ / "link_out");
    fs::create_symlink(top / "secret.txt", root_ / "abs_link_out");
    fs::create_symlink("../../outside", root_ / "dir_out");
    ::mkfifo((root_ / "fifo").c_str(), 0644);
  }

  // Each call opens a fresh connection.
  std::optional<Response> get(const std::string& target,
                              const std::string& headers = "") {
    return Client(server_.port()).request("GET", target, headers);
  }

  TempDir dir_;
  fs::path root_;
  RunningServer server_{(dir_.path / "www" / "build").string()};
};

// All cases share one connection, so each response must be delimited exactly by its
// Content-Length. "/sub" without a trailing slash is answered with the index itself.
TEST_F(StaticFiles, ServesFilesAndDirectoryIndexesOnOneConnection) {
  struct Case {
    std::string target;
    unsigned status;
    std::string body;
    std::string type;
  };
  const std::vector<Case> cases{
      {"/", 200, "<h1>root</h1>", "text/html; charset=utf-8"},
      {"/index.html?v=3", 200, "<h1>root</h1>", "text/html; charset=utf-8"},
      {"/sub/", 200, "<h1>sub</h1>", "text/html; charset=utf-8"},
      {"/sub", 200, "<h1>sub</h1>", "text/html; charset=utf-8"},
      {"/app.js", 200, "console.log(1);", "text/javascript; charset=utf-8"},
      {"/style.css", 200, "body{}", "text/css; charset=utf-8"},
      {"/a%20b.txt", 200, "spaced", "text/plain; charset=utf-8"},
      {"/IMAGE.PNG", 200, "png", "image/png"},
      {"/blob.unknownext", 200, "blob", "application/octet-stream"},
      {"/empty.txt", 200, "", "text/plain; charset=utf-8"},
      {"/link_in.js", 200, "console.log(1);", "text/javascript; charset=utf-8"},
      {"/abs_link_in.js", 200, "console.log(1);",
       "text/javascript; charset=utf-8"},
      // No fallback page: what names no file is 404, not index.html.
      {"/empty/", 404, "", ""},
      {"/missing.html", 404, "", ""},
      {"/sub/missing", 404, "", ""},
      {"/app.js/", 404, "", ""},
      // A named pipe must neither be served nor block the server.
      {"/fifo", 404, "", ""},
  };
  Client client(server_.port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto res = client.request("GET", c.target);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), c.status);
    // For refused targets only the status is checked.
    if (c.status != 200) continue;
    EXPECT_EQ(res->body(), c.body);
    EXPECT_EQ((*res)[http::field::content_type], c.type);
    EXPECT_EQ((*res)[http::field::content_length],
              std::to_string(c.body.size()));
  }
}

// Targets that decode to "..", an encoded slash, a NUL, a malformed escape, or a target that is
// not origin-form are refused with 400. Targets that stay inside the root, or whose symlinks lead
// out of it, just name nothing and get 404.
TEST_F(StaticFiles, RequestsCannotLeaveTheRoot) {
  const std::vector<std::pair<std::string, unsigned>> cases{
      {"/../secret.txt", 400},
      {"/sub/../../secret.txt", 400},
      {"/%2e%2e/secret.txt", 400},
      {"/%2E%2E/secret.txt", 400},
      {"/.%2e/secret.txt", 400},
      {"/..%2fsecret.txt", 400},
      {"/%2e%2e%2fsecret.txt", 400},
      {"/sub%2f..%2f..%2fsecret.txt", 400},
      {"/%2fetc%2fpasswd", 400},
      {"/index.html%00.txt", 400},
      {"/%", 400},
      {"/%2", 400},
      {"/%zz", 400},
      {"secret.txt", 400},
      {"http://test/../secret.txt", 400},
      {"http://test/%2e%2e/secret.txt", 400},
      // Decoded once only: a literal "%2e%2e" directory, which is absent.
      {"/%252e%252e/secret.txt", 404},
      // A backslash is an ordinary file-name character here.
      {"/..%5csecret.txt", 404},
      // Extra slashes stay below the root.
      {"//etc/passwd", 404},
      {"/link_out", 404},
      {"/abs_link_out", 404},
      {"/dir_out/other.txt", 404},
  };
  ::testing::internal::CaptureStderr();
  for (const auto& [target, status] : cases) {
    SCOPED_TRACE(target);
    auto res = get(target);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), status);
    // Checked for every status, so no error page may echo the file outside the root.
    EXPECT_EQ(res->body().find(secret), std::string::npos);
  }
  // Refused requests are answered, not logged.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(StaticFiles, HeadAnswersLikeGetWithoutABody) {
  Client client(server_.port());
  // request passes head=true, so the parser does not wait for a body.
  auto head = client.request("HEAD", "/digits.txt");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->result_int(), 200);
  EXPECT_EQ((*head)[http::field::content_length], "1000");
  EXPECT_EQ(head->body(), "");
  // Had a body been sent, it would now be read as the next response.
  auto res = client.request("GET", "/digits.txt");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 200);
  EXPECT_EQ(res->body().size(), 1000u);
  // HEAD must carry the same validators, type and range support as GET.
  for (auto f : {http::field::etag, http::field::last_modified,
                 http::field::content_type, http::field::accept_ranges})
    EXPECT_EQ((*head)[f], (*res)[f]);

  auto missing = client.request("HEAD", "/missing");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->result_int(), 404);
}

TEST_F(StaticFiles, OtherMethodsAreRefusedWithAllow) {
  Client client(server_.port());
  for (std::string method : {"POST", "PUT", "DELETE", "OPTIONS", "BREW"}) {
    SCOPED_TRACE(method);
    // Each request carries a 5-byte body that the server must read past. Otherwise "hello" would
    // be parsed as the start of the next request on the connection.
    client.send(method +
                " /index.html HTTP/1.1\r\nHost: t\r\n"
                "Content-Length: 5\r\n\r\nhello");
    auto res = client.receive();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 405);
    EXPECT_EQ((*res)[http::field::allow], "GET, HEAD");
  }
  // The bodies were consumed: the connection still serves.
  auto res = client.request("GET", "/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 200);
}

TEST_F(StaticFiles, ConditionalRequests) {
  auto first = get("/digits.txt");
  ASSERT_TRUE(first);
  const std::string etag((*first)[http::field::etag]);
  const std::string modified((*first)[http::field::last_modified]);
  ASSERT_FALSE(etag.empty());
  auto when = parse_http_date(modified);
  ASSERT_TRUE(when);
  // One hour before the file's time, in the format http_date produces.
  const std::string earlier = http_date(*when - 3600);
  // The same instant in the two obsolete forms.
  std::tm tm{};
  ::gmtime_r(&*when, &tm);
  char rfc850[64], asctime_form[64];
  std::strftime(rfc850, sizeof rfc850, "%A, %d-%b-%y %H:%M:%S GMT", &tm);
  std::strftime(asctime_form, sizeof asctime_form, "%a %b %e %H:%M:%S %Y", &tm);

  // If-None-Match compares weakly, so a W/ tag still gives 304, while If-Match compares strongly,
  // so the same W/ tag gives 412. An If-Unmodified-Since equal to the file time passes.
  const std::vector<std::pair<std::string, unsigned>> cases{
      {"If-None-Match: " + etag, 304},
      {"If-None-Match: W/" + etag, 304},
      {"If-None-Match: \"other\", " + etag, 304},
      {"If-None-Match: *", 304},
      {"If-None-Match: \"other\"", 200},
      {"If-Modified-Since: " + modified, 304},
      {std::string("If-Modified-Since: ") + rfc850, 304},
      {std::string("If-Modified-Since: ") + asctime_form, 304},
      {"If-Modified-Since: " + earlier, 200},
      {"If-Modified-Since: yesterday", 200},
      // If-None-Match decides alone when both are present.
      {"If-None-Match: \"other\"\r\nIf-Modified-Since: " + modified, 200},
      {"If-Match: " + etag, 200},
      {"If-Match: \"other\"", 412},
      {"If-Match: W/" + etag, 412},
      {"If-Unmodified-Since: " + earlier, 412},
      {"If-Unmodified-Since: " + modified, 200},
  };
  for (const auto& [header, status] : cases) {
    SCOPED_TRACE(header);
    auto res = get("/digits.txt", header + "\r\n");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), status);
    if (status == 304) {
      EXPECT_EQ(res->body(), "");
      EXPECT_EQ((*res)[http::field::etag], etag);
    }
  }

  // A changed file has a new tag, so the old one no longer matches.
  write_file(root_ / "digits.txt", "changed");
  // Rewriting the file changed it, so the old tag must not produce a 304.
  auto res = get("/digits.txt", "If-None-Match: " + etag + "\r\n");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 200);
  EXPECT_EQ(res->body(), "changed");
  EXPECT_NE((*res)[http::field::etag], etag);
}

TEST_F(StaticFiles, ByteRanges) {
  const std::string digits = read_file(root_ / "digits.txt");
  // The etag and the date are fetched by two separate requests.
  const std::string etag((*get("/digits.txt"))[http::field::etag]);
  const std::string modified((*get("/digits.txt"))[http::field::last_modified]);
  struct Case {
    std::string headers;
    unsigned status;
    std::uint64_t first = 0, last = 0;  // of a 206
  };
  // Suffix and open ranges are clamped to the 1000 bytes: "-10" becomes 990-999 and "-5000"
  // becomes 0-999. A start at or past the size, "-0" or an overflowing number gives 416. Multiple,
  // reversed, malformed or non-byte ranges are ignored and the whole file is sent. If-Range keeps
  // the range only for the strong tag or the exact date.
  const std::vector<Case> cases{
      {"Range: bytes=0-9", 206, 0, 9},
      {"Range: bytes=990-", 206, 990, 999},
      {"Range: bytes=-10", 206, 990, 999},
      {"Range: bytes=995-2000", 206, 995, 999},
      {"Range: bytes=-5000", 206, 0, 999},
      {"Range: BYTES=7-7", 206, 7, 7},
      {"Range: bytes=1000-", 416},
      {"Range: bytes=-0", 416},
      {"Range: bytes=99999999999999999999999-", 416},
      {"Range: bytes=0-1,5-6", 200},
      {"Range: bytes=5-1", 200},
      {"Range: bytes=x-y", 200},
      {"Range: items=0-1", 200},
      {"Range: bytes=0-9\r\nIf-Range: " + etag, 206, 0, 9},
      {"Range: bytes=0-9\r\nIf-Range: " + modified, 206, 0, 9},
      {"Range: bytes=0-9\r\nIf-Range: \"stale\"", 200},
      {"Range: bytes=0-9\r\nIf-Range: W/" + etag, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers);
    auto res = get("/digits.txt", c.headers + "\r\n");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->result_int(), c.status);
    if (c.status == 200) {
      EXPECT_EQ(res->body(), digits);
    } else if (c.status == 206) {
      EXPECT_EQ((*res)[http::field::content_range],
                fmt::format("bytes {}-{}/1000", c.first, c.last));
      // The length is last - first + 1, so 995-999 gives 5 bytes.
      EXPECT_EQ(res->body(), digits.substr(c.first, c.last - c.first + 1));
    } else {
      EXPECT_EQ((*res)[http::field::content_range], "bytes */1000");
    }
  }

  auto empty = get("/empty.txt", "Range: bytes=0-\r\n");
  ASSERT_TRUE(empty);
  // In an empty file no range can be satisfied, and the size in Content-Range is 0.
  EXPECT_EQ(empty->result_int(), 416);
  EXPECT_EQ((*empty)[http::field::content_range], "bytes */0");
}

TEST_F(StaticFiles, PrecompressedCopiesAnswerRequestsThatAcceptGzip) {
  // The server passes the copy on as it is; its bytes need not be gzip.
  write_file(root_ / "page.js", "plain");
  write_file(root_ / "page.js.gz", "GZBYTES");
  write_file(root_ / "sub" / "index.html.gz", "GZSUB");
  write_file(root_ / "stale.css", "fresh");
  write_file(root_ / "stale.css.gz", "STALE");
  // The copy is made an hour older than its source, so it must be ignored.
  fs::last_write_time(
      root_ / "stale.css.gz",
      fs::last_write_time(root_ / "stale.css") - std::chrono::hours(1));
  struct Case {
    std::string target, headers, body, type;
    bool gzip, vary;
  };
  const std::string js = "text/javascript; charset=utf-8";
  const std::string html = "text/html; charset=utf-8";
  // Vary is sent whenever a usable .gz copy exists, even on plain answers, but not for app.js (no
  // copy) or stale.css (outdated copy). "*" in Accept-Encoding counts as accepting gzip.
  const std::vector<Case> cases{
      {"/page.js", "Accept-Encoding: gzip, deflate, br", "GZBYTES", js, true,
       true},
      {"/page.js", "", "plain", js, false, true},
      {"/page.js", "Accept-Encoding: gzip;q=0, br", "plain", js, false, true},
      {"/page.js", "Accept-Encoding: identity", "plain", js, false, true},
      {"/page.js", "Accept-Encoding: br, *", "GZBYTES", js, true, true},
      {"/sub/", "Accept-Encoding: gzip", "GZSUB", html, true, true},
      {"/sub", "Accept-Encoding: gzip", "GZSUB", html, true, true},
      {"/app.js", "Accept-Encoding: gzip", "console.log(1);", js, false, false},
      {"/stale.css", "Accept-Encoding: gzip", "fresh",
       "text/css; charset=utf-8", false, false},
      // The copy itself is an ordinary file of its own type.
      {"/page.js.gz", "Accept-Encoding: gzip", "GZBYTES", "application/gzip",
       false, false},
  };
  Client client(server_.port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.headers);
    auto res = client.request("GET", c.target,
                              c.headers.empty() ? "" : c.headers + "\r\n");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 200);
    EXPECT_EQ(res->body(), c.body);
    EXPECT_EQ((*res)[http::field::content_type], c.type);
    EXPECT_EQ((*res)[http::field::content_encoding], c.gzip ? "gzip" : "");
    EXPECT_EQ((*res)[http::field::vary], c.vary ? "Accept-Encoding" : "");
  }

  // Each coding is its own version to caches, and ranges count in its bytes.
  auto gz = get("/page.js", "Accept-Encoding: gzip\r\n");
  auto plain = get("/page.js");
  ASSERT_TRUE(gz && plain);
  const std::string gz_tag((*gz)[http::field::etag]);
  EXPECT_NE(gz_tag, (*plain)[http::field::etag]);
  auto cached = get(
      "/page.js", "Accept-Encoding: gzip\r\nIf-None-Match: " + gz_tag + "\r\n");
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->result_int(), 304);
  EXPECT_EQ((*cached)[http::field::vary], "Accept-Encoding");
  // A plain request carrying the gzip copy's tag does not match and gets the plain file.
  auto mismatched = get("/page.js", "If-None-Match: " + gz_tag + "\r\n");
  ASSERT_TRUE(mismatched);
  EXPECT_EQ(mismatched->result_int(), 200);
  EXPECT_EQ(mismatched->body(), "plain");
  // Range offsets apply to the 7 bytes of "GZBYTES", so 2-3 selects "BY".
  auto part = get("/page.js", "Accept-Encoding: gzip\r\nRange: bytes=2-3\r\n");
  ASSERT_TRUE(part);
  EXPECT_EQ(part->result_int(), 206);
  EXPECT_EQ(part->body(), "BY");
  EXPECT_EQ((*part)[http::field::content_range], "bytes 2-3/7");
}

TEST_F(StaticFiles, LargeFilesAreStreamedWhole) {
  // 8 MiB plus 123 bytes, filled from a fixed seed so runs repeat. The odd tail leaves a final
  // partial chunk.
  std::string big(8 * 1024 * 1024 + 123, '\0');
  std::mt19937 rng(7);
  for (auto& c : big) c = static_cast<char>(rng());
  write_file(root_ / "big.bin", big);

  auto whole = get("/big.bin");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->result_int(), 200);
  // EXPECT_TRUE on == avoids printing megabytes of bytes on failure.
  EXPECT_TRUE(whole->body() == big);

  // Across the server's read-buffer boundaries.
  auto part = get("/big.bin", "Range: bytes=65530-300000\r\n");
  ASSERT_TRUE(part);
  EXPECT_EQ(part->result_int(), 206);
  // 300000 - 65530 + 1 = 234471 bytes.
  EXPECT_TRUE(part->body() == big.substr(65530, 300000 - 65530 + 1));

  // A reader that walks away mid-file harms nobody else.
  {
    // The client is destroyed without reading anything, which closes its socket while the server
    // is still sending.
    Client gone(server_.port());
    gone.send("GET /big.bin HTTP/1.1\r\nHost: t\r\n\r\n");
  }
  auto after = get("/");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->result_int(), 200);
}

TEST_F(StaticFiles, BadAndOversizedRequestsAreRefusedAndClosed) {
  // Oversized headers give 431. A declared or chunked body above the server's limit gives 413 (the
  // chunk here is 0x20000 = 131072 bytes). An unparsable length or request line gives 400.
  const std::vector<std::pair<std::string, unsigned>> cases{
      {"GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(100'000, 'a') +
           "\r\n\r\n",
       431},
      {"GET / HTTP/1.1\r\nHost: t\r\nContent-Length: 10000000\r\n\r\n", 413},
      {"GET / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
       "20000\r\n" +
           std::string(0x20000, 'b') + "\r\n0\r\n\r\n",
       413},
      {"GET / HTTP/1.1\r\nHost: t\r\nContent-Length: nope\r\n\r\n", 400},
      {"NONSENSE\r\n\r\n", 400},
  };
  for (const auto& [request, status] : cases) {
    SCOPED_TRACE(request.substr(0, 40));
    Client client(server_.port());
    client.send(request);
    auto res = client.receive();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), status);
    // After each refusal the server must also close the connection.
    EXPECT_TRUE(client.closed());
  }
  auto after = get("/");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->result_int(), 200);
}

TEST(StaticFilesServer, ClosesIdleAndStalledConnections) {
  TempDir dir;
  FileServerOptions options;
  // closed() waits up to 10 seconds, so a pass within that time shows the 200 ms idle timeout
  // closed the connection.
  options.idle_timeout = std::chrono::milliseconds(200);
  RunningServer server(dir.path.string(), options);

  Client silent(server.port());
  EXPECT_TRUE(silent.closed());

  Client slow(server.port());
  // The header block is never finished, so the stalled request must also time out.
  slow.send("GET / HTTP/1.1\r\nHost: t\r\n");  // never finished
  EXPECT_TRUE(slow.closed());
}

TEST(StaticFilesServer, RootIsResolvedAgainstTheWorkingDirectoryPerRequest) {
  TempDir dir;
  for (std::string name : {"a", "b"}) {
    fs::create_directories(dir.path / name / "www");
    write_file(dir.path / name / "www" / "index.html", name);
  }
  fs::create_directories(dir.path / "none");
  const fs::path saved = fs::current_path();
  // A relative root, looked up against the process working directory at each request, so changing
  // the directory changes what is served.
  RunningServer server("www");
  auto body_from = [&](const char* cwd) -> std::string {
    fs::current_path(dir.path / cwd);
    auto res = Client(server.port()).request("GET", "/");
    if (!res) return "no answer";
    return res->result_int() == 200 ? res->body()
                                    : std::to_string(res->result_int());
  };
  EXPECT_EQ(body_from("a"), "a");
  EXPECT_EQ(body_from("b"), "b");
  // "none" has no www directory, so the root is missing and the answer is 404.
  EXPECT_EQ(body_from("none"), "404");
  // The process working directory is restored for later tests.
  fs::current_path(saved);
}

TEST(StaticFilesServer, PortInUseIsReportedOnStandardErrorAndReturns) {
  asio::io_context io;
  // The acceptor keeps the port bound for the whole test.
  tcp::acceptor taken(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto port = taken.local_endpoint().port();
  ::testing::internal::CaptureStderr();
  auto done = asio::co_spawn(
      runtime::executor(),
      serve_frontend({asio::ip::address_v4::loopback(), port}, "."),
      asio::use_future);
  // serve_frontend must complete instead of running on; the future only has to become ready, and
  // the error text is checked on standard error.
  ASSERT_EQ(done.wait_for(client_patience), std::future_status::ready);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            fmt::format("frontend failed to bind 127.0.0.1:{}: Address "
                        "already in use\n",
                        port));
}

}  // namespace
}  // namespace zarbo::net::static_files
