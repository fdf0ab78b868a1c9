/*
 * Makes one HTTP request to the rendezvous broker with libcurl and returns its status and body.
 * The URL's scheme is judged before a handle exists, and the verdict also sets the protocols and
 * the proxy rule of the transfer. The body collects in a size-capped sink that the write callback
 * fills while curl::perform runs; afterwards overflow, cancellation and curl errors are told apart
 * in that order. An HTTP error status is not a failure here.
 */
#include "core/connectivity/broker_http.hpp"

#include "core/base/build_settings.hpp"
#include "core/base/curl_request.hpp"
#include "core/base/format.hpp"

namespace core {
namespace {

using p2p::Error;
using p2p::ErrorKind;

// True for plain HTTP to loopback, false for https.
p2p::Result<bool> plainHttpAllowed(std::string_view url) {
  switch (curl::schemeOf(url)) {
    case curl::Scheme::kHttps:
      return false;
    case curl::Scheme::kLoopbackHttp:
      return true;
    case curl::Scheme::kNotURL:
      return p2p::fail(ErrorKind::kInvalidArgument, "the rendezvous address is not a URL");
    case curl::Scheme::kRefused:
      break;
  }
  return p2p::fail(ErrorKind::kInvalidArgument, "the rendezvous address must use https");
}

struct Sink {
  std::string body;
  size_t max = 0;
  bool overflow = false;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t n = size * count;
  // Comparing with the room left avoids a sum that could wrap, and the body never exceeds max, so
  // the subtraction cannot wrap either. With max 4096 and 4000 bytes held, 96 more fit and 97 are
  // refused.
  if (n > sink->max - sink->body.size()) {
    // Returning less than offered ends the transfer: the rest is never downloaded.
    sink->overflow = true;
    return 0;
  }
  sink->body.append(data, n);
  return n;
}

}  // namespace

p2p::Status checkBrokerAddress(std::string_view url) {
  auto plain = plainHttpAllowed(url);
  if (!plain) return p2p::fail(plain.error());
  return {};
}

p2p::Result<brokerReply> brokerExchange(const Context& ctx, const brokerRequest& req) {
  curl::globalInit();
  // Errors name the operation, not the address: its query holds a key derived from a
  // connecting code, which stays out of the log.
  const std::string what = req.post ? "rendezvous post" : "rendezvous read";
  auto plainHttp = plainHttpAllowed(req.url);
  if (!plainHttp) return p2p::fail(plainHttp.error());
  if (ctx.done()) return p2p::fail(curl::contextError(what, ctx));

  curl::Easy easy(curl_easy_init());
  if (!easy) return p2p::fail(ErrorKind::kResourceLimit, "out of memory");
  CURL* h = easy.get();

  Sink sink;
  sink.max = req.maxBody;
  char errbuf[CURL_ERROR_SIZE] = {};
  const std::string userAgent = "pylon/" + std::string(build::kAppVersion);
  curl::Slist headers;

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  curl_easy_setopt(h, CURLOPT_USERAGENT, userAgent.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  // The scheme check covered req.url only; a redirect could lead to an address it never saw, so a
  // 3xx comes back as a plain reply.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, *plainHttp ? "http,https" : "https");
  // A proxy from the environment must not see traffic meant for this machine.
  if (*plainHttp) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  if (req.post) {
    headers.reset(curl_slist_append(nullptr, "Content-Type: application/json"));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // libcurl keeps this pointer without copying, so req.body must stay unchanged until perform
    // returns; the size is passed separately so that a zero byte cannot cut the body short.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }

  auto done = curl::perform(ctx, h, what);
  if (!done) return p2p::fail(done.error());
  const CURLcode result = *done;
  // Comes before the result check: the cut-off in onBody makes curl report a write error, which
  // would hide the real reason.
  if (sink.overflow) {
    return p2p::fail(ErrorKind::kResourceLimit,
                     formatf("%s: answer larger than %d bytes", what, req.maxBody));
  }
  if (result != CURLE_OK) {
    if (ctx.done()) return p2p::fail(curl::contextError(what, ctx));
    const std::string text = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(result);
    return p2p::fail(curl::kindOf(result), what + ": " + text);
  }
  brokerReply out;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.status);
  out.body = std::move(sink.body);
  return out;
}

}  // namespace core
