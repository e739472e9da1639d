// zarbo-analyze: runs an analyzer over an audio file as the live server
// would over a stream, and prints one JSON object per analysis.
//
//   zarbo-analyze [--analyzer spectral|tempo|beat] [--hop FRAMES] FILE

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "analysis/beat/beat_tracking_analyzer.hpp"
#include "analysis/bpm/bpm_detection.hpp"
#include "analysis/mel_band_analyzer.hpp"
#include "common/log.hpp"

namespace {

using namespace zarbo;
using namespace zarbo::analysis;

constexpr std::string_view usage_text =
    "usage: zarbo-analyze [--analyzer spectral|tempo|beat] [--hop FRAMES] "
    "FILE\n"
    "\n"
    "Slides the analyzer over FILE (WAV, FLAC, OGG, ... through libsndfile): "
    "after\n"
    "every FRAMES frames read (default 705, about 16 ms at 44.1 kHz) it "
    "analyses the\n"
    "newest window of frames (zeros before the start of the file) and prints "
    "one\n"
    "JSON object per line, \"time\" being where the window's newest frame "
    "ends in\n"
    "the file, in seconds. A final partial hop is not analysed.\n";

enum class Kind { SPECTRAL, TEMPO, BEAT };

struct Options {
  Kind kind = Kind::SPECTRAL;
  std::size_t hop = 705;
  std::string path;
};

// Returns the options, or nullopt after printing the reason on standard error. On -h or --help it
// sets help and returns at once, ignoring any arguments left.
std::optional<Options> parse(int argc, char** argv, bool& help) {
  Options o;
  bool have_path = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Reads an option's value in three forms. "--hop 100" takes the next argument and skips it,
    // and "--hop=100" takes the text after '='. A longer word sharing the prefix, such as
    // "--hops", gives nullopt and falls through to the unknown-option error. A name that ends the
    // command line yields an empty value, which both options then reject.
    auto value = [&](std::string_view name) -> std::optional<std::string_view> {
      if (arg.substr(0, name.size()) != name) return std::nullopt;
      if (arg.size() == name.size()) {
        if (i + 1 >= argc) return std::string_view{};
        return std::string_view{argv[++i]};
      }
      if (arg[name.size()] == '=') return arg.substr(name.size() + 1);
      return std::nullopt;
    };
    if (arg == "-h" || arg == "--help") {
      help = true;
      return o;
    }
    if (auto v = value("--analyzer")) {
      if (*v == "spectral")
        o.kind = Kind::SPECTRAL;
      else if (*v == "tempo")
        o.kind = Kind::TEMPO;
      else if (*v == "beat")
        o.kind = Kind::BEAT;
      else {
        err_line(fmt::format(
            "zarbo-analyze: unknown analyzer \"{}\" (spectral, tempo or beat)",
            *v));
        return std::nullopt;
      }
    } else if (auto h = value("--hop")) {
      char* end = nullptr;
      const std::string text(*h);
      const unsigned long long n = std::strtoull(text.c_str(), &end, 10);
      // strtoull skips leading spaces and wraps a minus sign to a huge value. The checks therefore
      // reject empty text, trailing characters, zero, a leading '-' and anything above 1 << 32;
      // for example, "-1" and "10x" both fail.
      if (text.empty() || *end != '\0' || n == 0 || text[0] == '-' ||
          n > (1ull << 32)) {
        err_line(fmt::format(
            "zarbo-analyze: --hop needs a positive frame count, not \"{}\"",
            text));
        return std::nullopt;
      }
      o.hop = static_cast<std::size_t>(n);
    } else if (!arg.empty() && arg[0] == '-' && arg != "-") {
      err_line(fmt::format("zarbo-analyze: unknown option {}", arg));
      return std::nullopt;
    } else if (!have_path) {
      o.path = std::string(arg);
      have_path = true;
    } else {
      err_line("zarbo-analyze: give one file");
      return std::nullopt;
    }
  }
  if (!have_path) {
    err_line("zarbo-analyze: no file given");
    return std::nullopt;
  }
  return o;
}

