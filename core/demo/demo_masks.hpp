// The made-up identities of demo mode and the masks that keep personal data off the screen:
// peer IDs of made-up devices, device names, addresses, folder paths and the direct link.
//
// Names and addresses are picked by a hash of the real peer ID, so one device keeps its
// made-up name and address for as long as it stays paired.
//
// Thread-safety: every function may be called from any thread; demoPeerID keeps a cache
// behind its own lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace core {

// This device's own name in demo mode.
inline constexpr std::string_view kDemoSelfName = "Demo Mac";
// What every personal folder path is shown under.
inline constexpr std::string_view kDemoHome = "/Users/demo";

// The 32-bit FNV-1a hash of `data`.
uint32_t fnv1a32(std::string_view data);

// The base58 peer ID of the Ed25519 key whose seed is SHA-256("orvella-pylon/demo/" +
// label); computed once per label for the life of the process.
std::string demoPeerID(std::string_view label);

// One of five made-up device names, picked by the hash of "name/" + the peer ID text.
std::string demoDeviceName(std::string_view peerText);

// A made-up address for `label`: "10.0.1.n" on the local network, otherwise "203.0.113.n"
// (documentation range), n from 20 to 219 picked by the hash of "ip/" + label.
std::string DemoIP(std::string_view label, bool onLAN);

// The path to show for `path`. Outside demo mode, and for an empty path, the path itself.
// Otherwise a path that begins with the home directory ($HOME) has that beginning replaced
// by /Users/demo; any other path becomes /Users/demo joined with its last element.
std::string DemoMaskPath(std::string_view path);

// The direct link shown in demo mode: a made-up device "Demo Mac" at documentation
// addresses, in the usual "ovp1:" form.
std::string DemoDirectLink();

}  // namespace core
