/*
 * Works out the broker's address and does single posts and reads of entries stored under a key.
 * Both requests build their URL the same way and go through brokerExchange, which makes the
 * transfer; encoding comes before it and decoding after it. A post reports only whether the
 * exchange succeeded, while a read turns a failure into a text in its result.
 */
#include "core/connectivity/broker_client.hpp"

#include <cstdlib>

#include "core/base/build_settings.hpp"
#include "core/base/format.hpp"
#include "core/connectivity/broker_http.hpp"

namespace core {

std::string rendezvousBase(std::string_view configured) {
  std::string base(configured);
  if (base.empty()) {
    if (const char* env = std::getenv("PYLON_RENDEZVOUS_URL"); env != nullptr && *env != '\0') {
      base = env;
    } else {
      base = std::string(build::kRendezvousBase);
    }
  }
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::string rendezvousURL(std::string_view base, std::string_view key) {
  return std::string(base) + std::string(kRendezvousPath) + std::string(key);
}

p2p::Status postRendezvous(const Context& ctx, std::string_view base, std::string_view key,
                           const rvEntry& entry) {
  brokerRequest req;
  req.url = rendezvousURL(base, key);
  req.post = true;
  req.body = encodeEntry(entry);
  req.timeout = kBrokerTimeout;
  // The answer to a post is not read; a little room keeps the connection orderly.
  req.maxBody = 4096;
  // An HTTP error status still counts as success here, but an answer over the 4096 bytes fails the
  // exchange and so the post.
  auto reply = brokerExchange(ctx, req);
  if (!reply) return p2p::fail(reply.error());
  return {};
}

brokerRead fetchRendezvous(const Context& ctx, std::string_view base, std::string_view key) {
  brokerRequest req;
  req.url = rendezvousURL(base, key);
  req.timeout = kBrokerTimeout;
  req.maxBody = kMaxAnswerBytes;
  brokerRead out;
  auto reply = brokerExchange(ctx, req);
  if (!reply) {
    out.failure = reply.error().message();
    return out;
  }
  // brokerExchange does not follow redirects, so a 302 ends here as a failure too.
  if (reply->status < 200 || reply->status > 299) {
    out.failure = formatf("rendezvous read: status %d", reply->status);
    return out;
  }
  auto answer = decodeAnswer(reply->body);
  if (!answer) {
    out.failure = answer.error().message();
    return out;
  }
  out.answered = true;
  out.entries = std::move(answer->peers);
  out.relays = std::move(answer->relays);
  return out;
}

}  // namespace core
