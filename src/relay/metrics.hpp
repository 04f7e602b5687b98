#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "relay/counters.hpp"
#include "relay/kernel_path.hpp"

namespace relay {

// What the process as a whole uses, read when the page is asked for.
struct ProcessGauges {
  std::uint64_t logLinesWritten = 0;
  std::uint64_t logLinesDropped = 0;
  std::optional<std::uint64_t> openFiles;  // unknown where /proc/self/fd cannot be read
  std::uint64_t openFilesLimit = 0;
  std::optional<std::uint64_t> localPorts;  // size of the system's range, if it was readable
  // Sockets of ended sessions that the session store still holds, each with its port.
  std::uint64_t endedSocketsStored = 0;
};

// The metrics page in the Prometheus text format: every worker's counters summed, with
// what the kernel carried for the relay's sessions, if it carries any; where the build
// has the kernel's fast path and it did not start, kernelOffBecause says why.
std::string formatMetrics(std::span<const WorkerCounters* const> workers,
                          const ProcessGauges& process,
                          const std::optional<KernelPath::Totals>& kernel = std::nullopt,
                          std::string_view kernelOffBecause = {});

// The process's gauges now; localPorts is what start-up read (readLocalPortRange),
// endedSocketsStored what the session store holds now (SessionStore::endedHeld).
ProcessGauges readProcessGauges(std::optional<std::uint64_t> localPorts,
                                std::uint64_t endedSocketsStored);
// How many local ports the system hands out to sockets like the sessions' (its
// ephemeral range); nothing where it cannot be read (a sandbox that hides /proc/sys).
std::optional<std::uint64_t> readLocalPortRange();

}  // namespace relay
