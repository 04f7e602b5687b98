#include "relay/client_to_server.hpp"

#include "platform/logger.hpp"
#include "relay/server_to_client.hpp"

namespace relay {

ClientToServerLoop::ClientToServerLoop(platform::UdpSocket& relayConn,
                                       const platform::SocketAddress& serverAddr,
                                       SessionTable& sessions, platform::EventLoopGroup& readers,
                                       platform::Duration timeout, std::byte* buf)
    : relayConn_(relayConn),
      serverAddr_(serverAddr),
      sessions_(sessions),
      readers_(readers),
      timeout_(timeout),
      buf_(buf) {}

void ClientToServerLoop::run() {
  for (;;) {
    relayOneDatagram();
  }
}

void ClientToServerLoop::relayOneDatagram() {
  platform::SocketAddress clientAddr;
  auto received = relayConn_.receiveFrom(buf_, BufferSize, clientAddr);
  if (received.err) {
    platform::logError("Read error: %v", received.err.text());
    return;
  }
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
  if (auto sent = sess->serverConn.send(buf_, received.bytes); sent.err) {
    platform::logError("Forward to server error: %v", sent.err.text());
  }
}

std::shared_ptr<session> ClientToServerLoop::openSession(const platform::SocketAddress& clientAddr,
                                                         std::string_view key) {
  platform::Error err;
  platform::UdpSocket serverConn = platform::UdpSocket::dial(serverAddr_, err);
  if (err) {
    platform::logError("Dial server error: %v", err.text());
    return nullptr;
  }
  auto sess =
      std::make_shared<session>(clientAddr, std::move(serverConn), platform::BootClock::now());
  sessions_.insertSession(std::string(key), sess);
  handleServerToClient(readers_.next(), relayConn_, sess, sessions_, std::string(key), timeout_);
  return sess;
}

}  // namespace relay