// JSON has no NaN or infinity.
void append_number(fmt::memory_buffer& out, float v) {
  if (std::isfinite(v))
    fmt::format_to(std::back_inserter(out), "{}", v);
  else
    fmt::format_to(std::back_inserter(out), "null");
}

struct SndFileCloser {
  void operator()(SNDFILE* f) const { sf_close(f); }
};

// The newest `frames` frames of the stream, oldest first.
class SlidingWindow {
 public:
  SlidingWindow(std::size_t frames, std::size_t channels)
      : frames_(frames),
        channels_(channels),
        samples_(frames * channels, 0.0f) {}

  void push(const float* data, std::size_t n) {
    // A push of at least a whole window keeps only its newest frames.
    if (n >= frames_) {
      std::copy(data + (n - frames_) * channels_, data + n * channels_,
                samples_.begin());
      return;
    }
    // Otherwise the kept samples shift left by n frames, an overlapping move that needs memmove,
    // and the new ones fill the tail. With four one-channel frames a b c d, pushing e f leaves c d
    // e f.
    const std::size_t keep = (frames_ - n) * channels_;
    std::memmove(samples_.data(), samples_.data() + n * channels_,
                 keep * sizeof(float));
    std::copy(data, data + n * channels_,
              samples_.begin() + static_cast<std::ptrdiff_t>(keep));
  }
  std::span<const float> samples() const { return samples_; }
  std::size_t frames() const { return frames_; }

 private:
  std::size_t frames_;
  std::size_t channels_;
  std::vector<float> samples_;
};

}  // namespace

