#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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

/// The same, from `result_bytes`: the encoding of a result whose own
/// sequence is 0, so many subscribers can share one encoding of it.
std::string encode_analysis_update(std::string_view result_bytes,
                                   std::uint64_t sequence);

}  // namespace zarbo::proto
