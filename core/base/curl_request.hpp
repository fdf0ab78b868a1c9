// What the program's two HTTP clients (the update feed and the rendezvous broker) share of
// libcurl: handle ownership, the address rule (https, or plain http only to this machine),
// driving one request under a context, and the error kinds of libcurl's results.
//
// Thread-safety: every function may be called from any thread; a request's handles belong
// to the caller.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>
#include <string_view>

#include "core/base/context.hpp"
#include "p2p/base/error.hpp"

namespace core::curl {

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Multi = std::unique_ptr<CURLM, MultiDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// Initialises libcurl once for the process.
void globalInit();

// How an address may be reached.
enum class Scheme { kHttps, kLoopbackHttp, kNotURL, kRefused };
// https is fine; plain http only to a loopback host ("localhost", 127/8, ::1), where a test
// or a developer runs a local server and there is no network path to eavesdrop on.
Scheme schemeOf(std::string_view url);

// "<prefix>: <the context's error>", wrapping it.
p2p::Error contextError(const std::string& prefix, const Context& ctx);
p2p::ErrorKind kindOf(CURLcode code);

// Runs the prepared request `easy` to its end, looking at `ctx` every 50 ms and abandoning
// the request as soon as it ends. Returns libcurl's result for the transfer; fails with the
// context's error, or a multi-interface failure, each prefixed with `prefix`.
p2p::Result<CURLcode> perform(const Context& ctx, CURL* easy, const std::string& prefix);

}  // namespace core::curl
