// The interfaces through which the server reaches the services of other modules: each must
// stand on its own (compile alone) and be an abstract class that is deleted safely through its
// base pointer, since the server holds them as shared handles to implementations it never sees.
#include "camera_audio/camera_audio.h"
#include "clipboard/clipboard_bridge.h"
#include "computer_control/computer_connections.h"
#include "deck_actions/deck_actions.h"
#include "gamepad/gamepad_input.h"
#include "keyboard/keyboard.h"
#include "media/media.h"
#include "media/media_control.h"
#include "obs/obs.h"
#include "obs/obs_actions.h"
#include "trackpad/trackpad_input.h"
#include "virtual_camera/virtual_camera_bridge.h"
#include "virtual_display/virtual_display.h"

#include <type_traits>

template <class T>
constexpr bool kSoundInterface = std::is_abstract_v<T> && std::has_virtual_destructor_v<T>;

static_assert(kSoundInterface<clipboard::ClipboardBridge>);
static_assert(kSoundInterface<gamepad::GamepadInput>);
static_assert(kSoundInterface<trackpad::TrackpadInput>);
static_assert(kSoundInterface<virtual_display::VirtualDisplaySessionManager>);
static_assert(kSoundInterface<virtual_camera::VirtualCameraBridge>);
static_assert(kSoundInterface<computer_control::ComputerConnections>);
static_assert(kSoundInterface<keyboard::Keyboard>);
static_assert(kSoundInterface<media::MediaControl>);
static_assert(kSoundInterface<obs::ObsActions>);
static_assert(kSoundInterface<deck_actions::DeckActions>);
