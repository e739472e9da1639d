/*
 * This is a static-file HTTP/1.1 server built on Beast. serve_frontend binds, accepts, and gives
 * each connection a strand of its own. run_connection reads requests one by one with a fresh
 * parser, answers each through handle_request, and writes the answer piece by piece under an idle
 * timeout. handle_request runs fixed steps in order: method check, choose_file (path and an
 * optional current ".gz" copy), check_conditions, choose_part (Range), then file_response. Any
 * step may answer early. A request that the parser refuses gets an error answer and a linger
 * instead.
 */
#include "net/static_files/file_server.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message_generator.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <ctime>
#include <memory>
#include <optional>
#include <string_view>

#include "common/log.hpp"
#include "common/result.hpp"
#include "net/static_files/byte_range.hpp"
#include "net/static_files/content_coding.hpp"
#include "net/static_files/file_region_body.hpp"
#include "net/static_files/mime_types.hpp"
#include "net/static_files/path.hpp"
#include "net/static_files/validators.hpp"
#include "runtime/spawn.hpp"

namespace zarbo::net::static_files {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Request = http::request<http::string_body>;
using Clock = std::chrono::steady_clock;

// Awaited operations return their error_code in a tuple instead of throwing.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// After refusing a request whose rest may still be arriving, read and drop
// up to this much for up to this long, so that the peer sees the answer
// rather than a reset.
constexpr std::size_t linger_bytes = 1024 * 1024;
constexpr auto linger_time = std::chrono::seconds(2);

// One immutable Site is shared by every connection through a shared_ptr to const.
struct Site {
  std::string root;
  FileServerOptions options;
};

// IPv6 addresses are bracketed so the port stays unambiguous, for example "[::1]:8080".
std::string endpoint_text(const tcp::endpoint& endpoint) {
  auto address = endpoint.address();
  if (address.is_v6())
    return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

std::string_view view(beast::string_view s) { return {s.data(), s.size()}; }

// The returned view points into the request's fields, so it is valid only while `req` lives.
std::optional<std::string_view> field(const Request& req, http::field name) {
  auto it = req.find(name);
  if (it == req.end()) return std::nullopt;
  return view(it->value());
}

template <class Body>
void set_validators(http::response<Body>& res, const Validators& v) {
  res.set(http::field::etag, v.etag);
  res.set(http::field::last_modified, http_date(v.last_modified));
  // Browsers revalidate every time; an unchanged file costs only a 304.
  res.set(http::field::cache_control, "no-cache");
}

// Seconds are compared first, then nanoseconds. Equal times count as not older, so a .gz written
// within the same timestamp is still used.
bool not_older(const struct stat& a, const struct stat& b) {
  return a.st_mtim.tv_sec != b.st_mtim.tv_sec
             ? a.st_mtim.tv_sec > b.st_mtim.tv_sec
             : a.st_mtim.tv_nsec >= b.st_mtim.tv_nsec;
}

// A file may come with a gzip-coded copy "NAME.gz" beside it, made when the
// site was built. That copy answers requests that accept gzip; one older
// than the file itself is stale and ignored.
struct Variant {
  std::optional<OpenFile> gzip;  // present when it exists and is current
  bool use_gzip = false;
};

// A directory index looks for "index.html.gz" inside the directory. "docs" becomes
// "docs/index.html.gz", and an empty path becomes "index.html.gz", since no slash is added to an
// empty name.
Variant gzip_variant(const Site& site, const std::string& relative,
                     const OpenFile& file, const Request& req) {
  std::string name = relative;
  if (file.directory_index) {
    if (!name.empty() && name.back() != '/') name.push_back('/');
    name += "index.html";
  }
  auto gz = open_below(site.root, name + ".gz");
  // A missing or stale copy yields the default Variant: no gzip and no Vary.
  if (!gz || !not_older(gz->info, file.info)) return {};
  auto accept = field(req, http::field::accept_encoding);
  // The copy is kept even when the client does not accept gzip, so the answer still carries Vary.
  bool use = accept && accepts_gzip(*accept);
  return {std::move(*gz), use};
}

http::response<http::string_body> error_response(http::status status,
                                                 unsigned version,
                                                 bool keep_alive, bool head) {
  // The body is the status number and reason phrase, for example "404 Not Found" followed by a
  // newline.
  http::response<http::string_body> res{status, version};
  res.set(http::field::date, http_date(std::time(nullptr)));
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = fmt::format("{} {}\n", static_cast<unsigned>(status),
                           view(http::obsolete_reason(status)));
  res.keep_alive(keep_alive);
  res.prepare_payload();
  // prepare_payload set Content-Length from the body before it is cleared.
  if (head) res.body().clear();  // Content-Length stays that of GET
  return res;
}

// What every answer to one request shares.
struct Reply {
  unsigned version;
  bool keep_alive;
  bool head;  // HEAD: headers as for GET, no body

  http::response<http::string_body> refuse(http::status status) const {
    return error_response(status, version, keep_alive, head);
  }
};

// A step of handle_request either hands its result to the next step or
// answers the request itself.
template <class T>
using StepResult = tl::expected<T, http::message_generator>;

// The file that answers a request, and what its headers say of it.
struct Chosen {
  OpenFile file;
  std::string_view type;
  bool varies;  // a gzip copy exists: the answer depends on Accept-Encoding
  bool gzip;    // that copy answers
  Validators validators;
};

template <class Body>
void set_coding(http::response<Body>& res, const Chosen& chosen) {
  if (chosen.varies) res.set(http::field::vary, "Accept-Encoding");
  if (chosen.gzip) res.set(http::field::content_encoding, "gzip");
}

// A target that relative_path rejects gets 400. A FORBIDDEN open gets 403, and every other open
// failure gets 404.
StepResult<Chosen> choose_file(const Site& site, const Request& req,
                               const Reply& reply) {
  auto relative = relative_path(view(req.target()));
  if (!relative) return tl::unexpected(reply.refuse(http::status::bad_request));
  auto file = open_below(site.root, *relative);
  if (!file) {
    return tl::unexpected(reply.refuse(file.error() == PathError::FORBIDDEN
                                           ? http::status::forbidden
                                           : http::status::not_found));
  }
  // The MIME type comes from the requested name, so a gzip copy is still labelled as the original
  // file's type.
  const std::string_view type =
      mime_type(file->directory_index ? std::string_view("index.html")
                                      : std::string_view(*relative));
  Variant variant = gzip_variant(site, *relative, *file, req);
  const bool varies = variant.gzip.has_value();
  // Validators are computed after the swap, so ETag and Last-Modified describe the bytes actually
  // sent.
  if (variant.use_gzip) file = std::move(*variant.gzip);
  auto validators = validators_of(file->info);
  return Chosen{std::move(*file), type, varies, variant.use_gzip,
                std::move(validators)};
}

// The conditional fields: nullopt lets the request go on.
std::optional<http::message_generator> check_conditions(const Request& req,
                                                        const Chosen& chosen,
                                                        const Reply& reply) {
  const Conditions conditions{field(req, http::field::if_match),
                              field(req, http::field::if_none_match),
                              field(req, http::field::if_modified_since),
                              field(req, http::field::if_unmodified_since)};
  // A 304 carries the validators plus Vary and Content-Encoding for the chosen representation,
  // with no body.
  switch (evaluate(conditions, chosen.validators)) {
    case Precondition::FAILED:
      return reply.refuse(http::status::precondition_failed);
    case Precondition::NOT_MODIFIED: {
      http::response<http::empty_body> res{http::status::not_modified,
                                           reply.version};
      res.set(http::field::date, http_date(std::time(nullptr)));
      set_validators(res, chosen.validators);
      set_coding(res, chosen);
      res.keep_alive(reply.keep_alive);
      return res;
    }
    case Precondition::PROCEED:
      break;
  }
  return std::nullopt;
}

// The bytes of the file that the response carries.
struct Part {
  ByteRange range;
  bool partial;        // 206 for a range of the file
  std::uint64_t size;  // of the whole file
};

StepResult<Part> choose_part(const Request& req, const Chosen& chosen,
                             const Reply& reply) {
  const auto size = static_cast<std::uint64_t>(chosen.file.info.st_size);
  RangeAnswer range;
  // If-Range that does not hold makes the Range field ignored, and the whole file is served.
  // Without a Range field the answer stays WHOLE.
  if (auto value = field(req, http::field::range)) {
    auto if_range = field(req, http::field::if_range);
    if (!if_range || if_range_holds(*if_range, chosen.validators))
      range = parse_range(*value, size);
  }
  if (range.kind == RangeAnswer::UNSATISFIABLE) {
    auto res = reply.refuse(http::status::range_not_satisfiable);
    res.set(http::field::content_range, fmt::format("bytes */{}", size));
    return tl::unexpected(http::message_generator(std::move(res)));
  }
  const bool partial = range.kind == RangeAnswer::PARTIAL;
  return Part{partial ? range.range : ByteRange{0, size}, partial, size};
}

template <class Body>
void set_file_headers(http::response<Body>& res, const Chosen& chosen,
                      const Part& part, const Reply& reply) {
  res.set(http::field::date, http_date(std::time(nullptr)));
  res.set(http::field::content_type, chosen.type);
  res.set(http::field::accept_ranges, "bytes");
  set_validators(res, chosen.validators);
  set_coding(res, chosen);
  if (part.partial) {
    // A range {500,500} of a 1000-byte file gives "bytes 500-999/1000".
    res.set(http::field::content_range,
            fmt::format("bytes {}-{}/{}", part.range.first,
                        part.range.first + part.range.length - 1, part.size));
  }
  // This also applies to HEAD, whose empty body still reports the length a GET would send.
  res.content_length(part.range.length);
  res.keep_alive(reply.keep_alive);
}

http::message_generator file_response(Chosen chosen, const Part& part,
                                      const Reply& reply) {
  const auto status =
      part.partial ? http::status::partial_content : http::status::ok;
  if (reply.head) {
    http::response<http::empty_body> res{status, reply.version};
    set_file_headers(res, chosen, part, reply);
    return res;
  }
  // The body part is built from fd, offset and length, and the header part from status and
  // version. The descriptor moves into the body, so `chosen.file` is not used afterward.
  http::response<FileRegionBody> res{
      std::piecewise_construct,
      std::make_tuple(std::move(chosen.file.fd), part.range.first,
                      part.range.length),
      std::make_tuple(status, reply.version)};
  set_file_headers(res, chosen, part, reply);
  return res;
}

// Conditions are checked before Range, so a 304 or 412 takes precedence over a 416.
http::message_generator handle_request(const Site& site, const Request& req) {
  const Reply reply{req.version(), req.keep_alive(),
                    req.method() == http::verb::head};
  // Every method other than GET and HEAD gets 405, with Allow listing the two that are served.
  if (req.method() != http::verb::get && !reply.head) {
    auto res = reply.refuse(http::status::method_not_allowed);
    res.set(http::field::allow, "GET, HEAD");
    return res;
  }
  auto chosen = choose_file(site, req, reply);
  if (!chosen) return std::move(chosen.error());
  if (auto answer = check_conditions(req, *chosen, reply))
    return std::move(*answer);
  auto part = choose_part(req, *chosen, reply);
  if (!part) return std::move(part.error());
  return file_response(std::move(*chosen), *part, reply);
}

// The status that answers a request the parser refused, if it deserves one.
std::optional<http::status> refusal_for(const beast::error_code& ec) {
  // An oversized header gets 431 and an oversized body gets 413. end_of_stream and partial_message
  // mean the peer closed, so there is no one to answer. Any other error in Beast's http category
  // is a malformed request and gets 400.
  if (ec == http::error::header_limit)
    return http::status::request_header_fields_too_large;
  if (ec == http::error::body_limit) return http::status::payload_too_large;
  if (ec == http::error::end_of_stream || ec == http::error::partial_message)
    return std::nullopt;
  if (ec.category() ==
      http::make_error_code(http::error::bad_target).category())
    return http::status::bad_request;
  return std::nullopt;  // the socket failed or timed out: nobody to answer
}

// Writes a message piece by piece so that the idle timeout restarts with
// every piece: a large file to a slow client is fine, a stalled one is not.
asio::awaitable<bool> send(beast::tcp_stream& stream,
                           http::message_generator message,
                           Clock::duration idle_timeout) {
  // prepare() yields the next buffers and consume() advances past what was written. The deadline
  // is renewed before every write.
  while (!message.is_done()) {
    beast::error_code ec;
    auto buffers = message.prepare(ec);
    if (ec) co_return false;
    stream.expires_after(idle_timeout);
    auto [write_ec, n] = co_await stream.async_write_some(buffers, use_tuple);
    if (write_ec) co_return false;
    message.consume(n);
  }
  co_return true;
}

asio::awaitable<void> linger(beast::tcp_stream& stream) {
  beast::error_code ignored;
  // Shutting down the send side marks the end of the answer. The read loop then runs until the
  // peer closes, an error occurs, the single deadline passes, or linger_bytes have been dropped.
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  const auto deadline = Clock::now() + linger_time;
  std::array<char, 4096> scratch;
  std::size_t dropped = 0;
  while (dropped < linger_bytes) {
    stream.expires_at(deadline);
    auto [ec, n] =
        co_await stream.async_read_some(asio::buffer(scratch), use_tuple);
    if (ec) break;
    dropped += n;
  }
}

asio::awaitable<void> run_connection(tcp::socket socket,
                                     std::shared_ptr<const Site> site) {
  const FileServerOptions& options = site->options;
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    // A parser handles one message, so each request gets a new one. `buffer` lives across requests
    // and keeps any bytes read ahead from a pipelining client.
    http::request_parser<http::string_body> parser;
    parser.header_limit(options.header_limit);
    parser.body_limit(options.body_limit);
    // The idle timeout covers reading the whole request, headers and body.
    stream.expires_after(options.idle_timeout);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_tuple);
    if (ec) {
      if (auto status = refusal_for(ec)) {
        // The refusal goes out as HTTP/1.1 without keep-alive, and the linger happens only if the
        // refusal was fully written.
        if (co_await send(stream, error_response(*status, 11, false, false),
                          options.idle_timeout))
          co_await linger(stream);
      }
      break;
    }
    auto message = handle_request(*site, parser.get());
    // keep_alive is read before the message is moved into send().
    const bool keep_alive = message.keep_alive();
    if (!co_await send(stream, std::move(message), options.idle_timeout)) break;
    if (!keep_alive) break;
  }
  beast::error_code ignored;
  // Only the send side is shut down here; the socket closes when `stream` is destroyed.
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

// Connections get strands of their own on the executor beneath the
// caller's: strands made from one strand would all run one at a time.
asio::any_io_executor connection_base(const asio::any_io_executor& caller) {
  using IoStrand = asio::strand<asio::io_context::executor_type>;
  using AnyStrand = asio::strand<asio::any_io_executor>;
  // If the caller runs on a strand over either executor type, that strand's inner executor is the
  // base; any other executor is used as it is.
  if (auto* s = caller.target<AnyStrand>()) return s->get_inner_executor();
  if (auto* s = caller.target<IoStrand>()) return s->get_inner_executor();
  return caller;
}

bool is_transient(const beast::error_code& ec) {
  // These errors concern a single pending connection, so accept is retried at once without backoff
  // or logging.
  return ec == asio::error::connection_aborted ||
         ec == asio::error::connection_reset || ec == asio::error::try_again;
}

}  // namespace

