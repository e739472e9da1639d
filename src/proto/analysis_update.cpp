#include "proto/analysis_update.hpp"

#include "proto/encoder.hpp"
#include "remote.pb.h"

namespace zarbo::proto {
namespace {

void append_varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

constexpr std::uint32_t key(int field, int wire_type) {
  return static_cast<std::uint32_t>(field) << 3 | static_cast<std::uint32_t>(wire_type);
}

constexpr int LENGTH_DELIMITED = 2;
constexpr int VARINT = 0;

}  // namespace

std::string encode_analysis_update(
    const ::proto::audio::analysis::AudioAnalysisResult& result,
    std::uint64_t sequence) {
  using Result = ::proto::audio::analysis::AudioAnalysisResult;
  if (result.sequence() != 0) {
    // The result carries a number of its own: number a copy instead.
    ::proto::grpc::ViewerUpdate update;
    *update.mutable_audio_analysis_result() = result;
    update.mutable_audio_analysis_result()->set_sequence(sequence);
    return encode(update);
  }
  // `sequence` is the result's field 1, so fields stay in number order when
  // it goes in front of the rest of the result; 0 is left out.
  thread_local std::string body;
  body.clear();
  if (sequence != 0) {
    append_varint(body, key(Result::kSequenceFieldNumber, VARINT));
    append_varint(body, sequence);
  }
  encode_append(result, body);

  std::string out;
  out.reserve(body.size() + 8);
  append_varint(out, key(::proto::grpc::ViewerUpdate::kAudioAnalysisResultFieldNumber,
                         LENGTH_DELIMITED));
  append_varint(out, body.size());
  out += body;
  return out;
}

}  // namespace zarbo::proto
