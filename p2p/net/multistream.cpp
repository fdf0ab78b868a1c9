/*
 * Negotiates a protocol by turning received bytes into messages and messages into state changes
 * and queued replies. Negotiator::feed pushes input through a MessageReader and hands each
 * complete text to onMessage, where Dialer or Listener queues output with send and ends the
 * negotiation with select or failWith. The constructors already queue the opening messages, so the
 * owner should collect output before the first feed as well as after later ones. Bytes behind the
 * last expected message are set aside untouched for the next layer.
 */
#include "p2p/net/multistream.hpp"

#include <algorithm>
#include <utility>

#include "p2p/base/varint.hpp"

namespace p2p::mss {
namespace {

// Strips the newline that ends every message, or explains why it is missing.
Result<std::string> messageText(BytesView payload) {
  if (payload.empty() || payload.back() != '\n') {
    return fail(ErrorKind::kProtocol, "multistream message without trailing newline");
  }
  return toString(payload.first(payload.size() - 1));
}

std::string listProtocols(const std::vector<std::string>& protocols) {
  std::string out = "[";
  for (size_t i = 0; i < protocols.size(); ++i) {
    if (i > 0) out += ' ';
    out += protocols[i];
  }
  out += ']';
  return out;
}

// A peer's message quoted in an error, cut short so a hostile peer cannot flood logs.
std::string quoted(std::string_view text) {
  constexpr size_t kMaxQuoted = 64;
  std::string out = "\"";
  out += text.substr(0, kMaxQuoted);
  if (text.size() > kMaxQuoted) out += "...";
  out += '"';
  return out;
}

}  // namespace

// --- Codec -------------------------------------------------------------------------------

Status appendMessage(Bytes& out, std::string_view text) {
  // The newline counts towards the limit: 1023 bytes of text make exactly 1024 and pass, 1024
  // bytes fail. Nothing has been appended to out at this point.
  if (text.size() + 1 > kMaxMessageSize) {
    return fail(ErrorKind::kInvalidArgument,
                "multistream message of " + std::to_string(text.size()) + " bytes is too long");
  }
  appendVarint(out, text.size() + 1);
  out.insert(out.end(), text.begin(), text.end());
  out.push_back('\n');
  return {};
}

Result<Bytes> encodeMessage(std::string_view text) {
  Bytes out;
  if (auto st = appendMessage(out, text); !st) return fail(st.error());
  return out;
}

Result<std::optional<DecodedMessage>> decodeMessage(BytesView data) {
  auto frame = decodeFrame(data, kMaxMessageSize);
  if (!frame) return fail(frame.error());
  if (!*frame) return std::optional<DecodedMessage>();
  auto text = messageText((*frame)->payload);
  if (!text) return fail(text.error());
  return std::optional<DecodedMessage>(DecodedMessage{std::move(*text), (*frame)->consumed});
}

Result<size_t> MessageReader::feed(BytesView data) {
  if (error_) return fail(*error_);
  // Taking 0 bytes would stall a caller that loops without calling take; Negotiator::feed takes
  // each message as soon as it is ready.
  if (text_) return 0;
  auto used = frames_.feed(data);
  if (!used) {
    error_ = used.error();
    return fail(used.error());
  }
  if (frames_.ready()) {
    auto text = messageText(frames_.take());
    if (!text) {
      error_ = text.error();
      return fail(text.error());
    }
    text_ = std::move(*text);
  }
  return *used;
}

std::string MessageReader::take() {
  // Moving the string out leaves the optional engaged, so the reset is what makes ready() false
  // and lets feed accept the next message.
  std::string out = std::move(text_).value_or(std::string());
  text_.reset();
  return out;
}

// --- Negotiator --------------------------------------------------------------------------

State Negotiator::feed(BytesView data) {
  size_t pos = 0;
  // The condition is checked again after each message, because onMessage may end the negotiation
  // in the middle of data. If the echo is followed by 10 bytes of protocol data, the loop stops
  // behind the echo and those 10 go to leftover_.
  while (pos < data.size() && state_ != State::kFailed && expectsMessages()) {
    auto used = reader_.feed(data.subspan(pos));
    if (!used) {
      failWith(used.error());
      break;
    }
    pos += *used;
    if (reader_.ready()) onMessage(reader_.take());
  }
  // A lazy dialer is kDone before the echo arrives, so the state alone does not mean that the
  // remaining bytes belong to the protocol. After a failure the rest of data is dropped.
  if (state_ == State::kDone && !expectsMessages()) {
    leftover_.insert(leftover_.end(), data.begin() + pos, data.end());
  }
  return state_;
}

Bytes Negotiator::takeOutput() { return std::exchange(output_, Bytes()); }

Bytes Negotiator::takeLeftover() { return std::exchange(leftover_, Bytes()); }

void Negotiator::send(std::string_view text) {
  // Every caller sends the header, "na" or a protocol id checked against the limit.
  (void)appendMessage(output_, text);
}

void Negotiator::select(std::string protocol) {
  protocol_ = std::move(protocol);
  state_ = State::kDone;
}

void Negotiator::failWith(Error error) {
  // A lazy dialer can get here after select; protocol_ then still holds the refused name, so the
  // state has to be checked before it is used.
  error_ = std::move(error);
  state_ = State::kFailed;
}

// --- Dialer ------------------------------------------------------------------------------

Dialer::Dialer(std::vector<std::string> protocols, Options options)
    : protocols_(std::move(protocols)), options_(options) {
  if (protocols_.empty()) {
    failWith(Error(ErrorKind::kInvalidArgument, "no protocols specified"));
    return;
  }
  // Checking the whole list up front lets send ignore the result of appendMessage for later
  // proposals too, and leaves the output empty on failure.
  for (const auto& p : protocols_) {
    if (p.size() + 1 > kMaxMessageSize) {
      failWith(Error(ErrorKind::kInvalidArgument,
                     "protocol id of " + std::to_string(p.size()) + " bytes is too long"));
      return;
    }
  }
  send(kProtocolId);
  propose(0);
}

void Dialer::propose(size_t index) {
  current_ = index;
  send(protocols_[index]);
  awaitingAnswer_ = true;
  // Only the last proposal can be taken for granted, since an earlier one may be refused and
  // followed by another. With /a and /b, /a waits for its answer and /b is selected on being
  // queued; a single protocol is selected within the constructor.
  if (options_.lazy && index + 1 == protocols_.size()) select(protocols_[index]);
}

bool Dialer::expectsMessages() const {
  return state_ == State::kNeedMore || (state_ == State::kDone && !settled());
}

void Dialer::onMessage(std::string text) {
  if (awaitingHeader_) {
    if (text != kProtocolId) {
      failWith(Error(ErrorKind::kProtocol, "unexpected multistream header " + quoted(text)));
      return;
    }
    awaitingHeader_ = false;
    return;
  }
  if (!awaitingAnswer_) {
    // Unreachable: once the answer is in, expectsMessages() is false and bytes go to leftover.
    failWith(Error(ErrorKind::kInternal, "multistream message after the negotiation"));
    return;
  }
  awaitingAnswer_ = false;
  const std::string& proposed = protocols_[current_];
  if (text == proposed) {
    // A lazy selection was already made in propose; the echo then only settles it.
    if (state_ != State::kDone) select(proposed);
    return;
  }
  if (text == kNotAvailable) {
    // A lazily selected protocol was the last one; nothing is left to try.
    if (state_ == State::kNeedMore && current_ + 1 < protocols_.size()) {
      propose(current_ + 1);
      return;
    }
    failWith(Error(ErrorKind::kNotFound, "protocols not supported: " + listProtocols(protocols_)));
    return;
  }
  failWith(Error(ErrorKind::kProtocol, "unrecognized response, expected " + quoted(proposed) +
                                           " or \"na\", got " + quoted(text)));
}

// --- Listener ----------------------------------------------------------------------------

Listener::Listener(Matcher matcher, Options options)
    : matcher_(std::move(matcher)), options_(options) {
  send(kProtocolId);
}

Listener::Listener(std::vector<std::string> protocols, Options options)
    : Listener(
          [protocols = std::move(protocols)](std::string_view p) {
            // Ids are compared as whole strings, so a prefix or another version of a listed id
            // does not match.
            return std::find(protocols.begin(), protocols.end(), p) != protocols.end();
          },
          options) {}

void Listener::onMessage(std::string text) {
  if (awaitingHeader_) {
    if (text != kProtocolId) {
      failWith(Error(ErrorKind::kProtocol, "unexpected multistream header " + quoted(text)));
      return;
    }
    awaitingHeader_ = false;
    return;
  }
  // "ls" and "na" are ruled out before the matcher runs, so even one that accepts any text cannot
  // select them. An empty matcher refuses every proposal instead of throwing.
  const bool accepted = text != kList && text != kNotAvailable && matcher_ && matcher_(text);
  if (accepted) {
    // The echo is queued before text is moved into select.
    send(text);
    select(std::move(text));
    return;
  }
  // With the default of 16, proposals 1 to 16 that do not match get "na", and the 17th fails
  // without an answer. A matching proposal returns earlier, so it still succeeds after 16
  // refusals.
  if (rejections_ >= options_.maxRejections) {
    failWith(Error(ErrorKind::kResourceLimit,
                   "too many unsupported protocol proposals (" + std::to_string(rejections_) + ")"));
    return;
  }
  ++rejections_;
  send(kNotAvailable);
}

}  // namespace p2p::mss
