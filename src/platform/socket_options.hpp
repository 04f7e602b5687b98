#pragma once

namespace platform {

// A datagram socket with the options of every socket of the relay (see udp_socket.cpp);
// broadcastNow sets SO_BROADCAST at once instead of when a connect() needs it. -1 on
// failure, with errno set and failedCall naming the system call that failed.
int openDatagramSocket(int family, const char*& failedCall, bool broadcastNow);

}  // namespace platform
