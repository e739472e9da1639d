#pragma once

#include <cstdint>
#include <string>

#include "analysis.pb.h"

namespace zarbo::proto {

/// The wire form of a ViewerUpdate whose `audio_analysis_result` is
/// `result` numbered `sequence`: the same bytes as `encode` gives for that
/// update, built around the result's own encoding instead of a copy of the
/// result. Forwarders send every result to many viewers, so this is on the
/// hot path. Thread safety: any thread.
std::string encode_analysis_update(
    const ::proto::audio::analysis::AudioAnalysisResult& result,
    std::uint64_t sequence);

}  // namespace zarbo::proto
