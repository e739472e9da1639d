#include "audio/graph/analyzer_node.hpp"

#include <boost/asio/strand.hpp>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <system_error>
#include <thread>

#include "common/log.hpp"
#include "common/log_source.hpp"
#include "common/thread_name.hpp"
#include "common/thread_priority.hpp"
#include "proto/text_forms.hpp"
#include "runtime/runtime.hpp"
#include "runtime/spawn.hpp"

namespace zarbo::audio::graph {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> window_task(std::unique_ptr<InputReceiver> rx,
                                  std::shared_ptr<AnalysisWindow> window,
                                  std::shared_ptr<runtime::Doorbell> stop) {
  while (auto block = co_await next_samples(*rx, *stop)) {
    if (auto a = window->append(*block->samples); !a)
      log_err("failed to extend buffer: {}", a.error());
  }
}

/// Waits `d` unless a stop is requested first; false when stopped.
bool pause_unless_stopped(std::stop_token& stop, std::chrono::milliseconds d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  cv.wait_for(lk, stop, d, [] { return false; });
  return !stop.stop_requested();
}

// A spectral analysis takes microseconds; a tempo analysis that starts over
// takes tens of milliseconds, too long to keep the viewers' core from the
// network, so its thread gives up real-time at its first long run.
constexpr auto longest_realtime_run = std::chrono::milliseconds(2);

// Keeps the tempo a result carries for the session status. A beat tracker
// without a tempo (bpm 0) clears it: the status shows none rather than a
// stale one.
void note_tempo(const AnalysisResult& result, AnalyzerCounters& counters) {
  constexpr auto relaxed = std::memory_order_relaxed;
  if (result.has_bpm_detection()) {
    counters.last_bpm.store(result.bpm_detection().bpm(), relaxed);
  } else if (result.has_beat()) {
    const auto& beat = result.beat();
    const bool tempo = beat.bpm() > 0.0f;
    const float none = std::nanf("");
    counters.last_bpm.store(tempo ? beat.bpm() : none, relaxed);
    counters.last_confidence.store(tempo ? beat.confidence() : none, relaxed);
    counters.last_phase.store(tempo ? beat.phase() : none, relaxed);
  }
}

void analyzer_loop(std::unique_ptr<analysis::Analyzer> analyzer,
                   std::shared_ptr<AnalysisWindow> window,
                   runtime::BroadcastSender<AnalysisItem> sender,
                   AudioAnalyzerDescriptor own, AnalyzerCounters& counters,
                   std::stop_token stop) {
  using Outcome = Result<AnalysisResult, AudioAnalysisError>;
  LogSource log;  // an analyzer nobody reads fails at every pause
  bool realtime = raise_audio_thread_priority();
  while (pause_unless_stopped(stop, AudioAnalyzerNode::pause)) {
    // The copy is taken under the window's lock; the analysis runs without
    // it, so a slow analysis never holds up the window task's runtime thread.
    Outcome outcome;
    const auto began = std::chrono::steady_clock::now();
    try {
      auto samples = window->snapshot();
      const std::int64_t captured = samples.capture_time_us;
      outcome = analyzer->analyze_samples(std::move(samples));
      // Every kind of result carries when its newest sound was heard.
      if (outcome) outcome->set_capture_time_us(captured);
    } catch (const std::exception& e) {
      outcome = fail(AudioAnalysisError{e.what()});
    }
    if (realtime &&
        std::chrono::steady_clock::now() - began > longest_realtime_run) {
      lower_audio_thread_priority();
      realtime = false;
    }
    // Every analysis counts, also one that found nothing (a tempo analyzer
    // before it hears a beat): the rate tells that the analyzer runs.
    counters.results.fetch_add(1, std::memory_order_relaxed);
    if (outcome) note_tempo(*outcome, counters);
    if (!sender.send(std::make_shared<const Outcome>(std::move(outcome))))
      log.log_err("failed to send analysis result of {}: {}", own,
                  no_receiver_text);
  }
}

}  // namespace

std::shared_ptr<AudioAnalyzerNode> AudioAnalyzerNode::create(
    const std::shared_ptr<AudioInputNode>& input,
    std::unique_ptr<analysis::Analyzer> analyzer) {
  auto rx = input->connect();
  return std::shared_ptr<AudioAnalyzerNode>(
      new AudioAnalyzerNode(std::move(rx), std::move(analyzer),
                            input->descriptor(), input->input_stream_params()));
}

AudioAnalyzerNode::AudioAnalyzerNode(InputReceiver rx,
                                     std::unique_ptr<analysis::Analyzer> a,
                                     AudioInputDescriptor input_descriptor,
                                     AudioStreamInfo info)
    : analyzer_(std::move(a)),
      input_receiver_(std::make_unique<InputReceiver>(std::move(rx))),
      sender_(results_kept),
      input_descriptor_(std::move(input_descriptor)),
      analyzer_descriptor_(analyzer_->descriptor()),
      window_size_(analyzer_->window_size()),
      channels_(info.channels),
      stop_bell_(std::make_shared<runtime::Doorbell>(runtime::executor())) {
  analyzer_descriptor_.clear_input();
}

AudioAnalyzerNode::~AudioAnalyzerNode() {
  stop_.request_stop();
  stop_bell_->ring();
  if (thread_.joinable()) thread_.detach();
}

void AudioAnalyzerNode::stop() {
  stop_.request_stop();
  stop_bell_->ring();
  std::lock_guard lk(thread_mu_);
  if (thread_.joinable()) thread_.join();
}

AudioAnalyzerDescriptor AudioAnalyzerNode::descriptor() const {
  AudioAnalyzerDescriptor d;
  d.set_name(analyzer_descriptor_.name());
  *d.mutable_input() = input_descriptor_;
  return d;
}

void AudioAnalyzerNode::start() {
  std::call_once(started_, [this] {
    auto window = std::make_shared<AnalysisWindow>(window_size_, channels_);
    // On a strand of its own: the task races a receive against the stop
    // bell, and the loser's cancellation must not run beside it on another
    // worker thread.
    runtime::spawn(boost::asio::make_strand(runtime::executor()),
                   window_task(std::move(input_receiver_), window, stop_bell_),
                   "audio analyzer window task");
    try {
      std::lock_guard lk(thread_mu_);
      thread_ = std::thread([analyzer = std::move(analyzer_), window,
                             sender = sender_, own = analyzer_descriptor_,
                             counters = counters_,
                             stop = stop_.get_token()]() mutable {
        set_thread_name(fmt::format("zarbo audio analyzer {}", own));
        analyzer_loop(std::move(analyzer), std::move(window), std::move(sender),
                      std::move(own), *counters, std::move(stop));
      });
    } catch (const std::system_error& e) {
      log_err("failed to launch audio analyzer thread for {}: {}",
              analyzer_descriptor_, e.what());
    }
  });
}

}  // namespace zarbo::audio::graph
