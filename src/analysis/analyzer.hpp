#pragma once

#include <cstddef>
#include <string>

#include "analysis.pb.h"
#include "common/result.hpp"
#include "common/sample_block.hpp"
#include "remote.pb.h"

namespace zarbo::analysis {

using AnalysisResult = ::proto::audio::analysis::AudioAnalysisResult;
using AnalyzerDescriptor = ::proto::grpc::AudioAnalyzerDescriptor;

/// Why one analysis produced no result. `message` is the text subscribers
/// read, e.g. "did not find sufficient matches".
struct AudioAnalysisError {
  std::string message;

  friend bool operator==(const AudioAnalysisError&,
                         const AudioAnalysisError&) = default;
};

/// Turns one window of sound into one result. Implementations keep state
/// between calls (smoothing), so one instance serves one stream, called by
/// one thread at a time.
class Analyzer {
 public:
  virtual ~Analyzer() = default;

  /// Analyses one window: `samples` has one row per frame and one column
  /// per channel. The analyzer may overwrite the block. `sequence` of the
  /// result is 0; the caller numbers results.
  virtual Result<AnalysisResult, AudioAnalysisError> analyze_samples(
      SampleBlock samples) = 0;

  /// Frames one call expects.
  virtual std::size_t window_size() const = 0;

  /// `name` is the analyzer's class name; `input` is left unset.
  virtual AnalyzerDescriptor descriptor() const = 0;
};

}  // namespace zarbo::analysis
