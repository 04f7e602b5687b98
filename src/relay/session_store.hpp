#pragma once

#include <atomic>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/datagram_batch.hpp"
#include "platform/service_manager.hpp"
#include "platform/socket_address.hpp"
#include "relay/session.hpp"

namespace relay {

// Keeps every session's upstream socket in the service manager's store, under a name
// that says whose it is, so that the next run of the relay (a restart, an upgrade, a
// crash that the manager recovers) finds each session again with its upstream port,
// and the replies that arrived meanwhile. Shared by the workers; used only when a
// session opens or ends, never per datagram.
class SessionStore {
 public:
  // capacity: the store's size (FileDescriptorStoreMax= of the unit), fixed at build.
  SessionStore(const platform::ServiceManager& manager, std::size_t capacity);

  bool enabled() const { return manager_.hasStore(); }
  // Stores the session's socket, or says once that the store is full.
  void remember(session& sess);
  // Stores it again after an error report was taken from it: the service manager
  // drops a stored socket while it shows an error, and keeps no copy twice.
  void refresh(session& sess);
  // Takes the session's socket out of the store.
  void forget(session& sess);
  // Counts a session that an earlier run stored.
  void adopt(session& sess);

  struct Owner {
    platform::SocketAddress client;
    platform::LocalAddress local;
  };
  // The name of a session's socket in the store, and back.
  static std::string nameOf(const platform::SocketAddress& client,
                            const platform::LocalAddress& local);
  static std::optional<Owner> parseName(std::string_view name);

 private:
  const platform::ServiceManager& manager_;
  const std::size_t capacity_;
  std::atomic<std::size_t> stored_{0};
  std::atomic<bool> fullSaid_{false};
};

}  // namespace relay
