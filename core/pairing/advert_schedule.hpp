// When the advertisement of the connecting code's DHT record runs next: pure rules, so the
// schedule is tested without a DHT or a clock.
#pragma once

#include <chrono>

namespace core {

// How long a provider record lives in the DHT once provided.
inline constexpr std::chrono::seconds kAdvertRecordLifetime = std::chrono::hours(3);
// One provide attempt gives up after this long.
inline constexpr std::chrono::seconds kAdvertProvideTimeout{60};

// The wait after the `failures`-th failure in a row (1 or more): 120 s doubled for every
// failure after the first, at most an hour.
inline std::chrono::seconds advertRetryDelay(int failures) {
  constexpr std::chrono::seconds kFirst{120}, kMax{3600};
  std::chrono::seconds d = kFirst;
  for (int i = 1; i < failures && d < kMax; ++i) d *= 2;
  return d < kMax ? d : kMax;
}

// The wait after a success: the record is provided again at seven eighths of its lifetime,
// before the servers drop it.
inline std::chrono::seconds advertRenewDelay(
    std::chrono::seconds lifetime = kAdvertRecordLifetime) {
  return lifetime * 7 / 8;
}

}  // namespace core