asio::awaitable<void> serve_frontend(tcp::endpoint endpoint, std::string root) {
  co_await serve_frontend(endpoint, std::move(root), FileServerOptions{});
}

asio::awaitable<void> serve_frontend(tcp::endpoint endpoint, std::string root,
                                     FileServerOptions options) {
  // Each setup step runs only if the previous one succeeded. The first error is logged and ends
  // the coroutine without throwing.
  auto executor = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(executor);
  beast::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    log_err("frontend failed to bind {}: {}", endpoint_text(endpoint),
            ec.message());
    co_return;
  }

  auto site = std::make_shared<const Site>(Site{std::move(root), options});
  const auto base = connection_base(executor);
  asio::steady_timer backoff(executor);
  bool reported = false;
  for (;;) {
    // Every accepted socket gets a new strand over `base`, wrapped as an any_io_executor.
    auto [accept_ec, socket] = co_await acceptor.async_accept(
        asio::any_io_executor(asio::make_strand(base)), use_tuple);
    // Cancellation of the accept ends the server.
    if (accept_ec == asio::error::operation_aborted) co_return;
    if (accept_ec) {
      if (is_transient(accept_ec)) continue;
      // Out of descriptors or memory: wait for connections to end instead
      // of spinning, and say so once per spell.
      if (!reported)
        log_err("frontend failed to accept a connection: {}",
                accept_ec.message());
      reported = true;
      backoff.expires_after(std::chrono::milliseconds(100));
      auto [wait_ec] = co_await backoff.async_wait(use_tuple);
      if (wait_ec == asio::error::operation_aborted) co_return;
      continue;
    }
    // A successful accept ends the spell, so the next run of failures is logged again, once.
    reported = false;
    auto strand = socket.get_executor();
    // The connection runs on its socket's strand, and the captured `site` pointer keeps the Site
    // alive past serve_frontend's own frame.
    runtime::spawn(strand, run_connection(std::move(socket), site),
                   "frontend connection");
  }
}

}  // namespace zarbo::net::static_files
