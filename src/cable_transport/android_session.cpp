#include "cable_transport/android_session.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <memory>
#include <optional>
#include <utility>

#include "cable_transport/payload_channel.h"
#include "server/run_context.h"

namespace cable_transport {

namespace asio = boost::asio;

AndroidSessionStarter android_session_starter(server::RunContext ctx, asio::any_io_executor executor,
                                              CableSessionOptions options) {
  return [ctx = std::move(ctx), executor = std::move(executor), options = std::move(options)] {
    auto [incoming_tx, incoming_rx] = payload_channel(kIncomingChannelCapacity);
    auto [outgoing_tx, outgoing_rx] = payload_channel(kAndroidOutgoingChannelCapacity);
    asio::co_spawn(executor,
                   run_cable_session(ctx, std::move(incoming_rx), std::move(outgoing_tx), "android", options),
                   asio::detached);
    auto incoming = std::make_shared<PayloadSender>(std::move(incoming_tx));
    auto outgoing = std::make_shared<PayloadReceiver>(std::move(outgoing_rx));
    return AndroidSessionChannels{
        [incoming](Payload p) { return incoming->blocking_send(std::move(p)); },
        [incoming] { incoming->close(); },
        OutgoingSource{[outgoing] { return outgoing->blocking_recv(); },
                       [outgoing]() -> std::optional<Payload> {
                         auto r = outgoing->try_recv();
                         if (r.status != PayloadReceiver::Status::value) return std::nullopt;
                         return std::move(r.payload);
                       },
                       [outgoing] { outgoing->close(); }}};
  };
}

}  // namespace cable_transport
