// Encode and decode of the messages on the hot paths: the ViewerUpdate that
// carries every spectral result to every viewer (24 bands), and a request.
// The protobuf-only variants are the floor we are compared against.

#include <benchmark/benchmark.h>

#include <string>

#include "alloc_count.hpp"
#include "analysis.pb.h"
#include "proto/decoder.hpp"
#include "proto/encoder.hpp"
#include "remote.pb.h"

namespace {

namespace pg = ::proto::grpc;

void count_allocations(benchmark::State& state, std::uint64_t before) {
  // kAvgIterations divides the total by the iteration count, so the counter reads allocations per
  // iteration.
  state.counters["allocs"] = benchmark::Counter(
      static_cast<double>(zarbo::bench::allocations() - before),
      benchmark::Counter::kAvgIterations);
}

pg::ViewerUpdate spectral_update() {
  pg::ViewerUpdate u;
  auto* r = u.mutable_audio_analysis_result();
  r->set_sequence(123456);
  r->set_window_size(2048);
  auto* s = r->mutable_spectral();
  s->set_num_bands(24);
  s->set_volume(0.73f);
  for (int i = 0; i < 24; ++i) s->add_values(0.01f * static_cast<float>(i + 1));
  return u;
}

pg::AddAudioAnalyzerRequest analyzer_request() {
  pg::AddAudioAnalyzerRequest r;
  // Calling mutable_config alone creates an empty config submessage, so the field is present when
  // serialized.
  r.mutable_analyzer()->mutable_spectral()->mutable_config();
  auto* in = r.mutable_input_descriptor();
  in->set_backend("alsa");
  in->set_device("default");
  in->set_host("ALSA");
  return r;
}

void BM_ViewerUpdateEncode(benchmark::State& state) {
  const auto u = spectral_update();
  std::string out;
  const auto before = zarbo::bench::allocations();
  for (auto _ : state) {
    // clear empties the string but keeps its capacity, so after the first iteration appends can
    // reuse the same buffer.
    out.clear();
    zarbo::proto::encode_append(u, out);
    benchmark::DoNotOptimize(out.data());
  }
  count_allocations(state, before);
  // Every iteration encodes the same message, so the final output size serves as the bytes for
  // each iteration.
  state.SetBytesProcessed(state.iterations() * out.size());
}
BENCHMARK(BM_ViewerUpdateEncode);

void BM_ViewerUpdateEncodeProtobufOnly(benchmark::State& state) {
  const auto u = spectral_update();
  std::string out;
  const auto before = zarbo::bench::allocations();
  for (auto _ : state) {
    out.clear();
    u.AppendToString(&out);
    benchmark::DoNotOptimize(out.data());
  }
  count_allocations(state, before);
}
BENCHMARK(BM_ViewerUpdateEncodeProtobufOnly);

void BM_ViewerUpdateDecode(benchmark::State& state) {
  // The input comes from protobuf's own serializer, so each decoder parses standard wire bytes.
  const auto bytes = spectral_update().SerializeAsString();
  const auto before = zarbo::bench::allocations();
  for (auto _ : state) {
    auto r = zarbo::proto::decode<pg::ViewerUpdate>(bytes);
    benchmark::DoNotOptimize(r);
  }
  count_allocations(state, before);
  state.SetBytesProcessed(state.iterations() * bytes.size());
}
BENCHMARK(BM_ViewerUpdateDecode);

void BM_ViewerUpdateDecodeInto(benchmark::State& state) {
  const auto bytes = spectral_update().SerializeAsString();
  const auto before = zarbo::bench::allocations();
  for (auto _ : state) {
    // A fresh message is built each iteration, so its construction and any allocations it makes
    // count toward this result.
    pg::ViewerUpdate u;
    auto r = zarbo::proto::decode_into(bytes, u);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(u);
  }
  count_allocations(state, before);
}
BENCHMARK(BM_ViewerUpdateDecodeInto);

void BM_ViewerUpdateDecodeProtobufOnly(benchmark::State& state) {
  const auto bytes = spectral_update().SerializeAsString();
  const auto before = zarbo::bench::allocations();
  for (auto _ : state) {
    pg::ViewerUpdate u;
    // Wrapping the parse result keeps the call from being optimized away.
    benchmark::DoNotOptimize(u.ParseFromString(bytes));
  }
  count_allocations(state, before);
}
BENCHMARK(BM_ViewerUpdateDecodeProtobufOnly);

void BM_ViewerUpdateRoundTrip(benchmark::State& state) {
  const auto u = spectral_update();
  std::string out;
  const auto before = zarbo::bench::allocations();
  for (auto _ : state) {
    out.clear();
    // Encoding and decoding share one loop, so the counters cover the full trip for one update.
    zarbo::proto::encode_append(u, out);
    auto r = zarbo::proto::decode<pg::ViewerUpdate>(out);
    benchmark::DoNotOptimize(r);
  }
  count_allocations(state, before);
}
BENCHMARK(BM_ViewerUpdateRoundTrip);

void BM_AddAudioAnalyzerRequestDecode(benchmark::State& state) {
  // A request with short strings and nested empty messages, to measure decoding a message other
  // than the spectral update.
  const auto bytes = analyzer_request().SerializeAsString();
  const auto before = zarbo::bench::allocations();
  for (auto _ : state) {
    auto r = zarbo::proto::decode<pg::AddAudioAnalyzerRequest>(bytes);
    benchmark::DoNotOptimize(r);
  }
  count_allocations(state, before);
}
BENCHMARK(BM_AddAudioAnalyzerRequestDecode);

}  // namespace
