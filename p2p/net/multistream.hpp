// multistream-select 1.0: the message codec and the two sides of a protocol negotiation,
// written without I/O. The owner feeds received bytes in, writes out whatever takeOutput()
// returns, and once the negotiation is over hands takeLeftover() (bytes that arrived behind
// the last negotiation message, such as a pipelined Noise handshake) to the next layer.
//
// Wire rules (multistream-select README, libp2p connections spec): every message is a
// uvarint length, the UTF-8 text and a '\n', the length counting the newline. Both sides
// open with "/multistream/1.0.0". The dialer proposes protocols one by one; the listener
// echoes a protocol it speaks or answers "na".
//
// Negotiators are plain values owned by one connection or stream task; they are not safe
// for concurrent use.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/base/bytes.hpp"
#include "p2p/base/error.hpp"
#include "p2p/base/uvarint_frame.hpp"

namespace p2p::mss {

inline constexpr std::string_view kProtocolId = "/multistream/1.0.0";
inline constexpr std::string_view kNotAvailable = "na";
inline constexpr std::string_view kList = "ls";

// Largest accepted length prefix (text plus newline). go-multistream and js-libp2p refuse
// anything longer, so a protocol id is at most 1023 bytes.
inline constexpr size_t kMaxMessageSize = 1024;

// --- Codec -------------------------------------------------------------------------------

// Appends one message. Fails with kInvalidArgument when the text would exceed kMaxMessageSize.
Status appendMessage(Bytes& out, std::string_view text);
Result<Bytes> encodeMessage(std::string_view text);

struct DecodedMessage {
  std::string text;  // without the newline
  size_t consumed;   // length prefix, text and newline
};

// Decodes the message at the front of `data`; nullopt when `data` ends inside it. Fails with
// kProtocol on a bad or oversized length prefix and on a message without its trailing newline.
Result<std::optional<DecodedMessage>> decodeMessage(BytesView data);

// Decodes messages from bytes that arrive in pieces, never consuming a byte past the message
// it is reading. Buffers at most one message.
class MessageReader {
 public:
  // Takes bytes up to the end of the current message and returns how many it took (none
  // while a message waits in take()). After an error the reader stays failed.
  Result<size_t> feed(BytesView data);
  bool ready() const { return text_.has_value(); }
  // The ready message without its newline; empty when none is ready.
  std::string take();

 private:
  FrameReader frames_{kMaxMessageSize};
  std::optional<std::string> text_;
  std::optional<Error> error_;
};

// --- Negotiation -------------------------------------------------------------------------

enum class State {
  kNeedMore,  // feed more bytes (after writing takeOutput())
  kDone,      // protocol() is selected; write takeOutput(), then pass takeLeftover() on
  kFailed,    // error() tells why; write takeOutput() if the link is still wanted, then close
};

// The parts shared by Dialer and Listener.
class Negotiator {
 public:
  virtual ~Negotiator() = default;

  // Consumes bytes received from the peer and returns the state after them. Bytes behind the
  // last negotiation message are kept for takeLeftover(), never interpreted.
  State feed(BytesView data);

  // Bytes to write to the peer now (cleared by the call).
  Bytes takeOutput();
  // Bytes received after the negotiation ended; they belong to the selected protocol.
  Bytes takeLeftover();

  State state() const { return state_; }
  // The selected protocol once state() is kDone.
  const std::string& protocol() const { return protocol_; }
  // Why the negotiation failed once state() is kFailed.
  const std::optional<Error>& error() const { return error_; }

 protected:
  Negotiator() = default;
  Negotiator(const Negotiator&) = default;
  Negotiator(Negotiator&&) = default;
  Negotiator& operator=(const Negotiator&) = default;
  Negotiator& operator=(Negotiator&&) = default;

  // Handles one complete message from the peer.
  virtual void onMessage(std::string text) = 0;
  // Whether the peer still owes negotiation messages.
  virtual bool expectsMessages() const { return state_ == State::kNeedMore; }

  // Queues a message; the text is known to fit.
  void send(std::string_view text);
  void select(std::string protocol);
  void failWith(Error error);

  State state_ = State::kNeedMore;

 private:
  MessageReader reader_;
  Bytes output_;
  Bytes leftover_;
  std::string protocol_;
  std::optional<Error> error_;
};

// The initiating side. It sends the header and its first proposal in one write (as go and
// js dialers do), then proposes the next protocol after each "na". When every protocol is
// refused the negotiation fails with kNotFound, "protocols not supported: [/a /b]".
class Dialer : public Negotiator {
 public:
  struct Options {
    // Lazy selection: the last proposal counts as selected as soon as it is written, saving
    // a round trip, and the owner may start writing the protocol's data at once. The
    // listener's header and echo are then checked as they arrive: keep feeding received
    // bytes until settled(); a refusal turns the state to kFailed (kNotFound), and anything
    // the peer sends after the echo comes out of takeLeftover(). Off by default, because a
    // refused proposal is only noticed after our first protocol bytes went out; the
    // multistream-select rules allow a dialer to send data before the answer.
    bool lazy = false;
  };

  // `protocols` in order of preference. An empty list or an id over 1023 bytes fails at
  // once with kInvalidArgument and nothing to send.
  explicit Dialer(std::vector<std::string> protocols) : Dialer(std::move(protocols), Options{}) {}
  Dialer(std::vector<std::string> protocols, Options options);

  // True when no negotiation message is outstanding: the header and the answer to the
  // selected protocol have arrived. Without the lazy option this equals state() == kDone.
  bool settled() const { return state_ == State::kDone && !awaitingHeader_ && !awaitingAnswer_; }

 private:
  void onMessage(std::string text) override;
  bool expectsMessages() const override;
  void propose(size_t index);

  std::vector<std::string> protocols_;
  Options options_;
  size_t current_ = 0;  // index of the outstanding proposal
  bool awaitingHeader_ = true;
  bool awaitingAnswer_ = false;
};

// The responding side. It writes the header straight away (takeOutput() holds it before
// any feed), checks the dialer's header, then answers every proposal: the echo for the first
// one the matcher accepts, "na" for the others. Dialers that pipeline and dialers that wait
// for each answer are both served, since input is processed message by message.
//
// "ls" is answered with "na": the matcher cannot enumerate what it accepts, go-multistream
// answers the same way, and no libp2p dialer relies on listing.
class Listener : public Negotiator {
 public:
  using Matcher = std::function<bool(std::string_view)>;

  struct Options {
    static constexpr size_t kDefaultMaxRejections = 16;
    // The number of "na" answers a dialer may receive; one more unsupported proposal fails
    // the negotiation (kResourceLimit), so a peer cannot keep the listener busy forever.
    size_t maxRejections = kDefaultMaxRejections;
  };

  explicit Listener(Matcher matcher) : Listener(std::move(matcher), Options{}) {}
  Listener(Matcher matcher, Options options);
  // Accepts exactly the listed protocol ids.
  explicit Listener(std::vector<std::string> protocols)
      : Listener(std::move(protocols), Options{}) {}
  Listener(std::vector<std::string> protocols, Options options);

 private:
  void onMessage(std::string text) override;

  Matcher matcher_;
  Options options_;
  bool awaitingHeader_ = true;
  size_t rejections_ = 0;
};

}  // namespace p2p::mss
