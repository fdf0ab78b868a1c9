// DNS messages as Multicast DNS uses them (RFC 1035 section 4, RFC 6762): the header,
// questions and resource records, with the record data of PTR, TXT, SRV, A and AAAA decoded
// and any other type kept as its raw bytes.
//
// Names are held in presentation form: labels joined by '.', with a '.' or '\' inside a label
// escaped by a backslash, so every label read off the wire comes back unchanged when written.
// Other bytes (spaces, UTF-8) stay as they are. Names carry no trailing dot.
//
// Reading treats the packet as hostile: it is refused when it is larger than kMaxPacketSize,
// when a count, length or compression pointer reaches outside it, when a pointer does not
// point strictly before the name it continues or chains more than kMaxPointerJumps times, or
// when a label or name exceeds the DNS limits. Nothing is allocated from a count before the
// packet is known to be large enough to hold that many entries. Writing never compresses
// names: js-libp2p compares the names it reads literally.
//
// Functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "p2p/base/bytes.hpp"
#include "p2p/base/error.hpp"
#include "p2p/base/multiaddr.hpp"

namespace p2p::mdns {

// RFC 6762 section 17: a packet, headers excluded, fits in a 9000-byte jumbo frame.
inline constexpr size_t kMaxPacketSize = 9000;
inline constexpr size_t kMaxLabelSize = 63;  // RFC 1035 section 2.3.4
inline constexpr size_t kMaxNameSize = 255;  // wire form, length octets and root included
// A name needs one jump per suffix it shares; real encoders use one or two.
inline constexpr int kMaxPointerJumps = 16;
// Strings in one TXT record; each is at most 255 bytes by its one-byte length.
inline constexpr size_t kMaxTxtStrings = 255;

namespace type {
inline constexpr uint16_t kA = 1;
inline constexpr uint16_t kPtr = 12;
inline constexpr uint16_t kTxt = 16;
inline constexpr uint16_t kAaaa = 28;
inline constexpr uint16_t kSrv = 33;
inline constexpr uint16_t kNsec = 47;
inline constexpr uint16_t kAny = 255;
}  // namespace type

inline constexpr uint16_t kClassIn = 1;
inline constexpr uint16_t kFlagResponse = 0x8000;       // QR
inline constexpr uint16_t kFlagAuthoritative = 0x0400;  // AA, set on every mDNS response
inline constexpr uint16_t kFlagTruncated = 0x0200;      // TC

struct Question {
  std::string name;
  uint16_t type = type::kPtr;
  uint16_t qclass = kClassIn;    // without the top bit, which is unicastResponse
  bool unicastResponse = false;  // the QU bit (RFC 6762 section 5.4)

  friend bool operator==(const Question&, const Question&) = default;
};

struct Srv {
  uint16_t priority = 0;
  uint16_t weight = 0;
  uint16_t port = 0;
  std::string target;

  friend bool operator==(const Srv&, const Srv&) = default;
};

struct Ptr {
  std::string target;
  friend bool operator==(const Ptr&, const Ptr&) = default;
};

struct Txt {
  std::vector<std::string> strings;
  friend bool operator==(const Txt&, const Txt&) = default;
};

// The record data of any other type, as it was on the wire (names inside it may be
// compression pointers into the packet it came from).
struct Opaque {
  Bytes data;
  friend bool operator==(const Opaque&, const Opaque&) = default;
};

// A and AAAA data is an IpAddress (v6 false for A).
using RecordData = std::variant<Opaque, Ptr, Txt, Srv, IpAddress>;

struct Record {
  std::string name;
  uint16_t type = type::kPtr;
  uint16_t rclass = kClassIn;  // without the top bit, which is cacheFlush
  bool cacheFlush = false;     // RFC 6762 section 10.2
  uint32_t ttl = 0;
  RecordData data;

  friend bool operator==(const Record&, const Record&) = default;
};

struct Message {
  uint16_t id = 0;
  uint16_t flags = 0;
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authorities;
  std::vector<Record> additionals;

  bool isResponse() const { return (flags & kFlagResponse) != 0; }
  friend bool operator==(const Message&, const Message&) = default;
};

// Fails with kProtocol on any packet that breaks the rules above or whose A, AAAA, PTR,
// SRV or TXT data is malformed.
Result<Message> parseMessage(BytesView packet);

// Fails with kInvalidArgument when a name or string does not fit its wire limits or the
// data does not suit the record type, and with kResourceLimit when the packet would exceed
// kMaxPacketSize (a compressed packet that was read may not fit once written out).
// A TXT record without strings is written with one empty string (RFC 6763 section 6.1).
Result<Bytes> encodeMessage(const Message& message);

// Case-insensitive ASCII comparison, as DNS compares names (RFC 1035 section 2.3.3).
bool sameName(std::string_view a, std::string_view b);

}  // namespace p2p::mdns
