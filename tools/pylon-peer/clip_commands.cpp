/*
 * Sends one clipboard item to a peer, or listens for items and prints them as JSON lines. Sending
 * builds the item from the flags, opens a client node, connects or pairs, shares the item and
 * reports the outcome, which OutcomeWatch picks out of the node's log. Listening runs the serve
 * command with a clipboard observer added, and ShadowFetcher can then download the entries that
 * came without their contents. Callbacks run beside the main thread, so output goes through emit.
 */
#include "tools/pylon-peer/clip_commands.hpp"

#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "core/base/statefile.hpp"
#include "core/clip/clip_rules.hpp"
#include "core/log/corrlog.hpp"
#include "core/log/filelog.hpp"
#include "core/node/node.hpp"
#include "core/xfer/zip.hpp"
#include "tools/pylon-peer/client_node.hpp"
#include "tools/pylon-peer/node_commands.hpp"

namespace peer_tool {
namespace {

using core::ClipboardItem;
using core::ClipFile;
using core::Node;
using json = nlohmann::ordered_json;

// One byte above the content limit, so a file of exactly kClipMaxContent bytes still fits under
// the reading limit.
constexpr size_t kMaxInput = size_t(core::kClipMaxContent) + 1;

void usage() {
  std::fprintf(stderr,
               "usage: pylon-peer clip send ADDR (--text T | --image F.png | --files F [F...])\n"
               "                   [--state DIR] [--code CODE] [--cid ID] [--from NAME] [--stay]\n"
               "       pylon-peer clip listen --state DIR [serve flags] [--fetch-to DIR]\n");
}

p2p::Result<p2p::Bytes> readInput(const std::string& path) {
  auto text = core::readSmallFile(path, kMaxInput);
  if (!text) return p2p::fail(text.error());
  return p2p::Bytes(text->begin(), text->end());
}

// A file entry carries the file; a folder entry carries a zip archive of the folder.
p2p::Result<ClipFile> fileEntry(const std::string& path) {
  ClipFile f;
  // A path with a trailing slash has an empty file name after normalising: "/a/docs/" gives ""
  // here, and the parent path "/a/docs" then gives "docs".
  f.name = std::filesystem::path(path).lexically_normal().filename().string();
  if (f.name.empty())
    f.name = std::filesystem::path(path).lexically_normal().parent_path().filename().string();
  std::error_code ec;
  // If the path cannot be examined this is false; the entry is treated as a file and reading it
  // reports the error.
  f.isDir = std::filesystem::is_directory(path, ec);
  std::string source = path;
  if (f.isDir) {
    auto zip = core::zipToTemp(path);
    if (!zip) return p2p::fail(zip.error());
    source = *zip;
  }
  auto data = readInput(source);
  // The temporary archive is removed before the read result is checked, so it does not stay behind
  // when reading fails.
  if (f.isDir) std::filesystem::remove(source, ec);
  if (!data) return p2p::fail(data.error());
  f.data = std::move(*data);
  return f;
}

p2p::Result<ClipboardItem> itemFromFlags(const Args& args) {
  ClipboardItem it;
  // The first flag found wins: --text before --image before --files. The others are ignored
  // without an error.
  if (auto t = args.get("text")) {
    it.kind = "text";
    it.text = *t;
  } else if (auto img = args.get("image")) {
    it.kind = "image";
    auto data = readInput(*img);
    if (!data) return p2p::fail(data.error());
    it.data = std::move(*data);
  } else if (args.has("files")) {
    it.kind = "files";
    // Positional arguments 0 and 1 are "send" and the address, hence the offset of 2 below;
    // clipSend has made sure both are there. For "send ADDR --files a b c", a comes from the flag,
    // and b and c from the positionals.
    std::vector<std::string> paths = args.all("files");
    // "--files a b c": the first path is the flag's value, the others are positional.
    paths.insert(paths.end(), args.positional.begin() + 2, args.positional.end());
    for (const auto& p : paths) {
      auto f = fileEntry(p);
      if (!f) return p2p::fail(f.error());
      it.files.push_back(std::move(*f));
    }
  } else {
    return p2p::fail(p2p::ErrorKind::kInvalidArgument, "one of --text, --image, --files is needed");
  }
  it.from = args.get("from").value_or("");
  // The id links the item to its log lines; OutcomeWatch searches for it, so one is made when
  // --cid is absent.
  it.corrID = args.get("cid").value_or(core::NewCorrID());
  it.unix = std::chrono::duration_cast<std::chrono::seconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return it;
}

// One received item; contents are summarised, except the text.
json itemJson(const ClipboardItem& it) {
  json files = json::array();
  for (const auto& f : it.files) {
    json e = {{"name", f.name}, {"isDir", f.isDir}, {"inline", !core::isShadowEntry(f)}};
    if (!f.id.empty()) e["id"] = f.id;
    // A shadow entry arrives without its contents, so its size is the one the sender declared; for
    // the others the bytes are counted.
    e["size"] = core::isShadowEntry(f) ? f.size : int64_t(f.data.size());
    files.push_back(std::move(e));
  }
  json j = {{"event", "clipboard"}, {"kind", it.kind},  {"from", it.from},
            {"peer", it.fromPeer},  {"cid", it.corrID}, {"unix", it.unix}};
  if (it.kind == "text") j["text"] = it.text;
  j["size"] = core::clipContentSize(it);
  j["dataSize"] = it.data.size();
  j["files"] = std::move(files);
  return j;
}

// The word after the arrow of the last "clip: send" line about `cid`: DELIVERED, WRITTEN or
// SKIPPED for a send that succeeded.
class OutcomeWatch {
 public:
  // The closing space makes the match exact: "id=ab " is not found in a line about "id=abc".
  explicit OutcomeWatch(std::string cid) : cid_("id=" + std::move(cid) + " ") {
    core::setInfoLogHook([this](std::string_view line) { note(line); });
  }
  // The hook holds a pointer to this object, so it is taken out before the object goes away.
  ~OutcomeWatch() { core::setInfoLogHook({}); }
  std::string outcome() const {
    std::lock_guard lock(mu_);
    return outcome_;
  }

