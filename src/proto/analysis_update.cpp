#include "proto/analysis_update.hpp"

#include "proto/encoder.hpp"
#include "remote.pb.h"

namespace zarbo::proto {
namespace {

// Writes `v` as a varint at `p` (at most 10 bytes); returns its length.
std::size_t put_varint(char* p, std::uint64_t v) {
  std::size_t n = 0;
  while (v >= 0x80) {
    p[n++] = static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  p[n++] = static_cast<char>(v);
  return n;
}

void append_varint(std::string& out, std::uint64_t v) {
  char buf[10];
  out.append(buf, put_varint(buf, v));
}

constexpr std::uint32_t key(int field, int wire_type) {
  return static_cast<std::uint32_t>(field) << 3 |
         static_cast<std::uint32_t>(wire_type);
}

constexpr int wire_length_delimited = 2;
constexpr int wire_varint = 0;

}  // namespace

std::string encode_analysis_update(std::string_view result_bytes,
                                   std::uint64_t sequence) {
  using Result = ::proto::audio::analysis::AudioAnalysisResult;
  // `sequence` is the result's field 1, so fields stay in number order when
  // it goes in front of the rest of the result; 0 is left out.
  char number[1 + 10];
  std::size_t number_size = 0;
  if (sequence != 0) {
    number_size =
        put_varint(number, key(Result::kSequenceFieldNumber, wire_varint));
    number_size += put_varint(number + number_size, sequence);
  }
  const std::size_t body_size = number_size + result_bytes.size();
  std::string out;
  out.reserve(body_size + 8);
  append_varint(
      out, key(::proto::grpc::ViewerUpdate::kAudioAnalysisResultFieldNumber,
               wire_length_delimited));
  append_varint(out, body_size);
  out.append(number, number_size);
  out.append(result_bytes);
  return out;
}

std::string encode_analysis_update(
    const ::proto::audio::analysis::AudioAnalysisResult& result,
    std::uint64_t sequence) {
  if (result.sequence() != 0) {
    // The result carries a number of its own: number a copy instead.
    ::proto::grpc::ViewerUpdate update;
    *update.mutable_audio_analysis_result() = result;
    update.mutable_audio_analysis_result()->set_sequence(sequence);
    return encode(update);
  }
  return encode_analysis_update(encode(result), sequence);
}

}  // namespace zarbo::proto
