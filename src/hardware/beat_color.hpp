#pragma once

#include "analysis.pb.h"
#include "hardware/color.hpp"

namespace zarbo::hardware {

/// One colour for a beat result: a white flash on each beat that fades
/// over the beat, brightness 255 * confidence * (1 - phase)^2. Black while
/// there is no tempo; a phase outside 0..1 or NaN counts as a faded flash.
Color color_from_beat(
    const ::proto::audio::analysis::BeatAudioAnalysisResult& result) noexcept;

}  // namespace zarbo::hardware
