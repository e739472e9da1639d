// The static frontend over loopback: small files on one keep-alive
// connection, and a large file streamed to a reader that keeps nothing.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "net/static_files/file_server.hpp"
#include "runtime/runtime.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

// The large file's size, 256 MiB. BM_FrontendLargeFile reports bytes processed as iterations times
// this value, so it has to match the size Site gives large.bin.
constexpr std::size_t large_size = 256ull * 1024 * 1024;

// Peak resident memory of the process so far, in KiB.
long peak_rss_kib() {
  // Reads the VmHWM line, the high-water mark of resident memory. substr(6) leaves leading spaces
  // and a " kB" suffix; stol skips the spaces and stops at the suffix. Returns -1 when the file or
  // line is absent.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

/// A served folder with a 1 KiB file and a large one, on a free port.
struct Site {
  fs::path dir;
  unsigned short port = 0;

  Site() {
    std::string pattern =
        (fs::temp_directory_path() / "zarbo-bench-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so the pattern has to be a writable buffer rather than
    // a literal.
    dir = ::mkdtemp(pattern.data());
    std::ofstream(dir / "small.js") << std::string(1024, 'x');
    fs::resize_file(dir / "small.js", 1024);
    std::ofstream(dir / "large.bin").close();
    fs::resize_file(dir / "large.bin", large_size);  // sparse: cheap to make
    asio::io_context io;
    // Binding port 0 lets the kernel choose a free loopback port. The probe is then closed so the
    // served frontend can bind the same number.
    tcp::acceptor probe(io, {asio::ip::address_v4::loopback(), 0});
    port = probe.local_endpoint().port();
    probe.close();
    // The server coroutine runs detached on the shared runtime executor and is never stopped from
    // here.
    asio::co_spawn(zarbo::runtime::executor(),
                   zarbo::net::static_files::serve_frontend(
                       {asio::ip::address_v4::loopback(), port}, dir.string()),
                   asio::detached);
    // Tries to connect up to 1000 times, 5 ms apart (about 5 s), so the benchmarks start only once
    // the server accepts. If it never accepts, the loop just ends.
    for (int i = 0; i < 1000; ++i) {
      tcp::socket s(io);
      boost::system::error_code ec;
      s.connect({asio::ip::address_v4::loopback(), port}, ec);
      if (!ec) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~Site() { fs::remove_all(dir); }
};

// A function-local static: built on first use, shared by both benchmarks, and its destructor
// removes the folder at exit.
Site& site() {
  static Site s;
  return s;
}

// Reads one response whose body is thrown away; returns its body length.
std::size_t read_response(tcp::socket& socket, std::array<char, 65536>& buf) {
  std::string head;
  std::size_t body_seen = 0;
  for (;;) {
    std::size_t n = socket.read_some(asio::buffer(buf));
    head.append(buf.data(), n);
    auto end = head.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    auto at = head.find("Content-Length: ");
    // Assumes the header has a Content-Length; "Content-Length: " is 16 characters. Body bytes
    // that arrived with the header count as seen. Example: a 1100-byte read with the blank line
    // ending at 96 gives 1100-96-4 = 1000 seen, so a 1024-byte body needs 24 more.
    std::size_t length = std::stoull(head.substr(at + 16));
    body_seen = head.size() - end - 4;
    while (body_seen < length) body_seen += socket.read_some(asio::buffer(buf));
    return length;
  }
}

void BM_FrontendSmallFileKeepAlive(benchmark::State& state) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect({asio::ip::address_v4::loopback(), site().port});
  const std::string request = "GET /small.js HTTP/1.1\r\nHost: b\r\n\r\n";
  std::array<char, 65536> buf;
  // Each iteration sends one request and drains its whole response on the same connection, so only
  // one response is ever in flight.
  for (auto _ : state) {
    asio::write(socket, asio::buffer(request));
    benchmark::DoNotOptimize(read_response(socket, buf));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FrontendSmallFileKeepAlive)->UseRealTime();

void BM_FrontendLargeFile(benchmark::State& state) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect({asio::ip::address_v4::loopback(), site().port});
  const std::string request = "GET /large.bin HTTP/1.1\r\nHost: b\r\n\r\n";
  std::array<char, 65536> buf;
  // VmHWM only rises, so the difference across the loop shows how far the process peak grew while
  // the file was streamed.
  const long peak_before = peak_rss_kib();
  for (auto _ : state) {
    asio::write(socket, asio::buffer(request));
    benchmark::DoNotOptimize(read_response(socket, buf));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(large_size));
  state.counters["peak_rss_growth_kib"] =
      static_cast<double>(peak_rss_kib() - peak_before);
}
BENCHMARK(BM_FrontendLargeFile)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
