/*
 * Exposes the legal documents and the user's answer to a page as named bindings. Each call checks
 * its arguments, asks core::legal to do the work, and returns either JSON or an error. The gate
 * and the main window share the reading calls and differ in how they answer: one accepts or
 * declines, the other withdraws. A follow-up action runs only after the answer it depends on has
 * been saved.
 */
#include "app/legal_bindings.hpp"

#include "app/app.hpp"
#include "app/binding_args.hpp"
#include "core/base/build_settings.hpp"

namespace app {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using Value = p2p::Result<ojson>;
namespace legal = core::legal;

constexpr std::string_view kAcceptFailed =
    "Couldn't save your answer on this computer. Check that your user folder isn't full or "
    "read-only, then try again.";
constexpr std::string_view kWithdrawFailed =
    "Couldn't save that on this computer. Please try again.";

// A binding with no arguments.
void bindNoArgs(Bindings& b, std::string name, std::function<Value()> fn) {
  // The name is captured as well, so that a wrong argument count is reported for this binding.
  b.bind(name, [name, fn = std::move(fn)](const json& args) -> Value {
    if (auto st = Args(name, args).count(0); !st) return p2p::fail(st.error());
    return fn();
  });
}

// "goLegalText" and "goLegalOpen", the same in both windows.
void bindReader(Bindings& b, UrlOpener openURL) {
  b.bind("goLegalText", [](const json& args) -> Value {
    Args a("goLegalText", args);
    if (auto st = a.count(1); !st) return p2p::fail(st.error());
    auto key = a.text(0);
    if (!key) return p2p::fail(key.error());
    return ojson(legal::builtInDocs().text(*key));
  });
  b.bind("goLegalOpen", [openURL = std::move(openURL)](const json& args) -> Value {
    Args a("goLegalOpen", args);
    if (auto st = a.count(1); !st) return p2p::fail(st.error());
    auto key = a.text(0);
    if (!key) return p2p::fail(key.error());
    auto url = legal::webAddress(*key, core::build::kLegalPagesBase);
    if (!url) return p2p::fail(url.error());
    // The prefix is tested again on the finished address before it leaves the program. The page
    // gets a null result whether or not anything was opened.
    if (openURL && url->starts_with(core::build::kLegalPagesBase)) (void)openURL(*url);
    return ojson();
  });
}

}  // namespace

void BindGate(Bindings& b, GateSetup setup) {
  // The handlers outlive this call and share one setup through the pointer.
  auto s = std::make_shared<GateSetup>(std::move(setup));
  bindNoArgs(b, "goLegalGate", [s]() -> Value {
    // The status is read anew on each call, so the page sees the current record.
    ojson info = legal::toJson(legal::Status(s->place));
    info["appVersion"] = s->appVersion;
    info["appearance"] = s->appearance;
    return info;
  });
  bindReader(b, s->openURL);
  bindNoArgs(b, "goLegalAccept", [s]() -> Value {
    if (auto st = legal::Accept(s->place, s->appVersion); !st) {
      // The page gets a readable sentence, while the error keeps its kind and its cause.
      return p2p::fail(p2p::Error::wrap(st.error().kind(), std::string(kAcceptFailed), st.error()));
    }
    if (s->accepted) s->accepted();
    return ojson();
  });
  bindNoArgs(b, "goLegalDecline", [s]() -> Value {
    if (s->declined) s->declined();
    return ojson();
  });
}

void BindInfo(Bindings& b, const legal::Place& place, UrlOpener openURL,
              std::function<void()> afterWithdraw) {
  bindNoArgs(b, "goLegalInfo", [place]() -> Value { return legal::toJson(legal::Status(place)); });
  bindReader(b, std::move(openURL));
  // place is captured by value because the caller's reference may be gone when the page calls.
  bindNoArgs(b, "goLegalWithdraw", [place, afterWithdraw = std::move(afterWithdraw)]() -> Value {
    if (auto st = legal::Withdraw(place); !st) {
      return p2p::fail(
          p2p::Error::wrap(st.error().kind(), std::string(kWithdrawFailed), st.error()));
    }
    if (afterWithdraw) afterWithdraw();
    return ojson();
  });
}

void bindLegal(App& app, Bindings& b) {
  // Both lambdas hold app by reference, so it must outlive the bindings.
  BindInfo(
      b, app.legalPlace(), [&app](const std::string& url) { return app.platform().openURL(url); },
      [&app] { app.quitNow(); });
}

}  // namespace app
