#include "server/feature.h"

#include "server/run_context.h"

#include <utility>

namespace server {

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

Features::Features(FeatureList list) : list_(std::move(list)), rows_(std::make_unique<RowTable>()) {
  for (const auto& feature : list_) feature->register_rows(*rows_);
  for (const auto& feature : list_) feature->provide(services_);
}

Features::~Features() = default;

const MessageRow* Features::row(std::string_view type) const {
  auto it = rows_->find(type);
  return it == rows_->end() ? nullptr : &it->second;
}

void Features::release(const CompanionState& state, std::string_view token, ReleaseReason reason) const {
  for (const auto& feature : list_) feature->on_token_released(state, token, reason);
}

std::vector<std::string> Features::session_open(const CompanionState& state, std::string_view token) const {
  std::vector<std::string> texts;
  for (const auto& feature : list_) feature->on_session_open(state, token, texts);
  return texts;
}

bool Features::holds_back_push(const CompanionState& state, std::string_view token, const PushEnvelope& push) const {
  for (const auto& feature : list_)
    if (feature->holds_back_push(state, token, push)) return true;
  return false;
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

AttachedFeatures::AttachedFeatures(std::shared_ptr<const Features> features, std::vector<RunHold> holds)
    : features_(std::move(features)), holds_(std::move(holds)) {}

AttachedFeatures::AttachedFeatures(AttachedFeatures&& other) noexcept
    : features_(std::move(other.features_)), holds_(std::move(other.holds_)) {
  other.holds_.clear();
}

AttachedFeatures& AttachedFeatures::operator=(AttachedFeatures&& other) noexcept {
  if (this != &other) {
    stop();
    features_ = std::move(other.features_);
    holds_ = std::move(other.holds_);
    other.holds_.clear();
  }
  return *this;
}

AttachedFeatures::~AttachedFeatures() { stop(); }

void AttachedFeatures::stop() {
  // Reverse list order: a feature stops before those it may use.
  while (!holds_.empty()) holds_.pop_back();
  if (features_) {
    features_->forget_services();
    features_.reset();
  }
}

support::Result<AttachedFeatures> attach_features(CompanionState& state, FeatureList features) {
  auto built = std::make_shared<const Features>(std::move(features));
  state.features = built;
  std::vector<RunHold> holds;
  holds.reserve(built->list().size());
  for (const auto& feature : built->list()) {
    auto attached = feature->attach(state);
    if (!attached) {
      // What attached before goes, in reverse order, before the error is handed on.
      AttachedFeatures earlier(built, std::move(holds));
      earlier.stop();
      return support::fail(attached.error());
    }
    holds.push_back(std::move(*attached));
  }
  return AttachedFeatures(std::move(built), std::move(holds));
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
