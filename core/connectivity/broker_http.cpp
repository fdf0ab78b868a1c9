#include "core/connectivity/broker_http.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "core/base/build_settings.hpp"
#include "core/base/format.hpp"

namespace core {
namespace {

using p2p::Error;
using p2p::ErrorKind;

// How long one wait for network activity may last before the context is looked at again.
constexpr int kPollMillis = 50;

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct UrlDeleter {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct CurlStrDeleter {
  void operator()(char* s) const { curl_free(s); }
};
using CurlStr = std::unique_ptr<char, CurlStrDeleter>;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool isLoopbackHost(std::string host) {
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  // libcurl answers "localhost" itself with loopback addresses, without asking DNS.
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  in6_addr v6{};
  return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// True for plain HTTP to loopback, false for https.
p2p::Result<bool> plainHttpAllowed(std::string_view url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return p2p::fail(ErrorKind::kResourceLimit, "out of memory");
  const std::string text(url);
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
    return p2p::fail(ErrorKind::kInvalidArgument, "the rendezvous address is not a URL");
  }
  char* rawScheme = nullptr;
  char* rawHost = nullptr;
  curl_url_get(u.get(), CURLUPART_SCHEME, &rawScheme, 0);
  curl_url_get(u.get(), CURLUPART_HOST, &rawHost, 0);
  CurlStr scheme(rawScheme), host(rawHost);
  const std::string_view s = scheme ? scheme.get() : "";
  if (s == "https") return false;
  if (s == "http" && host && isLoopbackHost(host.get())) return true;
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
  if (n > sink->max - sink->body.size()) {
    // Returning less than offered ends the transfer: the rest is never downloaded.
    sink->overflow = true;
    return 0;
  }
  sink->body.append(data, n);
  return n;
}

ErrorKind kindOf(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::kTimeout;
    case CURLE_OUT_OF_MEMORY:
      return ErrorKind::kResourceLimit;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return ErrorKind::kInvalidArgument;
    default:
      return ErrorKind::kUnavailable;
  }
}

Error contextError(const std::string& what, const Context& ctx) {
  const Error cause = ctx.err();
  return Error::wrap(cause.kind(), formatf("%s: %s", what, cause.message()), cause);
}

}  // namespace

p2p::Status checkBrokerAddress(std::string_view url) {
  globalInit();
  auto plain = plainHttpAllowed(url);
  if (!plain) return p2p::fail(plain.error());
  return {};
}

p2p::Result<brokerReply> brokerExchange(const Context& ctx, const brokerRequest& req) {
  globalInit();
  // Errors name the operation, not the address: its query holds a key derived from a
  // connecting code, which stays out of the log.
  const std::string what = req.post ? "rendezvous post" : "rendezvous read";
  auto plainHttp = plainHttpAllowed(req.url);
  if (!plainHttp) return p2p::fail(plainHttp.error());
  if (ctx.done()) return p2p::fail(contextError(what, ctx));

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return p2p::fail(ErrorKind::kResourceLimit, "out of memory");
  CURL* h = easy.get();

  Sink sink;
  sink.max = req.maxBody;
  char errbuf[CURL_ERROR_SIZE] = {};
  const std::string userAgent = "pylon/" + std::string(build::kAppVersion);
  std::unique_ptr<curl_slist, SlistDeleter> headers;

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  curl_easy_setopt(h, CURLOPT_USERAGENT, userAgent.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, *plainHttp ? "http,https" : "https");
  // A proxy from the environment must not see traffic meant for this machine.
  if (*plainHttp) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  if (req.post) {
    headers.reset(curl_slist_append(nullptr, "Content-Type: application/json"));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }

  if (curl_multi_add_handle(multi.get(), h) != CURLM_OK) {
    return p2p::fail(ErrorKind::kInternal, what + ": could not start the request");
  }
  // Detach before the handles are freed, whichever way this function ends.
  struct Detach {
    CURLM* m;
    CURL* e;
    ~Detach() { curl_multi_remove_handle(m, e); }
  } detach{multi.get(), h};

  for (;;) {
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(multi.get(), &running); mc != CURLM_OK) {
      return p2p::fail(ErrorKind::kInternal, what + ": " + curl_multi_strerror(mc));
    }
    if (running == 0) break;
    if (ctx.done()) return p2p::fail(contextError(what, ctx));
    if (CURLMcode mc = curl_multi_poll(multi.get(), nullptr, 0, kPollMillis, nullptr);
        mc != CURLM_OK) {
      return p2p::fail(ErrorKind::kInternal, what + ": " + curl_multi_strerror(mc));
    }
  }

  CURLcode result = CURLE_OK;
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) result = msg->data.result;
  }
  if (sink.overflow) {
    return p2p::fail(ErrorKind::kResourceLimit,
                     formatf("%s: answer larger than %d bytes", what, req.maxBody));
  }
  if (result != CURLE_OK) {
    if (ctx.done()) return p2p::fail(contextError(what, ctx));
    const std::string text = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(result);
    return p2p::fail(kindOf(result), what + ": " + text);
  }
  brokerReply out;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.status);
  out.body = std::move(sink.body);
  return out;
}

}  // namespace core
