// First-use data of the demo state folder: the app state (three folders, byte totals,
// clipboard shared with the first made-up device, clipboard capture and sharing off), a
// week of activity and throughput history, and six junk drawer items with a picture.
//
// The three JSON files are written only when absent, so whatever the user changes in demo
// mode stays for later demo sessions; the picture is written at every start. Times are laid
// out from local midnight of `now`'s day.
//
// Thread-safety: no state; one caller at startup.
#pragma once

#include <chrono>
#include <string>

#include "p2p/base/error.hpp"

namespace core {

inline constexpr std::string_view kDemoImageName = "demo-image.png";
inline constexpr uint32_t kDemoImageWidth = 240;
inline constexpr uint32_t kDemoImageHeight = 160;

// Unix seconds of 00:00:00 local time on the day of `now`.
int64_t demoAnchor(std::chrono::system_clock::time_point now);

// Seeds `demoDir` (created with mode 0700). Every step is tried; the first failure is
// returned, and the caller may ignore it.
p2p::Status SeedDemoState(const std::string& demoDir, std::chrono::system_clock::time_point now =
                                                          std::chrono::system_clock::now());

}  // namespace core
