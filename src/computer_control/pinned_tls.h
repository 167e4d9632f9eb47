// The pinned TLS handshake of a client stream, shared by the HTTP client and the outgoing
// sessions.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "computer_control/computer_control.h"
#include "support/result.h"

namespace computer_control {

using PinnedTlsStream = boost::asio::ssl::stream<boost::beast::tcp_stream>;

// A stream over `tcp` with the pinned configuration's context.
PinnedTlsStream pinned_stream(boost::beast::tcp_stream tcp, const PinnedTlsConfig& config);

// The client handshake; a certificate other than the pinned one fails with "TLS handshake
// failed: Orbalune certificate fingerprint changed", other failures with the library's text.
boost::asio::awaitable<support::Status> pinned_handshake(PinnedTlsStream& tls);

}  // namespace computer_control
