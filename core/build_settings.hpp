// Values fixed when the program is built. Everything that differs between builds, or that
// must match the peer products exactly, lives here and nowhere else.
#pragma once

#include <string_view>

namespace core::build {

inline constexpr std::string_view kAppVersion = "4.20.57";
inline constexpr std::string_view kProduct = "pylon";      // what this program announces
inline constexpr std::string_view kMainAppProduct = "orvella";

// Label hashed before the two peer IDs when computing the six-digit confirmation code.
// Every device of both products uses these exact 32 bytes (the last one a line feed).
inline constexpr std::string_view kConfirmLabel = "orvella-pylon/confirm-code/v1.0\n";
static_assert(kConfirmLabel.size() == 32 && kConfirmLabel.back() == '\n');

}  // namespace core::build
