#pragma once

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "analysis/analyzer.hpp"
#include "audio/graph/analysis_window.hpp"
#include "audio/graph/input_block.hpp"
#include "audio/graph/input_node.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/doorbell.hpp"

namespace zarbo::audio::graph {

using analysis::AnalysisResult;
using analysis::AudioAnalysisError;
using AudioAnalyzerDescriptor = ::proto::grpc::AudioAnalyzerDescriptor;

/// One analysis outcome, shared by every subscriber without a copy.
using AnalysisItem =
    std::shared_ptr<const Result<AnalysisResult, AudioAnalysisError>>;
using AnalysisReceiver = runtime::BroadcastReceiver<AnalysisItem>;

/// What an analyzer has produced so far, for controllers to watch.
/// Thread safety: the analyzer thread writes, any thread reads.
struct AnalyzerCounters {
  /// Analyses made, those that failed included.
  std::atomic<std::uint64_t> results{0};
  /// The tempo of the last tempo result, or of the beat tracker's last
  /// result while it has a tempo; NaN before and while it has none.
  std::atomic<float> last_bpm{std::nanf("")};
  /// The beat tracker's confidence in that tempo and its beat phase, from
  /// the same result; NaN while there is no tempo.
  std::atomic<float> last_confidence{std::nanf("")};
  std::atomic<float> last_phase{std::nanf("")};
};

/// Keeps a window of the newest frames of one input and analyses it every
/// 16 ms on its own thread, broadcasting each result (or the analyzer's
/// error). The broadcast keeps 3 results: a slow subscriber loses results,
/// never delays the analysis.
/// Thread safety: all members may be called from any thread.
class AudioAnalyzerNode {
 public:
  /// The pause between the end of one analysis and the start of the next.
  static constexpr std::chrono::milliseconds pause{16};
  static constexpr std::size_t results_kept = 3;

  /// Connects to `input` at once, so the blocks sent from now on are kept
  /// for this node even before it starts. Build `analyzer` for the input's
  /// input_stream_params(): its windows have the input's channel count and
  /// its samples come at the input's rate.
  static std::shared_ptr<AudioAnalyzerNode> create(
      const std::shared_ptr<AudioInputNode>& input,
      std::unique_ptr<analysis::Analyzer> analyzer);

  /// Ends the window task and the analyzer thread without waiting (see
  /// stop()).
  ~AudioAnalyzerNode();

  AudioAnalyzerNode(const AudioAnalyzerNode&) = delete;
  AudioAnalyzerNode& operator=(const AudioAnalyzerNode&) = delete;

  /// Spawns the window task on the runtime and launches the analyzer thread
  /// "zarbo audio analyzer {}". Later calls do nothing. Never fails.
  void start();

  /// Ends the window task and the analyzer thread, and waits until the
  /// thread has ended. Blocks: call it off the runtime's threads.
  void stop();

  const AnalyzerCounters& counters() const { return *counters_; }

  /// The analyzer's name with the input's descriptor: the node's key.
  AudioAnalyzerDescriptor descriptor() const;

  /// A new receiver of the results produced from now on.
  AnalysisReceiver subscribe() const { return sender_.subscribe(); }

  std::size_t window_size() const { return window_size_; }
  std::uint16_t channels() const { return channels_; }

 private:
  AudioAnalyzerNode(InputReceiver rx, std::unique_ptr<analysis::Analyzer> a,
                    AudioInputDescriptor input_descriptor,
                    AudioStreamInfo info);

  std::unique_ptr<analysis::Analyzer> analyzer_;   // moved to its thread
  std::unique_ptr<InputReceiver> input_receiver_;  // moved to the task
  runtime::BroadcastSender<AnalysisItem> sender_;
  AudioInputDescriptor input_descriptor_;
  AudioAnalyzerDescriptor analyzer_descriptor_;
  std::size_t window_size_;
  std::uint16_t channels_;
  std::stop_source stop_;
  std::shared_ptr<runtime::Doorbell> stop_bell_;
  std::shared_ptr<AnalyzerCounters> counters_ =
      std::make_shared<AnalyzerCounters>();
  std::once_flag started_;
  std::mutex thread_mu_;
  std::thread thread_;
};

}  // namespace zarbo::audio::graph
