// The deck as a feature of the companion server: the stored deck and icons loaded when the
// state is built, the "button.invoke" and "deck.page.select" rows, and the stored icons offered
// to the asset route.
#include <nlohmann/json.hpp>

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "deck/deck.h"
#include "deck_actions/deck_actions.h"
#include "server/asset_files.h"
#include "server/feature.h"
#include "server/run_context.h"
#include "support/blocking_pool.h"
#include "support/log.h"
#include "support/picture_gate.h"

namespace deck {
namespace {

using support::json;

constexpr std::string_view kTag = "[brisquell] ";

const std::string* text_member(const json& message, std::string_view key) {
  auto it = message.find(key);
  return it != message.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

json deck_parts(const server::AppState& app) {
  return json{{"profiles", app.profiles}, {"activeProfileId", app.active_profile_id}};
}

json error_push(std::string code, std::string text) {
  return json{{"type", "error"}, {"code", std::move(code)}, {"message", std::move(text)}};
}

// A press: switches applied under the lock, then every other action run in order on the
// blocking pool (a failing one is reported and the next still runs), then the deck, music and
// OBS parts as they are once the actions have run. Parts copied before the actions would be
// older than what the actions changed (a volume step, an OBS scene): sent last, they would
// overwrite the newer patch their watchers sent in between.
boost::asio::awaitable<void> button_invoke(const server::RunContext& ctx, std::shared_ptr<DeckFile> file,
                                           const json& message) {
  const std::string* button_id = text_member(message, "buttonId");
  if (!button_id) co_return;
  Invocation invocation;
  json deck;
  {
    auto model = ctx.state.lock_model();
    invocation = invoke_button(*model, *file, *button_id);
    if (!invocation.actions && invocation.switched) deck = deck_parts(model->app_state);
  }
  if (!invocation.actions) {
    server::broadcast(ctx.state, error_push("deck_action_invalid", invocation.actions.error()));
    // A switch applied before the failure stays: devices learn of it.
    if (!deck.is_null()) server::broadcast(ctx.state, server::state_patch_message(std::move(deck)));
    co_return;
  }
  // The deck actions of this program; without them every action fails.
  auto runner = ctx.state.features ? ctx.state.features->services().find<deck_actions::DeckActions>() : nullptr;
  for (const server::DeckAction& action : *invocation.actions) {
    auto work = [runner, action]() -> support::Status {
      if (!runner) return support::fail("deck actions are not available");
      return runner->execute_blocking(action);
    };
    auto outcome = co_await support::run_blocking(*ctx.blocking, work);
    if (!outcome)
      server::broadcast(ctx.state, error_push("deck_action_failed", "deck action worker failed: " + outcome.error()));
    else if (!*outcome)
      server::broadcast(ctx.state, error_push("deck_action_failed", outcome->error()));
  }
  auto model = ctx.state.lock_model();
  const auto& app = model->app_state;
  json after_actions = json{{"music", app.music}, {"obs", app.obs}, {"profiles", app.profiles},
                            {"activeProfileId", app.active_profile_id}};
  // Sent before the lock goes: a watcher that changes these parts after the copy sends its own
  // patch after this one, so the press's copy never lands last with older values.
  server::broadcast(ctx.state, server::state_patch_message(std::move(after_actions)));
}

// A device shows another page of the active profile; unknown pages are ignored.
boost::asio::awaitable<void> page_select(const server::RunContext& ctx, std::shared_ptr<DeckFile> file,
                                         const json& message) {
  const std::string* page_id = text_member(message, "pageId");
  if (!page_id) co_return;
  json parts;
  {
    auto model = ctx.state.lock_model();
    auto& app = model->app_state;
    server::Profile* active = nullptr;
    for (server::Profile& p : app.profiles)
      if (p.id == app.active_profile_id) {
        active = &p;
        break;
      }
    if (!active) co_return;
    bool found = false;
    for (const server::DeckPage& page : active->pages) found = found || page.id == *page_id;
    if (!found) co_return;
    active->active_page_id = *page_id;
    if (auto saved = save_deck_config(*model, *file); !saved)
      support::log_line(kTag, "deck.page.select could not be saved: " + support::escape(saved.error()));
    parts = json{{"profiles", app.profiles}};
  }
  server::broadcast(ctx.state, server::state_patch_message(std::move(parts)));
}

constexpr std::string_view kNotRunning = "the button deck is not running";

// The editor on the program's state and the deck's file, set while the program runs.
class Editor final : public DeckEditor {
 public:
  explicit Editor(std::shared_ptr<support::PictureGate> pictures) : pictures_(std::move(pictures)) {}

  void set(std::optional<server::CompanionState> state, std::shared_ptr<DeckFile> file) {
    std::lock_guard lock(mutex_);
    state_ = std::move(state);
    file_ = std::move(file);
  }

  support::Status save_deck_config(std::vector<server::Profile> profiles, std::string active_profile_id) override {
    auto [state, file] = current();
    if (!state) return support::fail(std::string(kNotRunning));
    return deck::save_deck_config(*state, *file, std::move(profiles), std::move(active_profile_id));
  }

  support::Result<std::optional<server::DeckAction>> prepare_deck_action(server::DeckAction action) override {
    auto [state, file] = current();
    if (!state) return support::fail(std::string(kNotRunning));
    return deck::prepare_deck_action(*state, *file, std::move(action));
  }

  support::Result<std::string> store_custom_deck_icon(std::span<const std::uint8_t> image,
                                                      std::optional<std::string> preferred_name) override {
    auto [state, file] = current();
    if (!state) return support::fail(std::string(kNotRunning));
    return deck::store_custom_deck_icon(*state, image, std::move(preferred_name), pictures_.get());
  }

 private:
  std::pair<std::optional<server::CompanionState>, std::shared_ptr<DeckFile>> current() {
    std::lock_guard lock(mutex_);
    return {state_, file_};
  }

  const std::shared_ptr<support::PictureGate> pictures_;
  std::mutex mutex_;
  std::optional<server::CompanionState> state_;
  std::shared_ptr<DeckFile> file_;
};

// Lets go of the program's state when the program ends.
class EditorHold {
 public:
  explicit EditorHold(std::shared_ptr<Editor> editor) : editor_(std::move(editor)) {}
  EditorHold(const EditorHold&) = delete;
  EditorHold& operator=(const EditorHold&) = delete;
  ~EditorHold() { editor_->set(std::nullopt, nullptr); }

 private:
  std::shared_ptr<Editor> editor_;
};

class DeckFeature final : public server::Feature {
 public:
  explicit DeckFeature(std::shared_ptr<support::PictureGate> pictures)
      : pictures_(pictures ? std::move(pictures) : std::make_shared<support::PictureGate>()) {}

  std::string_view name() const override { return "deck"; }

  void provide(server::ServiceRegistry& services) override {
    services.provide<server::AssetFiles>(icon_files());
    services.provide<DeckEditor>(editor_);
  }

  // What the deck found of its file is the feature's own, made anew for each program.
  support::Result<server::RunHold> attach(server::CompanionState& state) override {
    remove_stale_deck_temporaries();
    file_ = std::make_shared<DeckFile>();
    // The files are read before the lock is taken.
    StoredDeck stored = read_stored_deck(*file_, pictures_.get());
    {
      auto model = state.lock_model();
      adopt_stored_deck(*model, std::move(stored));
    }
    editor_->set(state, file_);
    return server::RunHold(std::make_shared<EditorHold>(editor_));
  }

  void register_rows(server::RowTable& rows) override {
    rows["button.invoke"] = [this](const server::RunContext& ctx, std::string_view, const json& message,
                                   bool) -> boost::asio::awaitable<void> { co_await button_invoke(ctx, file_, message); };
    rows["deck.page.select"] = [this](const server::RunContext& ctx, std::string_view, const json& message,
                                      bool) -> boost::asio::awaitable<void> { co_await page_select(ctx, file_, message); };
  }

 private:
  // Read and changed with the state lock held.
  std::shared_ptr<DeckFile> file_ = std::make_shared<DeckFile>();
  // The program's picture gate, through which every button picture is decoded.
  const std::shared_ptr<support::PictureGate> pictures_;
  std::shared_ptr<Editor> editor_ = std::make_shared<Editor>(pictures_);
};

}  // namespace

std::shared_ptr<server::Feature> feature(std::shared_ptr<support::PictureGate> pictures) {
  return std::make_shared<DeckFeature>(std::move(pictures));
}

}  // namespace deck
