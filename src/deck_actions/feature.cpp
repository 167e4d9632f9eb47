// Deck actions as a feature of the companion server: the DeckActions service, with the
// keyboard, the media control and the OBS client found when the program attaches.
#include <mutex>

#include "deck_actions/deck_actions.h"
#include "keyboard/keyboard.h"
#include "media/media_control.h"
#include "obs/obs_actions.h"
#include "server/feature.h"

namespace deck_actions {
namespace {

class Runner final : public DeckActions {
 public:
  support::Status execute_blocking(const nlohmann::json& action) override {
    ActionTargets targets;
    {
      std::lock_guard lock(mutex_);
      targets = targets_;
    }
    return deck_actions::execute_blocking(targets, action);
  }

  void set(ActionTargets targets) {
    std::lock_guard lock(mutex_);
    targets_ = std::move(targets);
  }

 private:
  std::mutex mutex_;
  ActionTargets targets_;
};

// Lets go of the other features' services at the end of the program.
class Release {
 public:
  explicit Release(std::shared_ptr<Runner> runner) : runner_(std::move(runner)) {}
  Release(const Release&) = delete;
  Release& operator=(const Release&) = delete;
  ~Release() { runner_->set({}); }

 private:
  std::shared_ptr<Runner> runner_;
};

class DeckActionsFeature final : public server::Feature {
 public:
  std::string_view name() const override { return "deck_actions"; }

  void provide(server::ServiceRegistry& services) override { services.provide<DeckActions>(runner_); }

  support::Result<server::RunHold> attach(server::CompanionState& state) override {
    if (!state.features) return server::RunHold{};
    const auto& services = state.features->services();
    runner_->set({services.find<keyboard::Keyboard>(), services.find<media::MediaControl>(),
                  services.find<obs::ObsActions>()});
    return server::RunHold(std::make_shared<Release>(runner_));
  }

 private:
  std::shared_ptr<Runner> runner_ = std::make_shared<Runner>();
};

}  // namespace

std::shared_ptr<server::Feature> feature() { return std::make_shared<DeckActionsFeature>(); }

}  // namespace deck_actions
