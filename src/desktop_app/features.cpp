// The composition root: the features of the program, in the order the server starts them.
// A subsystem joins the program with one line here.
#include "cable_transport/usb_transport.h"
#include "camera_audio/camera_audio.h"
#include "clipboard/clipboard.h"
#include "computer_control/sessions.h"
#include "deck/deck.h"
#include "deck_actions/deck_actions.h"
#include "desktop_app/desktop_app.h"
#include "discovery/discovery.h"
#include "lanes/lanes.h"
#include "gamepad/gamepad.h"
#include "keyboard/keyboard.h"
#include "media/blackberry.h"
#include "media/feature.h"
#include "obs/obs.h"
#include "pairing/pairing.h"
#include "server/feature.h"
#include "server_routes/server_routes.h"
#include "support/picture_gate.h"
#include "system_metrics/system_metrics.h"
#include "trackpad/trackpad.h"
#include "virtual_camera/camera.h"
#include "virtual_display/second_screen.h"

namespace desktop_app {

server::FeatureList program_features() {
  // Pictures from outside (button pictures, the system's covers, cover thumbnails) are decoded
  // through one gate for the whole program, so at most two large ones hold their pixels at once.
  auto pictures = std::make_shared<support::PictureGate>();
  auto thumbnail = [pictures](std::span<const std::uint8_t> image) {
    return media::blackberry_artwork_thumbnail(image, pictures.get());
  };
  return {
      // Workers started with the state bundle.
      clipboard::feature(clipboard::start_system),
      gamepad::feature(gamepad::start),
      trackpad::feature(),
      keyboard::feature(),
      deck_actions::feature(),
      deck::feature(pictures),
      virtual_display::feature(),
      virtual_camera::feature(),
      // The dispatcher's rows of linked computers (their sessions come with the desktop shell).
      computer_control::feature(),
      // Routes.
      server::pairing_feature(),
      server::endpoint_routes_feature(),
      server::companion_pages_feature({.blackberry_thumbnail = thumbnail}),
      // Transports and tasks, in start order.
      cable_transport::feature(),
      obs::feature(),
      camera_audio::feature(),
      server::dns_sd_feature(),
      lanes::plain_lane_feature(),
      lanes::fast_lane_feature(),
      server::lan_discovery_feature(),
      media::feature(pictures),
      system_metrics::feature(),
  };
}

HeadlessOptions default_headless_options() {
  HeadlessOptions o;
  o.features = program_features();
  o.run_server = [](server::PairingAdmin admin, server::PortPlan ports, server::RunOptions options) {
    return server::run_with_ready(std::move(admin), std::move(ports), {}, std::move(options));
  };
  return o;
}

}  // namespace desktop_app
