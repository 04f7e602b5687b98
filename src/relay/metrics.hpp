#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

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
};

// The metrics page in the Prometheus text format: every worker's counters summed, with
// what the kernel carried for the relay's sessions, if it carries any.
std::string formatMetrics(std::span<const WorkerCounters* const> workers,
                          const ProcessGauges& process,
                          const std::optional<KernelPath::Totals>& kernel = std::nullopt);

// The process's gauges now; localPorts is what start-up read (readLocalPortRange).
ProcessGauges readProcessGauges(std::optional<std::uint64_t> localPorts);
// How many local ports the system hands out to sockets like the sessions' (its
// ephemeral range); nothing where it cannot be read (a sandbox that hides /proc/sys).
std::optional<std::uint64_t> readLocalPortRange();

}  // namespace relay