int main(int argc, char** argv) {
  bool help = false;
  const std::optional<Options> options = parse(argc, argv, help);
  // Help goes to standard output with status 0; a parse error prints the usage to standard error
  // with status 2.
  if (help) {
    std::fwrite(usage_text.data(), 1, usage_text.size(), stdout);
    return 0;
  }
  if (!options) {
    std::fwrite(usage_text.data(), 1, usage_text.size(), stderr);
    return 2;
  }

  SF_INFO info{};
  std::unique_ptr<SNDFILE, SndFileCloser> file(
      sf_open(options->path.c_str(), SFM_READ, &info));
  if (!file) {
    err_line(fmt::format("zarbo-analyze: cannot read {}: {}", options->path,
                         sf_strerror(nullptr)));
    return 1;
  }
  // Channel counts above 65535 are refused because the analyzers take the count as a 16-bit value.
  if (info.channels <= 0 || info.channels > 65535 || info.samplerate <= 0) {
    err_line(fmt::format("zarbo-analyze: cannot read {}: {} channels at {} Hz",
                         options->path, info.channels, info.samplerate));
    return 1;
  }
  const auto channels = static_cast<std::size_t>(info.channels);
  const auto rate = static_cast<std::uint32_t>(info.samplerate);

  std::unique_ptr<SpectralAnalyzer> spectral;
  std::optional<bpm::BpmDetectionAnalyzer> tempo;
  std::optional<beat::BeatTrackingAnalyzer> beats;
  std::size_t window_size = 0;
  // Exactly one analyzer is built, and its window size sets the sliding window's length.
  if (options->kind == Kind::BEAT) {
    auto a = beat::BeatTrackingAnalyzer::create(
        {.sample_rate = rate,
         .channels = static_cast<std::uint16_t>(channels)});
    if (!a) {
      err_line(fmt::format("zarbo-analyze: {}: {}", options->path,
                           a.error().message));
      return 1;
    }
    beats.emplace(std::move(*a));
    window_size = beats->window_size();
  } else if (options->kind == Kind::TEMPO) {
    auto a = bpm::BpmDetectionAnalyzer::create(
        {.sample_rate = rate,
         .channels = static_cast<std::uint16_t>(channels)});
    if (!a) {
      err_line(fmt::format("zarbo-analyze: {}: {}", options->path,
                           a.error().message));
      return 1;
    }
    tempo.emplace(std::move(*a));
    tempo->set_report(
        &err_line);  // standard output carries only the JSON lines
    window_size = tempo->window_size();
  } else {
    spectral = std::make_unique<SpectralAnalyzer>(SpectralAnalyzerOptions{
        .sample_rate = rate, .channels = static_cast<std::uint16_t>(channels)});
    window_size = spectral->window_size();
  }

  SlidingWindow window(window_size, channels);
  // Holds one hop of interleaved frames, refilled on each pass.
  std::vector<float> hop(options->hop * channels);
  fmt::memory_buffer out;
  std::uint64_t sequence = 0;
  std::uint64_t frames_read = 0;
  for (;;) {
    std::size_t got = 0;
    // sf_readf_float may return fewer frames than asked, so reads repeat until the hop is full or
    // a read returns nothing at end of file or on error.
    while (got < options->hop) {
      const sf_count_t n =
          sf_readf_float(file.get(), hop.data() + got * channels,
                         static_cast<sf_count_t>(options->hop - got));
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    // A short final hop ends the loop unanalysed; a read error also lands here and is reported
    // after the loop.
    if (got < options->hop) break;
    window.push(hop.data(), got);
    // frames_read counts whole hops only. With the default 705-frame hop at 44100 Hz, the first
    // line's time is 705 / 44100 = 0.015986 s.
    frames_read += got;

    // "time": where the window's newest frame ends in the file, the
    // offline counterpart of a live result's capture time.
    fmt::format_to(std::back_inserter(out),
                   "{{\"sequence\": {}, \"window_size\": {}, \"time\": {:.6f}, ",
                   sequence++, window_size,
                   static_cast<double>(frames_read) / rate);
    if (beats) {
      // The tracker takes each hop's frames once, whatever the hop's size.
      const beat::BeatState b = beats->track(
          std::span<const float>(hop.data(), got * channels), channels, got);
      fmt::format_to(std::back_inserter(out),
                     "\"bpm\": {:.1f}, \"confidence\": {:.2f}, ", b.bpm,
                     b.confidence);
      fmt::format_to(std::back_inserter(out),
                     "\"beat\": {}, \"phase\": {:.2f}}}\n",
                     b.beat ? "true" : "false", b.phase);
    } else if (spectral) {
      // Unlike the tracker, the spectral and tempo analyzers see the whole sliding window on every
      // hop.
      auto levels =
          spectral->analyze(window.samples(), window.frames(), channels);
      if (!levels) {
        // An analysis error becomes an "error" field in place of the values, and the run continues
        // with the next hop.
        fmt::format_to(std::back_inserter(out), "\"error\": \"{}\"}}\n",
                       levels.error().message);
      } else {
        fmt::format_to(std::back_inserter(out), "\"volume\": ");
        append_number(out, levels->volume);
        fmt::format_to(std::back_inserter(out), ", \"values\": [");
        for (std::size_t b = 0; b < levels->values.size(); ++b) {
          if (b) fmt::format_to(std::back_inserter(out), ", ");
          append_number(out, levels->values[b]);
        }
        fmt::format_to(std::back_inserter(out), "]}}\n");
      }
    } else {
      auto bpm = tempo->detect(window.samples(), window.frames(), channels);
      if (bpm) {
        fmt::format_to(std::back_inserter(out), "\"bpm\": ");
        append_number(out, *bpm);
        fmt::format_to(std::back_inserter(out), "}}\n");
      } else {
        fmt::format_to(std::back_inserter(out), "\"error\": \"{}\"}}\n",
                       bpm.error().message);
      }
    }
    // Output collects in memory and is written in chunks over 64 KiB. A short write stops reading,
    // and the failure then shows in ferror at the end.
    if (out.size() > (1u << 16)) {
      if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size()) break;
      out.clear();
    }
  }
  if (sf_error(file.get()) != SF_ERR_NO_ERROR) {
    // Results gathered before the read error are written and flushed first, so they come out ahead
    // of the error message.
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    err_line(fmt::format("zarbo-analyze: error reading {}: {}", options->path,
                         sf_strerror(file.get())));
    return 1;
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  // ferror also catches earlier failed writes, including the one that ended the loop.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    err_line("zarbo-analyze: cannot write the results");
    return 1;
  }
  return 0;
}
