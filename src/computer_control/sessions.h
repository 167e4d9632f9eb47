// The live sessions with linked computers: how the program builds its ComputerConnections, hands
// it to the companion state, and the feature that answers the linked computers' messages.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <functional>
#include <memory>
#include <string>

#include "computer_control/computer_connections.h"
#include "computer_control/computer_control.h"
#include "computer_control/display_topology.h"
#include "computer_control/layout_store.h"
#include "computer_control/session_settings.h"
#include "server/feature.h"
#include "server/state.h"

namespace computer_control {

// What the connections read of this computer; every member has the system's default.
struct ConnectionsOptions {
  std::string own_id;                               // empty: server::desktop_id(), read once
  std::function<std::string()> hostname;            // default server::hostname
  std::function<DisplayTopology()> local_topology;  // default local_display_topology
  SessionSettings sessions;
};

// ComputerConnections::new: empty tables, no broadcaster, no owner, a fresh fallback channel.
// Session tasks run on `executor`. Nothing connects before start_all or connect.
std::shared_ptr<ComputerConnections> make_computer_connections(ComputerLinkStore links, ComputerLayoutStore layout,
                                                               boost::asio::any_io_executor executor,
                                                               InputServices input, ConnectionsOptions options = {});

// PairingAdmin::attach_computer_control, on the admin's state: the connections get the state's
// broadcast sender and fill its computer-control slot.
void attach_computer_control(const server::CompanionState& state, std::shared_ptr<ComputerConnections> connections);

// The linked-computer rows of the dispatcher and the fold of their pointer messages.
// `local_topology` answers "computer.displays" (default local_display_topology).
std::shared_ptr<server::Feature> feature(std::function<DisplayTopology()> local_topology = {});

}  // namespace computer_control
