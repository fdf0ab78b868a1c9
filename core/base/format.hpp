// The message formatter of every log line and user-facing sentence of the system.
// It renders values the way the peer products do, so that log lines read the same on
// every device: durations as 1h0m0s / 2m0s / 1.5s / 250ms, booleans as true/false,
// lists as [a b c], %q with Go-style escapes.
//
// Verbs:
//   %s  text (strings, errors, durations)       %d  decimal integer
//   %v  the default form of any value           %q  double-quoted text with escapes
//   %w  an error's text                         %%  a percent sign, takes no argument
//   %t  a boolean, %x / %X hex of integers and text, %f a fixed-point number (these three
//   are a convenience; the system's messages use the five above).
// Flags and sizes: '-' (pad on the right), '0' (pad with zeros, after the sign of a
// number), '+', ' ', '#' (0x prefix with %x), a width ("%5s", "%06d", "%*d") and a
// precision ("%.3s" cuts text to three characters, "%.2f", "%.3d"). Widths count
// characters, not bytes. A list applies the verb and flags to each item: "[a b]".
// Mistakes are rendered in the text instead of failing: a missing argument as
// "%!d(MISSING)", a value of the wrong type as "%!d(string=abc)" (an error as
// "%!d(error=text)", an empty argument as "%!s(<nil>)"), arguments left over as
// "%!(EXTRA int=1, string=a)", a format ending in '%' as "%!(NOVERB)".
//
// Pure and thread-safe.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "p2p/base/error.hpp"
#include "p2p/base/multiaddr.hpp"
#include "p2p/base/peer_id.hpp"

namespace core {

using Duration = std::chrono::nanoseconds;

// One argument of a format call. Converts implicitly from the value types the system logs.
class FmtArg {
 public:
  struct List {
    std::vector<FmtArg> items;
  };
  struct ErrorText {
    std::string text;
  };
  using Value = std::variant<std::monostate, std::string, int64_t, uint64_t, bool, double, Duration,
                             ErrorText, List>;

  FmtArg() = default;  // renders as <nil>
  FmtArg(const char* s) : value_(std::string(s ? s : "")) {}
  FmtArg(std::string_view s) : value_(std::string(s)) {}
  FmtArg(const std::string& s) : value_(s) {}
  FmtArg(bool b) : value_(b) {}
  template <std::signed_integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) FmtArg(T v)
      : value_(static_cast<int64_t>(v)) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) FmtArg(T v) : value_(static_cast<uint64_t>(v)) {}
  FmtArg(double v) : value_(v) {}
  template <class Rep, class Period>
  FmtArg(std::chrono::duration<Rep, Period> d) : value_(std::chrono::duration_cast<Duration>(d)) {}
  FmtArg(const p2p::Error& e) : value_(ErrorText{e.message()}) {}
  FmtArg(const p2p::Multiaddr& a) : value_(a.toString()) {}
  FmtArg(const p2p::PeerId& p) : value_(p.toBase58()) {}
  template <class T>
  FmtArg(const std::vector<T>& items) : value_(List{{items.begin(), items.end()}}) {}

  const Value& value() const { return value_; }

 private:
  Value value_;
};

std::string formatMessage(std::string_view format, std::initializer_list<FmtArg> args);

template <class... A>
std::string formatf(std::string_view format, const A&... args) {
  return formatMessage(format, {FmtArg(args)...});
}

// Compact duration text: "0s", "250ms", "1.5s", "2m0s", "1h0m0s", "1.5µs", "-3s".
std::string formatDuration(Duration d);

// Double-quoted text with escapes, as %q renders it: \" \\ \n \t \r and the other C
// escapes, \xNN for bytes that are not valid UTF-8, \uNNNN / \UNNNNNNNN for invisible
// characters (controls, format and direction marks, spaces other than ' ', private use).
// Other non-ASCII characters are kept as they are.
std::string quoteText(std::string_view s);

}  // namespace core
