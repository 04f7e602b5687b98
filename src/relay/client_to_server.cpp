#include "relay/client_to_server.hpp"

#include "platform/logger.hpp"
#include "relay/server_to_client.hpp"

namespace relay {

namespace {
constexpr std::size_t kReceiveBatch = 32;
}

ClientToServerLoop::ClientToServerLoop(platform::UdpSocket& relayConn,
                                       const platform::SocketAddress& serverAddr,
                                       SessionTable& sessions, platform::EventLoopGroup& readers,
                                       platform::Duration timeout, platform::SpareSockets& spares)
    : relayConn_(relayConn),
      serverAddr_(serverAddr),
      sessions_(sessions),
      readers_(readers),
      timeout_(timeout),
      spares_(spares),
      received_(kReceiveBatch, BufferSize) {}

void ClientToServerLoop::run() {
  for (;;) {
    relayReceived();
  }
}

void ClientToServerLoop::relayReceived() {
  received_.clear();
  auto r = relayConn_.receiveBatch(received_);
  if (r.err) {
    platform::logError("Read error: %v", r.err.text());
    return;
  }
  for (std::size_t i = 0; i < received_.size(); ++i) {
    relayDatagram(received_.data(i), received_.length(i), received_.address(i));
  }
}

void ClientToServerLoop::relayDatagram(const std::byte* data, std::size_t n,
                                       const platform::SocketAddress& clientAddr) {
  platform::SocketAddress::TextBuffer keyBuf;
  const std::string_view key = clientAddr.format(keyBuf);

  std::shared_ptr<session> sess = sessions_.findSession(key);
  if (sess) {
    sessions_.touchSession(*sess);
  } else {
    sess = openSession(clientAddr, key);
    if (!sess) {
      return;
    }
  }
  if (auto sent = sess->serverConn.send(data, n); sent.err) {
    platform::logError("Forward to server error: %v", sent.err.text());
  }
}

std::shared_ptr<session> ClientToServerLoop::openSession(const platform::SocketAddress& clientAddr,
                                                         std::string_view key) {
  platform::Error err;
  platform::UdpSocket serverConn = platform::UdpSocket::dial(serverAddr_, err, &spares_);
  if (err) {
    platform::logError("Dial server error: %v", err.text());
    return nullptr;
  }
  auto sess =
      std::make_shared<session>(clientAddr, std::move(serverConn), platform::BootClock::now());
  std::string keyText(key);
  sessions_.insertSession(keyText, sess);
  handleServerToClient(readers_.next(), relayConn_, sess, sessions_, keyText, timeout_);
  return sess;
}

}  // namespace relay
