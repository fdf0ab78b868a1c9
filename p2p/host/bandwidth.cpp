/*
 * Adds byte counts to running totals and turns them into smoothed rates on demand. Recording only
 * adds under the lock; the rates move when a query passes its meter to read(), which compares the
 * totals with those of the last sample.
 */
#include "p2p/host/bandwidth.hpp"

#include <cmath>

namespace p2p {
namespace {
// Time constant of the smoothing: a rate follows a change within a few seconds.
constexpr double kTauSeconds = 2.0;
}  // namespace

BandwidthCounter::BandwidthCounter(std::function<Clock::time_point()> now)
    : now_(std::move(now)) {}

void BandwidthCounter::recordIn(const PeerId& peer, const std::string& protocol, uint64_t bytes) {
  std::lock_guard lock(mu_);
  total_.totalIn += bytes;
  // Bytes without a valid peer or a protocol still count in the host total, so the per-peer sums
  // can be lower than it.
  if (peer.valid()) peers_[peer].totalIn += bytes;
  if (!protocol.empty()) protocols_[protocol].totalIn += bytes;
}

void BandwidthCounter::recordOut(const PeerId& peer, const std::string& protocol,
                                 uint64_t bytes) {
  std::lock_guard lock(mu_);
  total_.totalOut += bytes;
  if (peer.valid()) peers_[peer].totalOut += bytes;
  if (!protocol.empty()) protocols_[protocol].totalOut += bytes;
}

// The caller holds mu_, since this changes the meter.
BandwidthStats BandwidthCounter::read(Meter& m, Clock::time_point now) {
  // The first read only sets the baseline, so it reports rates of zero.
  if (m.sampledAt == Clock::time_point{}) {
    m.sampledAt = now;
    m.sampledIn = m.totalIn;
    m.sampledOut = m.totalOut;
  } else {
    const double dt = std::chrono::duration<double>(now - m.sampledAt).count();
    if (dt >= 1.0) {
      // After 2 s alpha is 1 - e^-1, about 0.63: 2000 new bytes make 1000 per second, and a rate
      // of 0 rises to about 632.
      const double alpha = 1.0 - std::exp(-dt / kTauSeconds);
      const double in = static_cast<double>(m.totalIn - m.sampledIn) / dt;
      const double out = static_cast<double>(m.totalOut - m.sampledOut) / dt;
      m.rateIn += alpha * (in - m.rateIn);
      m.rateOut += alpha * (out - m.rateOut);
      m.sampledAt = now;
      m.sampledIn = m.totalIn;
      m.sampledOut = m.totalOut;
    }
  }
  return {m.totalIn, m.totalOut, m.rateIn, m.rateOut};
}

BandwidthStats BandwidthCounter::totals() {
  std::lock_guard lock(mu_);
  return read(total_, now_());
}

BandwidthStats BandwidthCounter::forPeer(const PeerId& peer) {
  std::lock_guard lock(mu_);
  auto it = peers_.find(peer);
  // Asking about an unknown peer gives zeros and creates no meter.
  if (it == peers_.end()) return {};
  return read(it->second, now_());
}

BandwidthStats BandwidthCounter::forProtocol(const std::string& protocol) {
  std::lock_guard lock(mu_);
  auto it = protocols_.find(protocol);
  if (it == protocols_.end()) return {};
  return read(it->second, now_());
}

void BandwidthCounter::forgetPeer(const PeerId& peer) {
  std::lock_guard lock(mu_);
  peers_.erase(peer);
}

}  // namespace p2p