 private:
  void note(std::string_view line) {
    constexpr std::string_view kArrow = "→ ";
    // Lines about other items or other steps are skipped, as are send lines without an arrow, so
    // an earlier outcome stays in place.
    if (!line.starts_with("clip: send ") || line.find(cid_) == std::string_view::npos) return;
    const size_t at = line.find(kArrow);
    if (at == std::string_view::npos) return;
    std::string_view word = line.substr(at + kArrow.size());
    // Cuts at the first space: "→ WRITTEN after" gives "WRITTEN". With no space, find returns npos
    // and the whole rest is kept.
    word = word.substr(0, word.find(' '));
    // A log line can come from a node thread while the main thread asks for the outcome.
    std::lock_guard lock(mu_);
    outcome_ = std::string(word);
  }
  std::string cid_;
  mutable std::mutex mu_;
  std::string outcome_;
};

p2p::Status pairOrReach(const Args& args, Node& n, const Target& t) {
  auto code = args.get("code");
  if (!code) return reach(n, t);
  // The pairing dial is announced before connecting and ended on every path below, whether the
  // connect or the pairing fails or both succeed.
  n.beginPairDial(t.peer);
  auto st = reach(n, t);
  if (st) {
    // Pairing has its own 30 seconds, counted from the moment the connection is up.
    auto [ctx, cancel] = core::Context::background().withTimeout(std::chrono::seconds(30));
    auto name = n.Pair(ctx, t.peer, *code);
    cancel();
    if (!name) st = p2p::fail(name.error());
  }
  n.endPairDial(t.peer);
  return st;
}

int clipSend(const Args& args) {
  if (args.positional.size() < 2) {
    usage();
    return 2;
  }
  // Before any thread starts, so that only the main thread takes the stop signals.
  sigset_t stop = blockStopSignals();
  // The address and the item are checked before a node is opened, so a wrong flag or an unreadable
  // file fails without any network work.
  auto target = parseTarget(args.positional[1]);
  if (!target) return failWith(target.error());
  auto item = itemFromFlags(args);
  if (!item) return failWith(item.error());
  ClientNode c;
  if (auto st = openClient(args, c); !st) return failWith(st.error());
  c.node->SetOnTransferProgress([](const core::TransferProgress& p) { emit(progressJson(p)); });
  // While it stays, what the other side shares arrives here too.
  if (args.has("stay")) c.node->SetOnClipboard([](const ClipboardItem& it) { emit(itemJson(it)); });
  if (auto st = pairOrReach(args, *c.node, *target); !st) {
    emit({{"ok", false}, {"error", st.error().message()}});
    return 1;
  }
  // Copied out because the item is moved into ShareClipboardTo, and the id is still needed for the
  // result line.
  const std::string cid = item->corrID;
  // Has to be in place before the share begins, or the log line with the outcome could be missed.
  OutcomeWatch watch(cid);
  auto st = c.node->ShareClipboardTo(target->peer.toBase58(), std::move(*item));
  if (!st) {
    emit({{"ok", false}, {"cid", cid}, {"error", st.error().message()}});
    return 1;
  }
  // The result is empty if no matching log line was seen; the send still counts as ok.
  emit(
      {{"ok", true}, {"peer", target->peer.toBase58()}, {"cid", cid}, {"result", watch.outcome()}});
  if (args.has("stay")) {
    // Shadow entries are fetched from this node: keep serving until told to stop.
    int sig = 0;
    sigwait(&stop, &sig);
  }
  return 0;
}

// Fetches the shadow entries of received items, one item after another.
class ShadowFetcher {
 public:
  // Keeps only a reference to the node, so the node has to outlive the fetcher and its threads.
  ShadowFetcher(Node& n, std::string dest) : node_(n), dest_(std::move(dest)) {}

