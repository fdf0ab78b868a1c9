// The two made-up devices that demo mode adds to the device list, so a recording shows a
// connected device and an offline one without pairing anything.
//
// Pure apart from reading the demo flag; thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace core {

// A device row of the page, without the clipboard switch (the caller looks that up).
struct DemoDevice {
  std::string ID;  // base58 peer ID
  std::string Name;
  bool Connected = false;
  bool OverLAN = false;
  bool Relayed = false;
  std::string IP;
  std::string Transport;
  std::string Confirm;
  bool Paused = false;
  std::string Version;
  int64_t LastBeatUnix = 0;
  double RateIn = 0, RateOut = 0;
  int64_t TotalIn = 0, TotalOut = 0;
};

// Labels of the made-up devices' peer IDs (demoPeerID).
inline constexpr std::string_view kDemoStudioLabel = "studio-mac";
inline constexpr std::string_view kDemoLaptopLabel = "work-laptop";

// The made-up devices with heartbeats relative to `now`; empty outside demo mode.
std::vector<DemoDevice> DemoDevices(
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace core
