// The relay's WebSocket side: the TLS WebSocket dial to a DC's web-client
// endpoints and the bridge that carries one client's MTProto stream over it.
// Only the relay's own files include this.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "common/error.h"
#include "common/gostr.h"
#include "controller/steering/tg_gather.h"
#include "controller/steering/tg_transport.h"

namespace zelk {

// TLS below a gathering layer, so that the small messages of one read from
// the app can leave in one TLS record.
using TgTLSStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;
using TgWsStream = boost::beast::websocket::stream<TgGatherStream<TgTLSStream>>;

inline constexpr size_t kTgBuf = 64 * 1024;                // copy buffer per direction
inline constexpr auto kTgIdle = std::chrono::seconds(300);  // a connection idle this long is closed

inline std::string tgEndpointText(const boost::asio::ip::tcp::endpoint& ep) {
  return joinHostPort(ep.address().to_string(), ep.port());
}

// Opens a WebSocket to the DC's endpoints in order (6 s each); the open
// stream or the last endpoint's error.
boost::asio::awaitable<Result<std::shared_ptr<TgWsStream>>> tgDialWS(boost::asio::any_io_executor ex, int dc,
                                                                     bool media);

// Carries the client cl (its init already read from app) over the WebSocket
// w until either side ends or the bridge idles for kTgIdle.
boost::asio::awaitable<void> tgBridgeWS(boost::asio::ip::tcp::socket& app, tgClient& cl,
                                        std::shared_ptr<TgWsStream> w);

}  // namespace zelk