  void take(const ClipboardItem& it) {
    std::vector<ClipFile> shadows;
    for (const auto& f : it.files) {
      if (core::isShadowEntry(f)) shadows.push_back(f);
    }
    if (shadows.empty()) return;
    // The observer must return for the receipt to go out: fetch on a thread of its own.
    std::thread([this, peer = it.fromPeer, shadows = std::move(shadows)] {
      // Held for all entries of the item, so a second item waits until the first is done; entries
      // of two items never download at the same time.
      std::lock_guard one(mu_);
      for (const auto& f : shadows) {
        // Each entry gets its own 12 hours, and a failed one is reported without stopping those
        // after it.
        auto [ctx, cancel] = core::Context::background().withTimeout(std::chrono::hours(12));
        auto path = node_.FetchFile(ctx, peer, f.id, f.name, f.isDir, dest_);
        cancel();
        json j = {{"event", "fetched"}, {"id", f.id}, {"name", f.name}, {"ok", bool(path)}};
        if (path) {
          j["path"] = *path;
        } else {
          j["error"] = path.error().message();
        }
        emit(j);
      }
    }).detach();
  }

 private:
  Node& node_;
  std::string dest_;
  std::mutex mu_;
};

int clipListen(const Args& args) {
  // Declared outside the callback so that it lives until cmdServe returns; the observer below
  // keeps only a plain pointer to it.
  std::unique_ptr<ShadowFetcher> fetcher;
  auto fetchTo = args.get("fetch-to");
  return cmdServe(args, [&](Node& n) {
    if (fetchTo) fetcher = std::make_unique<ShadowFetcher>(n, *fetchTo);
    // Without --fetch-to the pointer is null: items are printed and nothing is fetched.
    n.SetOnClipboard([f = fetcher.get()](const ClipboardItem& it) {
      emit(itemJson(it));
      if (f) f->take(it);
    });
  });
}

}  // namespace

int cmdClip(int argc, char** argv, int first) {
  const auto args = parseArgs(argc, argv, first, {"open-pairing", "local-only", "no-mdns", "stay"});
  const std::string sub = args.positional.empty() ? "" : args.positional[0];
  if (sub == "send") return clipSend(args);
  if (sub == "listen") return clipListen(args);
  usage();
  return 2;
}

}  // namespace peer_tool
