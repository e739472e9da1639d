/*
 * Builds protobuf views of a session. session_graph lists what the session holds.
 * StatusSampler::sample adds live readings: input levels and stream parameters, stream health,
 * analyzer result rates and last beat values, lights state, send rates and pixels, and the
 * viewers. Both walk the session's maps through sorted copies, so each list keeps a stable order.
 * The sampler keeps the time and the per-owner counters of its previous call, so rates cover the
 * interval between two calls, and the first call reports zero rates.
 */
#include "service/session_status.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "audio/graph/analyzer_node.hpp"
#include "audio/graph/input_node.hpp"
#include "audio/graph/output_node.hpp"
#include "hardware/lights_link.hpp"
#include "proto/text_forms.hpp"

namespace zarbo::service {
namespace {

// A session without a playout delay shows no settings: an absent message
// reads as all defaults, and the graph stays what it was before sessions
// had settings.
void add_settings(::proto::grpc::SessionGraph& g, const session::Session& s) {
  auto settings = s.settings->get();
  if (settings.playout_delay_ms() != 0) *g.mutable_settings() = std::move(settings);
}

namespace pb = ::proto::grpc;
using audio::device::StreamHealth;

// A map's entries as (display text, (key, value)), sorted by the text.
template <class Map>
auto sorted_entries(const Map& guarded) {
  using Entry = typename decltype(guarded.entries())::value_type;
  // Entries are copied out of entries() once and sorted by display text rather than by raw key,
  // giving an order that holds from call to call.
  std::vector<std::pair<std::string, Entry>> out;
  for (auto& entry : guarded.entries()) {
    auto text = proto::display(entry.first);
    out.emplace_back(std::move(text), std::move(entry));
  }
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

std::vector<std::pair<std::string, std::shared_ptr<hardware::LightsLink>>>
sorted_lights(const session::LightsMap& guarded) {
  auto out = guarded.entries();
  // Lights are keyed by a string already, so they sort by the key itself.
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

pb::LightsState state_of(hardware::LightsStatus::State s) {
  switch (s) {
    case hardware::LightsStatus::State::CONNECTING:
      return pb::LIGHTS_STATE_CONNECTING;
    case hardware::LightsStatus::State::CONNECTED:
      return pb::LIGHTS_STATE_CONNECTED;
    case hardware::LightsStatus::State::FAILED:
      return pb::LIGHTS_STATE_FAILED;
  }
  // Reached only when `s` holds a value outside the listed states, which is then reported as
  // failed.
  return pb::LIGHTS_STATE_FAILED;
}

pb::StreamState state_of(StreamHealth::State s) {
  switch (s) {
    case StreamHealth::State::RUNNING:
      return pb::STREAM_STATE_RUNNING;
    case StreamHealth::State::RECOVERING:
      return pb::STREAM_STATE_RECOVERING;
    case StreamHealth::State::FAILED:
      return pb::STREAM_STATE_FAILED;
  }
  return pb::STREAM_STATE_FAILED;
}

void fill_lights(pb::LightsConnection& out, const hardware::LightsLink& link,
                 const hardware::LightsStatus::Snapshot& status) {
  *out.mutable_lights() = link.lights();
  *out.mutable_audio_analyzer_descriptor() = link.analyzer();
  out.set_state(state_of(status.state));
  out.set_error(status.error);
  // The beat analyzer descriptor is set only when the link has one.
  if (link.beat_analyzer())
    *out.mutable_beat_analyzer_descriptor() = *link.beat_analyzer();
}

void add_subscriptions(pb::SessionGraph& g, const session::Session& s) {
  for (const auto& sub : s.subscriptions->entries()) {
    auto* out = g.add_subscriptions();
    out->mutable_instance_id()->set_id(sub.viewer_id);
    *out->mutable_audio_analyzer_descriptor() = sub.analyzer;
  }
}

void fill_graph(pb::SessionGraph& g, const session::Session& s) {
  g.mutable_session_token()->set_token(s.token);
  for (auto& [text, entry] : sorted_entries(*s.inputs))
    *g.add_inputs() = entry.first;
  for (auto& [text, entry] : sorted_entries(*s.outputs))
    *g.add_outputs() = entry.first;
  for (auto& [text, entry] : sorted_entries(*s.analyzers))
    *g.add_analyzers() = entry.first;
  add_subscriptions(g, s);
  for (auto& [port, link] : sorted_lights(*s.lights))
    fill_lights(*g.add_lights(), *link, link->status());
  add_settings(g, s);
}

// Returns 0 when no time has passed, which is the case on the first sample, and when the counter
// is below its earlier value. Otherwise it returns growth over time: 500 results over 0.25 s give
// 2000 per second.
float per_second(std::uint64_t now, std::uint64_t before, double seconds) {
  if (seconds <= 0.0 || now < before) return 0.0f;
  return static_cast<float>(static_cast<double>(now - before) / seconds);
}

}  // namespace

pb::SessionGraph session_graph(const session::Session& session) {
  pb::SessionGraph g;
  fill_graph(g, session);
  return g;
}

pb::SessionStatus StatusSampler::sample(const session::Session& s) {
  const auto now = Clock::now();
  // The first call has no previous time, so `seconds` is 0 and every rate below comes out 0.
  const double seconds =
      last_ ? std::chrono::duration<double>(now - *last_).count() : 0.0;
  last_ = now;

  pb::SessionStatus out;
  auto& g = *out.mutable_graph();
  g.mutable_session_token()->set_token(s.token);

  for (auto& [text, entry] : sorted_entries(*s.inputs)) {
    auto& [descriptor, node] = entry;
    *g.add_inputs() = descriptor;
    auto* in = out.add_inputs();
    *in->mutable_input_descriptor() = descriptor;
    const auto levels = node->levels().take();
    in->set_peak_dbfs(levels.peak_dbfs);
    in->set_rms_dbfs(levels.rms_dbfs);
    const auto info = node->input_stream_params();
    in->set_sample_rate(info.sample_rate);
    in->set_channels(info.channels);
    // A stream without a health object leaves its state, error and counters at their defaults.
    if (auto health = node->health()) {
      auto h = health->snapshot();
      in->set_state(state_of(h.state));
      in->set_error(std::move(h.error));
      in->set_overruns(h.xruns);
      in->set_recoveries(h.recoveries);
    }
  }
  for (auto& [text, entry] : sorted_entries(*s.outputs)) {
    auto& [descriptor, node] = entry;
    *g.add_outputs() = descriptor;
    auto* o = out.add_outputs();
    *o->mutable_output_descriptor() = descriptor;
    if (auto health = node->health()) {
      auto h = health->snapshot();
      o->set_state(state_of(h.state));
      o->set_error(std::move(h.error));
      o->set_underruns(h.xruns);
    }
  }
  // Counts go into a fresh map that replaces results_ afterwards, so analyzers no longer in the
  // session drop out of it.
  decltype(results_) results;
  for (auto& [text, entry] : sorted_entries(*s.analyzers)) {
    auto& [descriptor, node] = entry;
    *g.add_analyzers() = descriptor;
    auto* a = out.add_analyzers();
    *a->mutable_audio_analyzer_descriptor() = descriptor;
    const auto& counters = node->counters();
    const auto count = counters.results.load(std::memory_order_relaxed);
    auto before = results_.find(text);
    // An analyzer with no earlier count uses its own count as the base, so its rate is 0 until the
    // next sample.
    a->set_results_per_second(per_second(
        count, before == results_.end() ? count : before->second, seconds));
    results.emplace(text, count);
    const float bpm = counters.last_bpm.load(std::memory_order_relaxed);
    // A NaN counter means there is no value yet, and the field then stays unset.
    if (!std::isnan(bpm)) a->set_bpm(bpm);
    const float confidence =
        counters.last_confidence.load(std::memory_order_relaxed);
    if (!std::isnan(confidence)) a->set_confidence(confidence);
    const float phase = counters.last_phase.load(std::memory_order_relaxed);
    if (!std::isnan(phase)) a->set_beat_phase(phase);
  }
  results_ = std::move(results);
  add_subscriptions(g, s);
  decltype(colors_) colors;
  for (auto& [port, link] : sorted_lights(*s.lights)) {
    const auto status = link->status();
    fill_lights(*g.add_lights(), *link, status);
    auto* l = out.add_lights();
    fill_lights(*l->mutable_connection(), *link, status);
    // Colour counters are kept by port and follow the same first-sample rule as the analyzers.
    auto before = colors_.find(port);
    l->set_colors_per_second(per_second(
        status.colors_sent,
        before == colors_.end() ? status.colors_sent : before->second,
        seconds));
    l->set_frames_per_second(l->colors_per_second());
    for (auto p : status.pixels) l->add_pixels(p);
    colors.emplace(port, status.colors_sent);
  }
  colors_ = std::move(colors);
  add_settings(g, s);
  for (auto& v : s.viewers->infos()) *out.add_viewers() = std::move(v);
  // Viewers are sorted by instance id, so their order does not depend on the order infos()
  // returns.
  std::sort(
      out.mutable_viewers()->begin(), out.mutable_viewers()->end(),
      [](const pb::ViewerInstanceInfo& a, const pb::ViewerInstanceInfo& b) {
        return a.info().instance_id().id() < b.info().instance_id().id();
      });
  *out.mutable_time() = session::now_timestamp();
  // The interval since the previous sample goes out with it, and is 0 on the first sample.
  out.set_interval_seconds(static_cast<float>(seconds));
  return out;
}

}  // namespace zarbo::service
