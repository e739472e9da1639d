#pragma once

#include "analysis.pb.h"
#include "hardware/color.hpp"

namespace zarbo::service {

using hardware::Color;

/// One colour for a spectral result: the mean of each third of the band
/// values (lowest third first) times a gain of ((volume - 0.01) / 0.79)^2 *
/// 255, all in single precision. A component of 255 or more gives 255; a
/// negative or NaN one gives 0. When the band count is not a multiple of 3,
/// the last third is short (missing values count as absent, the divisor
/// stays the same); no bands give black. Allocates nothing.
Color color_from_spectral(
    const ::proto::audio::analysis::SpectralAudioAnalysisResult&
        result) noexcept;

/// One colour for a beat result: a white flash on each beat that fades
/// over the beat, brightness 255 * confidence * (1 - phase)^2. Black while
/// there is no tempo; a phase outside 0..1 or NaN counts as a faded flash.
Color color_from_beat(
    const ::proto::audio::analysis::BeatAudioAnalysisResult& result) noexcept;

}  // namespace zarbo::service
