/*
 * Drains the group's sockets one after another, sorting each datagram by the worker its client's
 * address steers to, and fixes each worker's order in a last pass.
 */
#include "relay/waiting_datagrams.hpp"

#include "platform/logger.hpp"
#include "relay/settings.hpp"

namespace relay {

std::vector<std::vector<WaitingDatagram>> takeWaiting(
    const std::vector<platform::UdpSocket*>& group) {
  const auto count = static_cast<unsigned>(group.size());
  std::vector<std::vector<WaitingDatagram>> moved(group.size());
  std::vector<std::vector<WaitingDatagram>> own(group.size());
  platform::DatagramBatch batch(64, BufferSize);
  for (unsigned from = 0; from < count; ++from) {
    for (;;) {
      batch.clear();
      const auto r = group[from]->receiveBatch(batch);
      if (r.err) {
        platform::logError("Read error: %v", r.err.text());
      }
      if (r.err || r.wouldBlock) {
        break;
      }
      for (std::size_t i = 0; i < batch.size(); ++i) {
        const unsigned to = platform::UdpSocket::steeringIndex(batch.address(i), count);
        // Of three sockets, a datagram read from socket 2 that steers to 0 goes to moved[0], one
        // that steers to 2 to own[2].
        auto& list = to == from ? own[to] : moved[to];
        list.push_back({std::vector<std::byte>(batch.data(i), batch.data(i) + batch.length(i)),
                        batch.address(i), batch.local(i), batch.mark(i)});
      }
    }
  }
  // Joined only after every socket is read: socket 0 is drained first, yet its own datagrams must
  // follow those found for worker 0 in later sockets.
  for (unsigned w = 0; w < count; ++w) {
    moved[w].insert(moved[w].end(), std::make_move_iterator(own[w].begin()),
                    std::make_move_iterator(own[w].end()));
  }
  return moved;
}

}  // namespace relay
