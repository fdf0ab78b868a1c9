/*
 * Builds two fixed rows from constants, the demo flag and the clock; the peer IDs come from
 * demoPeerID, so they match the IDs that the seeded state and history store for the same labels.
 */
#include "core/demo/demo_devices.hpp"

#include "core/demo/demo_masks.hpp"
#include "core/demo/demo_mode.hpp"

namespace core {

std::vector<DemoDevice> DemoDevices(std::chrono::system_clock::time_point now) {
  if (!demoMode()) return {};
  const int64_t nowUnix =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();

  DemoDevice studio;
  studio.ID = demoPeerID(kDemoStudioLabel);
  studio.Name = "Studio Mac";
  studio.Connected = true;
  studio.OverLAN = true;
  studio.IP = "10.0.1.24";
  studio.Transport = "QUIC";
  studio.Confirm = "418207";
  studio.Version = "4.12.0";
  // Counted back from `now` on each call, so the connected device looks four seconds fresh however
  // long the program has run.
  studio.LastBeatUnix = nowUnix - 4;
  studio.RateIn = 184320;
  studio.RateOut = 40960;
  studio.TotalIn = 4812390400;
  studio.TotalOut = 918552576;

  // Offline, last seen about 2.6 hours ago.
  DemoDevice laptop;
  laptop.ID = demoPeerID(kDemoLaptopLabel);
  laptop.Name = "Work Laptop";
  laptop.Confirm = "730914";
  laptop.Version = "4.11.2";
  laptop.LastBeatUnix = nowUnix - 9400;
  laptop.TotalIn = 612368384;
  laptop.TotalOut = 1204887552;

  return {std::move(studio), std::move(laptop)};
}

}  // namespace core
