/*
 * Queues sends into an io_uring, then waits until each has reported. queue() reserves a place in
 * outcomes_, and send() fills it from the completion whose tag names that place, so completions
 * may arrive in any order. clear() must come before the next batch, because send() expects one
 * completion for each place held.
 */
#include "platform/batch_sender.hpp"

#include <algorithm>
#include <cerrno>

namespace platform {

namespace {

constexpr unsigned kEntries = 256;
constexpr std::size_t kCompletionsPerTake = 64;

}  // namespace

std::unique_ptr<BatchSender> BatchSender::create(Error& err) {
  auto ring = IoRing::create(kEntries, 0, 0, err, false);
  if (!ring) {
    return nullptr;
  }
  return std::unique_ptr<BatchSender>(new BatchSender(std::move(ring)));
}

void BatchSender::queue(int fd, const std::byte* data, std::size_t len) {
  outcomes_.push_back(kNotKnown);
  // Tag 0 is the ring's own.
  ring_->queueSend(fd, data, len, outcomes_.size());
}

void BatchSender::send() {
  if (ring_->failure() != 0) {
    std::fill(outcomes_.begin(), outcomes_.end(), ring_->failure());
    return;
  }
  std::size_t outstanding = outcomes_.size();
  IoRing::Completion taken[kCompletionsPerTake];
  while (outstanding > 0) {
    // Non-blocking sends complete within the submission: this does not wait.
    const auto waitFor = static_cast<unsigned>(std::min<std::size_t>(outstanding, kEntries));
    if (const int rc = ring_->submitAndWait(waitFor); rc < 0) {
      if (rc == -EINTR || rc == -EAGAIN || rc == -EBUSY) {
        continue;
      }
      // The ring itself failed: whatever it has not reported counts as not sent.
      std::replace(outcomes_.begin(), outcomes_.end(), kNotKnown, -rc);
      return;
    }
    // At most 64 are taken a turn: with 300 queued the first wait asks for 256, and a full take
    // leaves 236 outstanding.
    const std::size_t n = ring_->takeCompletions(taken);
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t tag = taken[i].tag;
      // Skipped without lowering outstanding, or the loop could end before every send has
      // reported.
      if (tag == IoRing::kIgnoredTag || tag > outcomes_.size()) {
        continue;
      }
      --outstanding;
      outcomes_[tag - 1] = taken[i].result < 0 ? -taken[i].result : 0;
    }
  }
}

}  // namespace platform
