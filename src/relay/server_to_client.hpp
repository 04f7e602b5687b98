#pragma once

#include <memory>
#include <string>

#include "platform/clock.hpp"
#include "platform/event_loop.hpp"
#include "platform/udp_socket.hpp"
#include "relay/session.hpp"
#include "relay/session_table.hpp"

namespace relay {

// The reader of one session: relays every datagram that the upstream server sends to
// the session's socket to the client, through the listening socket. It ends the
// session, silently, when the upstream socket stays silent for Timeout or fails.
// Runs on one event loop's thread and costs no thread of its own.
class ServerToClientReader final : public platform::Watcher {
 public:
  ServerToClientReader(platform::UdpSocket& relayConn, std::shared_ptr<session> sess,
                       SessionTable& sessions, std::string key, platform::Duration timeout,
                       platform::TimePoint firstDeadline);

  void start(platform::EventLoop& loop) override;
  void onReadable() override;
  void onDeadline() override;

 private:
  enum class Outcome { relayed, nothingWaiting, receiveFailed };
  // Queues what waits on the upstream socket for sending to the client at the end of
  // the loop's round, a bounded burst so that one busy session does not starve the
  // others of its thread.
  Outcome relayWaitingReplies();
  void endSession();

  const platform::TimePoint firstDeadline_;
  platform::UdpSocket& relayConn_;
  const std::shared_ptr<session> sess_;
  SessionTable& sessions_;
  const std::string key_;
  const platform::Duration timeout_;
  platform::EventLoop* loop_ = nullptr;
};

// Starts the reader of a new session on loop; returns at once.
void handleServerToClient(platform::EventLoop& loop, platform::UdpSocket& relayConn,
                          const std::shared_ptr<session>& sess, SessionTable& sessions,
                          const std::string& key, platform::Duration timeout);

}  // namespace relay
