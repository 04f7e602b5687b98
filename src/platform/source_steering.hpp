#pragma once

#include "platform/socket_address.hpp"

namespace platform {

// How the listening group picks a socket for a datagram: by the client's address and
// port alone, not by the kernel's hash of both ends, so that a client stays with one
// socket (and so with one session) even when it sends to several of the host's
// addresses. A classic BPF program on the group (SO_ATTACH_REUSEPORT_CBPF) computes it
// in the kernel; sourceSteeringIndex computes the same here, for datagrams that reach
// the relay some other way (waited in a group before it was steered, or restored).

// Attaches the program to fd, the group's first socket (before its bind), for a group
// of count sockets: an index modulo count, so a socket that joins later gets none.
// False, errno set, where the system refuses it.
bool attachSourceSteering(int fd, unsigned count);

// The index the program gives a datagram from client, in a group of count.
unsigned sourceSteeringIndex(const SocketAddress& client, unsigned count) noexcept;

}  // namespace platform
