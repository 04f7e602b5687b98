/*
 * Turns the counters of all workers and the gauges of the process into one page of Prometheus
 * text. formatMetrics sums each counter over the workers, adds what the kernel carried where that
 * belongs to the same total, and appends family after family to a single string. The gauges arrive
 * ready in a ProcessGauges, which readProcessGauges fills from the logger, /proc/self/fd and the
 * resource limits; readLocalPortRange supplies the port count that its caller passes in. A value
 * that could not be read stays an empty optional, and its family is then left out of the page.
 */
#include "relay/metrics.hpp"

#include <dirent.h>
#include <sys/resource.h>

#include <array>
#include <cstdio>
#include <string_view>

#include "platform/logger.hpp"

namespace relay {

namespace {

// Builds the page as one growing string. A sample line takes its name from the latest family()
// call, so family() comes first and its samples follow before the next one. The name is kept as a
// view, so its characters must outlive those samples; the string literals used here do.
class Page {
 public:
  // "# HELP", "# TYPE", then the samples of one metric.
  void family(std::string_view name, std::string_view type, std::string_view help) {
    name_ = name;
    out_ += "# HELP ";
    out_ += name;
    out_ += ' ';
    out_ += help;
    out_ += "\n# TYPE ";
    out_ += name;
    out_ += ' ';
    out_ += type;
    out_ += '\n';
  }
  // The labels come already quoted and escaped, without the braces: value 5 with outcome="written"
  // under udp_relay_log_lines_total gives udp_relay_log_lines_total{outcome="written"} 5. Without
  // labels the braces are left out too.
  void sample(std::uint64_t value, std::string_view labels = {}) {
    out_ += name_;
    if (!labels.empty()) {
      out_ += '{';
      out_ += labels;
      out_ += '}';
    }
    out_ += ' ';
    out_ += std::to_string(value);
    out_ += '\n';
  }
  // Moves the text out, so it is the last call on a page.
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
  std::string_view name_;
};

// Reads the workers one after another while they may still be counting, so a total is not a
// snapshot of one instant. No workers give 0.
template <typename Read>
std::uint64_t sum(std::span<const WorkerCounters* const> workers, Read read) {
  std::uint64_t total = 0;
  for (const WorkerCounters* w : workers) {
    total += read(*w);
  }
  return total;
}

// The cause labels of the page. A switch with no default, so that an enumerator without
// its label does not compile (-Wswitch); past the last enumerator, no label.
constexpr std::string_view causeLabel(SessionEnd why) {
  switch (why) {
    case SessionEnd::clientSilence:
      return "client_silence";
    case SessionEnd::upstreamSilence:
      return "upstream_silence";
    case SessionEnd::receiveFailure:
      return "receive_failure";
  }
  return {};
}
constexpr std::string_view causeLabel(Loss why) {
  switch (why) {
    case Loss::refusedSource:
      return "refused_source";
    case Loss::dialFailure:
      return "dial_failure";
    case Loss::sessionLimit:
      return "session_limit";
    case Loss::sendToUpstream:
      return "send_to_upstream";
    case Loss::sendToClient:
      return "send_to_client";
  }
  return {};
}

// Every value below the count has its label, the one at the count has none: a count
// that does not match the enumerators does not compile either.
template <typename Cause>
constexpr bool labelsMatchCount(std::size_t count) {
  // With labels at values 0 to 2, a count of 3 passes. A count of 2 fails below, because value 2
  // still has a label, and a count of 4 fails here at value 3, which has none.
  for (std::size_t c = 0; c < count; ++c) {
    if (causeLabel(static_cast<Cause>(c)).empty()) {
      return false;
    }
  }
  return causeLabel(static_cast<Cause>(count)).empty();
}
static_assert(labelsMatchCount<SessionEnd>(kSessionEnds));
static_assert(labelsMatchCount<Loss>(kLosses));

// A label's value as the text format writes it: backslash, quote and newline escaped.
std::string labelValue(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Puts the cause in quotes without escaping it, which is enough for the fixed words of causeLabel;
// free text has to go through labelValue.
std::string causeLabels(std::string_view cause) { return "cause=\"" + std::string(cause) + "\""; }

}  // namespace

std::string formatMetrics(std::span<const WorkerCounters* const> workers,
                          const ProcessGauges& process,
                          const std::optional<KernelPath::Totals>& kernel,
                          std::string_view kernelOffBecause) {
  // Zeros where there are no kernel totals, so that the sums below need no branch.
  const KernelPath::Totals k = kernel.value_or(KernelPath::Totals{});
  Page page;
  page.family("udp_relay_sessions_open", "gauge", "Sessions open now.");
  page.sample(sum(workers, [](const WorkerCounters& w) { return w.sessionsOpen(); }));
  page.family("udp_relay_sessions_opened_total", "counter",
              "Sessions opened: new clients, and sessions kept across a restart.");
  page.sample(sum(workers, [](const WorkerCounters& w) { return w.sessionsOpened.value(); }));
  page.family("udp_relay_sessions_restored_total", "counter",
              "Sessions taken back from the service manager's store at start.");
  page.sample(sum(workers, [](const WorkerCounters& w) { return w.sessionsRestored.value(); }));
  page.family("udp_relay_sessions_ended_total", "counter", "Sessions ended, by cause.");
  // Every cause gets its sample, even at 0, so each series is there before its first event.
  for (std::size_t c = 0; c < kSessionEnds; ++c) {
    page.sample(sum(workers, [c](const WorkerCounters& w) { return w.sessionsEnded[c].value(); }),
                causeLabels(causeLabel(static_cast<SessionEnd>(c))));
  }
  page.family("udp_relay_datagrams_total", "counter", "Datagrams relayed, by direction.");
  // The kernel's totals cover all workers and are therefore added once, outside the sum: 100
  // datagrams counted by the workers and 900 by the kernel give 1000.
  page.sample(sum(workers, [](const WorkerCounters& w) { return w.toUpstreamDatagrams.value(); }) +
                  k.toUpstreamDatagrams,
              "direction=\"to_upstream\"");
  page.sample(sum(workers, [](const WorkerCounters& w) { return w.toClientDatagrams.value(); }) +
                  k.toClientDatagrams,
              "direction=\"to_client\"");
  page.family("udp_relay_bytes_total", "counter", "Payload bytes relayed, by direction.");
  page.sample(sum(workers, [](const WorkerCounters& w) { return w.toUpstreamBytes.value(); }) +
                  k.toUpstreamBytes,
              "direction=\"to_upstream\"");
  page.sample(sum(workers, [](const WorkerCounters& w) { return w.toClientBytes.value(); }) +
                  k.toClientBytes,
              "direction=\"to_client\"");
  // Three cases: totals present give 1; no totals but a reason give 0 and the info family below;
  // neither gives no kernel family at all.
  if (kernel || !kernelOffBecause.empty()) {
    page.family("udp_relay_kernel_path_on", "gauge",
                "1 where the kernel carries established sessions' datagrams, 0 where the "
                "build has that and the host refused it (the reason in "
                "udp_relay_kernel_path_off_info).");
    page.sample(kernel ? 1 : 0);
  }
  if (!kernel && !kernelOffBecause.empty()) {
    page.family("udp_relay_kernel_path_off_info", "gauge",
                "Why the kernel carries nothing: what refused its fast path at start.");
    // The text is in the label and the value is a constant 1, since a sample's value can only be a
    // number.
    page.sample(1, "reason=\"" + labelValue(kernelOffBecause) + "\"");
  }
  // These are already part of udp_relay_datagrams_total; adding the two families would count them
  // twice.
  if (kernel) {
    page.family("udp_relay_kernel_datagrams_total", "counter",
                "Of the datagrams relayed, those that the kernel carried itself, by direction.");
    page.sample(k.toUpstreamDatagrams, "direction=\"to_upstream\"");
    page.sample(k.toClientDatagrams, "direction=\"to_client\"");
  }
  page.family("udp_relay_datagrams_lost_total", "counter",
              "Datagrams not relayed, by cause; listen_overflow as the system counts the "
              "listening sockets' drops.");
  for (std::size_t c = 0; c < kLosses; ++c) {
    page.sample(sum(workers, [c](const WorkerCounters& w) { return w.lost[c].value(); }),
                causeLabels(causeLabel(static_cast<Loss>(c))));
  }
  // Not a value of Loss but a counter of its own, so it stands outside the loop. It must stay
  // ahead of the next family() call to keep this family's name.
  page.sample(sum(workers, [](const WorkerCounters& w) { return w.listenOverflow.value(); }),
              "cause=\"listen_overflow\"");
  page.family("udp_relay_log_lines_total", "counter",
              "Log lines: written, or dropped because the log took nothing.");
  page.sample(process.logLinesWritten, "outcome=\"written\"");
  page.sample(process.logLinesDropped, "outcome=\"dropped\"");
  if (process.openFiles) {
    page.family("udp_relay_open_files", "gauge", "File descriptors open now.");
    page.sample(*process.openFiles);
  }
  page.family("udp_relay_open_files_limit", "gauge", "Most file descriptors the process may open.");
  page.sample(process.openFilesLimit);
  page.family("udp_relay_local_ports_in_use", "gauge",
              "Local ports that the sessions' upstream sockets hold, one each.");
  // The open sessions' sockets, and the ended ones' that the session store still holds
  // (closed by the relay, their ports taken until the store's queue is compacted).
  page.sample(sum(workers, [](const WorkerCounters& w) { return w.sessionsOpen(); }) +
              process.endedSocketsStored);
  if (process.localPorts) {
    page.family("udp_relay_local_ports", "gauge",
                "Local ports the system hands out for the upstream sockets (its ephemeral range).");
    page.sample(*process.localPorts);
  }
  return page.take();
}

ProcessGauges readProcessGauges(std::optional<std::uint64_t> localPorts,
                                std::uint64_t endedSocketsStored) {
  ProcessGauges g;
  platform::Logger& log = platform::Logger::instance();
  g.logLinesWritten = log.linesWritten();
  g.logLinesDropped = log.linesDropped();
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    std::uint64_t n = 0;
    // readdir is safe on a stream that no other thread uses.
    while (const dirent* e = ::readdir(dir)) {  // NOLINT(concurrency-mt-unsafe)
      // Skips "." and ".."; the other entries are descriptor numbers.
      n += e->d_name[0] != '.' ? 1 : 0;
    }
    ::closedir(dir);
    // Ten entries counted while the directory was open mean nine descriptors. The test for 0 keeps
    // the unsigned subtraction from wrapping.
    g.openFiles = n > 0 ? n - 1 : 0;  // less the directory's own descriptor
  }
  rlimit limit{};
  // The soft limit, which is the one enforced. If the call fails, the field stays 0 and is still
  // written to the page.
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    g.openFilesLimit = limit.rlim_cur;
  }
  g.localPorts = localPorts;
  g.endedSocketsStored = endedSocketsStored;
  return g;
}

std::optional<std::uint64_t> readLocalPortRange() {
  std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "re");
  if (f == nullptr) {
    return std::nullopt;
  }
  unsigned low = 0;
  unsigned high = 0;
  // Both numbers must be read and be in order, or the unsigned subtraction below would wrap. Both
  // ends count: 32768 to 60999 is 28232 ports.
  const bool ok = std::fscanf(f, "%u %u", &low, &high) == 2 && high >= low;
  std::fclose(f);
  return ok ? std::optional<std::uint64_t>(high - low + 1) : std::nullopt;
}

}  // namespace relay
