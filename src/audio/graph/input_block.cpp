#include "audio/graph/input_block.hpp"

#include <fmt/format.h>

#include <cmath>

namespace zarbo::audio::graph {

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
    int exp = std::stoi(s.substr(e + 1));
    return fmt::format("{}e{}", mant, exp);
  }
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

}  // namespace zarbo::audio::graph
