/*
 * Turns windows of live audio into beat results. analyze_samples works out how many trailing
 * frames are new since the last call, and track averages only those channels into mono and feeds
 * them to the onset detector. Each fresh onset frame goes first to the tempo estimator and then to
 * BeatPhase, with the current period or 0 when there is no tempo. The stream position and last
 * phase persist between calls, so one instance follows one stream.
 */
#include "analysis/beat/beat_tracking_analyzer.hpp"

#include <fmt/format.h>

namespace zarbo::analysis::beat {

Result<BeatTrackingAnalyzer, BeatTrackingError> BeatTrackingAnalyzer::create(
    BeatTrackingAnalyzerConfig config) {
  // Rates from 8000 to 384000 Hz inclusive are accepted; any other rate gives an error naming it.
  if (config.sample_rate < 8000 || config.sample_rate > 384000)
    return fail(BeatTrackingError{fmt::format(
        "beat tracking needs a sample rate from 8000 to 384000 Hz, not {}",
        config.sample_rate)});
  return BeatTrackingAnalyzer(config);
}

BeatTrackingAnalyzer::BeatTrackingAnalyzer(BeatTrackingAnalyzerConfig config)
    : config_(config),
      onsets_(config.sample_rate),
      tempo_(onsets_.frame_rate()),
      mono_(window_frames) {
  // Room for the onset frames one window can produce, plus slack, so clearing and refilling per
  // call does not reallocate.
  fresh_onsets_.reserve(window_frames / onsets_.hop() + 2);
}

AnalyzerDescriptor BeatTrackingAnalyzer::descriptor() const {
  AnalyzerDescriptor d;
  d.set_name("BeatTrackingAnalyzer");
  return d;
}

BeatState BeatTrackingAnalyzer::track(std::span<const float> samples,
                                      std::size_t channels,
                                      std::size_t new_frames) {
  // Zero channels gives zero frames and scale 0, so nothing is downmixed.
  const std::size_t frames = channels ? samples.size() / channels : 0;
  if (new_frames > frames) new_frames = frames;
  if (mono_.size() < new_frames) mono_.resize(new_frames);
  const float scale = channels ? 1.0f / static_cast<float>(channels) : 0.0f;
  // Starts at the first new frame; e.g. 1024 stereo frames with 256 new starts at sample 768*2 =
  // 1536.
  const float* s = samples.data() + (frames - new_frames) * channels;
  for (std::size_t t = 0; t < new_frames; ++t) {
    float sum = 0.0f;
    for (std::size_t c = 0; c < channels; ++c) sum += s[t * channels + c];
    mono_[t] = sum * scale;
  }
  fresh_onsets_.clear();
  onsets_.push(std::span<const float>(mono_.data(), new_frames), fresh_onsets_);

  BeatState state;
  // A call that produces no onset frames repeats the previous phase and reports no beat.
  state.phase = last_phase_;
  for (float onset : fresh_onsets_) {
    tempo_.push(onset);
    const BeatPhase::Step step = phase_.advance(
        tempo_.history(), tempo_.has_tempo() ? tempo_.period() : 0.0);
    // The beat flag is set if any onset frame in this call produced a beat, while the phase comes
    // from the last one.
    state.beat = state.beat || step.beat;
    state.phase = static_cast<float>(step.phase);
  }
  last_phase_ = state.phase;
  if (tempo_.has_tempo()) {
    state.bpm = static_cast<float>(tempo_.bpm());
    state.confidence = static_cast<float>(tempo_.confidence());
  }
  return state;
}

Result<AnalysisResult, AudioAnalysisError>
BeatTrackingAnalyzer::analyze_samples(SampleBlock samples) {
  // A window over a live stream says where it ends; only the frames past
  // the previous call's end are new. A bare block is new audio as a whole.
  std::size_t fresh = samples.frames;
  if (samples.stream_end) {
    const std::uint64_t end = *samples.stream_end;
    // Example: previous end 48000, new end 48512, window 2048 gives 512 fresh frames. If the end
    // moves backwards, the whole block counts as new. On the first positioned call, an end below
    // the frame count means only `end` frames are real.
    if (positioned_ && end >= stream_end_) {
      const std::uint64_t advanced = end - stream_end_;
      if (advanced < fresh) fresh = static_cast<std::size_t>(advanced);
    } else if (!positioned_ && end < fresh) {
      fresh = static_cast<std::size_t>(
          end);  // the rest is the zeros before the stream
    }
    stream_end_ = end;
    positioned_ = true;
  }
  const BeatState state = track(samples.samples, samples.channels, fresh);
  AnalysisResult result;
  result.set_sequence(0);
  result.set_window_size(static_cast<std::uint32_t>(window_frames));
  auto* beat = result.mutable_beat();
  beat->set_bpm(state.bpm);
  beat->set_confidence(state.confidence);
  beat->set_beat(state.beat);
  beat->set_phase(state.phase);
  return result;
}

}  // namespace zarbo::analysis::beat
