/*
 * Pulls the next usable block from an input's broadcast by racing each receive against a stop
 * doorbell. It skips receive errors and blocks whose device read failed, logging each in debug
 * form. It also formats broadcast errors and single samples for those logs.
 */
#include "audio/graph/input_block.hpp"

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cmath>

#include "common/log.hpp"

namespace zarbo::audio::graph {

boost::asio::awaitable<InputItem> next_samples(InputReceiver& rx,
                                               runtime::Doorbell& stop) {
  using namespace boost::asio::experimental::awaitable_operators;
  for (;;) {
    // The || operator yields a variant: index 0 holds the receive result, and index 1 means the
    // bell rang first and the receive was dropped.
    auto next = co_await (rx.recv() || stop.wait());
    if (next.index() == 1) co_return nullptr;
    auto& r = std::get<0>(next);
    if (!r) {
      log_out("output receive error: {}", debug_form(r.error()));
      // A closed input sends nothing more: waiting on would spin.
      if (r.error().closed()) co_return nullptr;
      continue;
    }
    if (!(*r)->samples) {
      log_out("output receive error: {}",
              device::debug_form((*r)->samples.error()));
      continue;
    }
    co_return std::move(*r);
  }
}

std::string debug_form(const runtime::RecvError& e) {
  if (e.lagged()) return fmt::format("Lagged({})", e.missed);
  return "Closed";
}

std::string debug_form(float sample) {
  if (std::isnan(sample)) return "NaN";
  if (std::isinf(sample)) return sample > 0 ? "inf" : "-inf";
  std::string s = fmt::format("{}", sample);
  if (auto e = s.find('e'); e != std::string::npos) {
    // fmt writes "1e-07"; the exponent carries no padding zeros here.
    std::string mant = s.substr(0, e);
    // stoi drops the exponent's zero padding, so "-07" gives -7 and "1e-07" comes out as "1e-7".
    int exp = std::stoi(s.substr(e + 1));
    return fmt::format("{}e{}", mant, exp);
  }
  // A whole value such as 0 or -3 gets ".0" so it still reads as a float.
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

}  // namespace zarbo::audio::graph
