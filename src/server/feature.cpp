#include "server/feature.h"

#include <utility>

namespace server {

PortPlan PortPlan::for_port(std::uint16_t p, std::string host) {
  PortPlan plan;
  plan.host = std::move(host);
  plan.http = p;
  plan.trackpad_udp = static_cast<std::uint16_t>(p + 1);
  plan.lan_discovery = static_cast<std::uint16_t>(p + 2);
  plan.secure = static_cast<std::uint16_t>(p + 3);
  plan.fast_lane = static_cast<std::uint16_t>(p + 4);
  return plan;
}

std::string_view release_reason_name(ReleaseReason reason) {
  switch (reason) {
    case ReleaseReason::session_end:
      return "session_end";
    case ReleaseReason::input_session_end:
      return "input_session_end";
    case ReleaseReason::revoked:
      return "revoked";
    case ReleaseReason::unpaired:
      return "unpaired";
  }
  return "unknown";
}

Features::Features(FeatureList list) : list_(std::move(list)) {
  for (const auto& feature : list_) feature->register_rows(rows_);
}

const MessageRow* Features::row(std::string_view type) const {
  auto it = rows_.find(type);
  return it == rows_.end() ? nullptr : &it->second;
}

void Features::release(const CompanionState& state, std::string_view token, ReleaseReason reason) const {
  for (const auto& feature : list_) feature->on_token_released(state, token, reason);
}

bool Features::media_packet(const RunContext& ctx, std::string_view token, std::uint8_t kind, std::uint32_t sequence,
                            std::span<const std::uint8_t> payload, bool via_cable) const {
  for (const auto& feature : list_)
    if (feature->on_media_packet(ctx, token, kind, sequence, payload, via_cable)) return true;
  return false;
}

bool Features::is_pointer_message(std::string_view text) const {
  for (const auto& feature : list_)
    if (feature->is_pointer_message(text)) return true;
  return false;
}

bool Features::same_pointer_route(std::string_view a, std::string_view b) const {
  for (const auto& feature : list_)
    if (feature->same_pointer_route(a, b)) return true;
  return false;
}

support::Status attach_features(CompanionState& state, FeatureList features) {
  for (const auto& feature : features) {
    auto attached = feature->attach(state);
    if (!attached) return attached;
  }
  state.features = std::make_shared<const Features>(std::move(features));
  return support::ok();
}

void release_token(const CompanionState& state, std::string_view token, ReleaseReason reason) {
  if (state.features) state.features->release(state, token, reason);
}

TokenReleaseGuard::TokenReleaseGuard(CompanionState state, std::string token, ReleaseReason reason)
    : state_(std::move(state)), token_(std::move(token)), reason_(reason) {}

TokenReleaseGuard::~TokenReleaseGuard() { release(); }

void TokenReleaseGuard::release() {
  if (done_) return;
  done_ = true;
  release_token(state_, token_, reason_);
}

}  // namespace server
