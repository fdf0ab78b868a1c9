/*
 * Keeps a capped, newest-first list of clipboard entries in memory, mirrored to a JSON file beside
 * a payload folder. A change to the stored list is made and encoded under mu_, with the payload
 * paths it drops collected on the way; once the lock is released the text is written, those paths
 * are deleted and the change callback runs. Expiry and plain badge changes touch memory only and
 * reach the file with the next encoded change. A separate thread clears finished transfer badges
 * after a delay. No two of the three mutexes (list, file, badge queue) are held at once, so they
 * need no lock order.
 */
#include "app/junk_store.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <thread>

#include "app/app.hpp"  // newID
#include "core/base/statefile.hpp"
#include "core/base/text.hpp"
#include "core/image/thumbnail.hpp"

namespace app {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFileName = "junk.json";
constexpr std::string_view kDirName = "junk";
// Our own file, but texts may be long: a bound well above 200 entries of real use.
constexpr size_t kMaxFileBytes = size_t{256} << 20;
// An image file larger than a clipboard item can be gets no thumbnail.
constexpr size_t kMaxThumbSource = size_t{64} << 20;

// An empty string stands for "no thumbnail"; AddFiles relies on that to go on to the next name.
std::string thumbOf(std::string_view encoded) {
  auto uri = core::thumbnailDataURI(p2p::asBytes(encoded));
  return uri ? std::move(*uri) : std::string();
}

// The name is one element of a folder (not empty, no separator, not "." or "..").
bool plainName(std::string_view name) {
  // A std::string can hold a NUL, but a C path ends there, so "a\0b" would name the file "a".
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

struct JunkStore::Lingerer {
  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  // Each deadline is the current time plus the same badgeLinger_, taken under mu, so the front is
  // the earliest and lingerLoop needs to look no further.
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> due;  // in order
  std::thread thread;
};

// A null clock means real time. clock_ has to be set before load runs, because load drops expired
// entries by it.
JunkStore::JunkStore(std::string stateDir, std::shared_ptr<const core::TimeSource> clock,
                     std::chrono::milliseconds badgeLinger)
    : dir_(core::joinPath(stateDir, kDirName)),
      file_(core::joinPath(stateDir, kFileName)),
      clock_(clock ? std::move(clock) : core::realTimeSource()),
      badgeLinger_(badgeLinger),
      lingerer_(std::make_unique<Lingerer>()) {
  ::mkdir(dir_.c_str(), 0755);
  load();
}

JunkStore::~JunkStore() {
  {
    std::lock_guard lock(lingerer_->mu);
    // Set under the mutex so that lingerLoop can't test the flag, miss the notification and then
    // sleep on.
    lingerer_->stopping = true;
  }
  lingerer_->cv.notify_all();
  // The thread uses this object's members, so it must end before they are destroyed. It exists
  // only if markXfer started it; badges still queued are abandoned.
  if (lingerer_->thread.joinable()) lingerer_->thread.join();
}

void JunkStore::setOnChange(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  onChange_ = std::move(fn);
}

int64_t JunkStore::nowUnix() const {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_->wallNow().time_since_epoch())
      .count();
}

void JunkStore::changed() {
  std::function<void()> fn;
  {
    std::lock_guard lock(mu_);
    // Run from a copy, because the callback may take mu_ again by reading the store. A callback
    // replaced meanwhile can therefore still run once more.
    fn = onChange_;
  }
  if (fn) fn();
}

// The caller holds mu_, so numbers follow the order of the changes. The first number is 1, which
// leaves 0 to mean "nothing encoded" in AddImagePNG.
JunkStore::Encoded JunkStore::encodeLocked() {
  ojson list = ojson::array();
  for (const auto& it : items_) list.push_back(toJson(it));
  // Clipboard text may be invalid UTF-8; the default error handler would throw on it, this one
  // writes replacement characters.
  return {++encodedSeq_, list.dump(2, ' ', false, ojson::error_handler_t::replace)};
}

void JunkStore::persist(const Encoded& e) {
  // Writes run one at a time; a list older than the last one written is dropped.
  std::lock_guard lock(fileMu_);
  // If lists 5 and 6 are encoded and 6 gets here first, 5 is dropped, since 5 <= 6.
  if (e.seq <= writtenSeq_) return;
  writtenSeq_ = e.seq;
  (void)core::writeFileAtomic(file_, e.data, 0600);  // a failure waits for the next change
}

std::vector<std::string> JunkStore::addLocked(junkItem it) {
  // An id that is already set stays, because AddImagePNG has named its file after it.
  if (it.ID.empty()) it.ID = newID();
  it.When = nowUnix();
  items_.insert(items_.begin(), std::move(it));
  std::vector<std::string> gone;
  // With 200 entries the insertion makes 201, so the oldest goes. Its path is handed to the
  // caller, as deleting files under mu_ would hold up other users of the list.
  while (items_.size() > kMaxItems) {
    if (!items_.back().Path.empty()) gone.push_back(items_.back().Path);
    items_.pop_back();
  }
  return gone;
}

void JunkStore::add(junkItem it) {
  std::vector<std::string> gone;
  Encoded data;
  {
    std::lock_guard lock(mu_);
    gone = addLocked(std::move(it));
    data = encodeLocked();
  }
  // The list is written before payloads are deleted: if the process ends in between, a stray file
  // is left rather than a stored entry without its payload.
  persist(data);
  deletePayloads(gone);
  changed();
}

std::vector<std::string> JunkStore::pruneLocked() {
  const int64_t now = nowUnix();
  std::vector<std::string> gone;
  std::erase_if(items_, [&](const junkItem& it) {
    const int64_t at = junkExpires(it);
    // An expiry of 0 means the entry never expires. One that expires at 100 is dropped once the
    // clock reads 100, not 101.
    if (at == 0 || at > now) return false;
    if (!it.Path.empty()) gone.push_back(it.Path);
    return true;
  });
  return gone;
}

void JunkStore::deletePayloads(const std::vector<std::string>& paths) const {
  const fs::path root = fs::path(dir_).lexically_normal();
  for (const auto& p : paths) {
    std::error_code ec;
    // Normalizing resolves ".." by text, so "/s/junk/../x" becomes "/s/x" and doesn't count as
    // inside. Symbolic links are not followed for this test.
    const fs::path abs = fs::absolute(p, ec).lexically_normal();
    if (ec) continue;
    // Only what lies inside the payload folder; a fetched shadow's file elsewhere stays,
    // and so does the folder itself.
    const auto rel = abs.lexically_relative(root);
    // With root "/s/junk", "/s/junk/img-1.png" gives "img-1.png" and is removed, while "/s/other"
    // gives "../other" and stays. If dir_ were relative, rel would be empty and nothing would be
    // deleted.
    if (rel.empty() || *rel.begin() == ".." || rel == ".") continue;
    fs::remove_all(abs, ec);
  }
}

void JunkStore::load() {
  auto data = core::readSmallFile(file_, kMaxFileBytes);
  if (!data) return;
  // With exceptions off, malformed JSON gives a discarded value, which is not an array, so the
  // list stays empty.
  const auto j = nlohmann::json::parse(*data, nullptr, false);
  if (!j.is_array()) return;
  std::vector<std::string> gone;
  {
    std::lock_guard lock(mu_);
    for (const auto& e : j) {
      auto it = junkItemFromJson(e);
      if (!it) continue;
      // An offer not fetched yet starts over as "shadow", whatever transfer state was read.
      if (!it->ShadowID.empty() && it->Path.empty()) it->Xfer = "shadow";
      // The file is newest first, so what passes the cap is the oldest; its payloads go as well.
      if (items_.size() == kMaxItems) {
        if (!it->Path.empty()) gone.push_back(it->Path);
        continue;
      }
      items_.push_back(std::move(*it));
    }
    auto expired = pruneLocked();
    gone.insert(gone.end(), expired.begin(), expired.end());
  }
  deletePayloads(gone);
}

void JunkStore::AddText(const std::string& origin, const std::string& text, int64_t ttlHours) {
  if (core::trimSpace(text).empty()) return;
  const std::string sig = "t:" + origin + ":" + text;
  std::vector<std::string> gone;
  Encoded data;
  {
    std::lock_guard lock(mu_);
    if (sig == lastSig_) return;
    // Test, update and insertion share one hold of the lock, so two callers with the same text
    // can't both add it. Only the last signature is kept: A, B, A makes three entries.
    lastSig_ = sig;
    junkItem it;
    it.Kind = "text";
    it.Origin = origin;
    it.Text = text;
    it.Preview = clipPreview(text);
    it.TTLHours = ttlHours;
    gone = addLocked(std::move(it));
    data = encodeLocked();
  }
  persist(data);
  deletePayloads(gone);
  changed();
}

void JunkStore::AddImagePNG(const std::string& origin, std::string_view png, int64_t ttlHours) {
  if (png.empty()) return;
  const std::string sig = "i:" + origin + ":" + imgKey(png);
  {
    std::lock_guard lock(mu_);
    // This first test only saves work on a repeat; the one after the file is written decides.
    if (sig == lastSig_) return;
  }
  // The file and the thumbnail are made outside the lock.
  junkItem it;
  it.ID = newID();
  it.Kind = "image";
  it.Origin = origin;
  it.Preview = "Image";
  it.TTLHours = ttlHours;
  const std::string path = core::joinPath(dir_, "img-" + it.ID + ".png");
  // If the write fails, Path stays empty and the entry is still added, with its thumbnail.
  if (core::writeFileAtomic(path, png, 0644)) it.Path = path;
  it.Thumb = thumbOf(png);
  std::vector<std::string> gone;
  Encoded data;
  {
    std::lock_guard lock(mu_);
    if (sig == lastSig_) {  // the same image was added meanwhile
      gone.push_back(it.Path);
    } else {
      lastSig_ = sig;
      gone = addLocked(std::move(it));
      data = encodeLocked();
    }
  }
  deletePayloads(gone);
  // Still 0 when another call added the same image first; that call has stored the list and
  // reported the change.
  if (data.seq == 0) return;
  persist(data);
  changed();
}

void JunkStore::AddFiles(const std::string& origin, const std::string& folder,
                         const std::vector<std::string>& names, int64_t ttlHours) {
  if (names.empty()) return;
  junkItem it;
  it.Kind = "files";
  it.Origin = origin;
  // The path is the folder, not a file, so dropping this entry deletes the whole folder if it lies
  // inside dir_.
  it.Path = folder;
  it.Names = names;
  it.Preview = filesPreview(names);
  it.TTLHours = ttlHours;
  for (const auto& n : names) {
    // A name with a separator could read outside the folder. It gets no thumbnail but stays in the
    // list of names.
    if (!plainName(n) || !looksLikeImageName(n)) continue;
    auto bytes = core::readSmallFile(core::joinPath(folder, n), kMaxThumbSource);
    if (!bytes) continue;
    it.Thumb = thumbOf(*bytes);
    if (!it.Thumb.empty()) break;
  }
  add(std::move(it));
}

void JunkStore::AddShadow(const std::string& origin, const std::string& device,
                          const std::string& offerID, const std::string& name, int64_t size,
                          bool isDir, int64_t ttlHours) {
  if (offerID.empty() || device.empty()) return;
  junkItem it;
  it.Kind = "files";
  it.Origin = origin;
  it.Names = {name};
  it.Preview = name;
  it.TTLHours = ttlHours;
  it.Xfer = "shadow";
  it.ShadowID = offerID;
  it.ShadowPeer = device;
  it.ShadowSize = size;
  it.ShadowDir = isDir;
  add(std::move(it));
}

// Nothing is written, as load resets the state of an unfetched offer anyway. An unknown id runs no
// callback.
void JunkStore::SetShadowState(const std::string& id, const std::string& state) {
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(items_.begin(), items_.end(), [&](const auto& e) { return e.ID == id; });
    if (it == items_.end()) return;
    it->Xfer = state;
  }
  changed();
}

void JunkStore::CompleteShadow(const std::string& id, const std::string& localPath) {
  const fs::path p(localPath);
  Encoded data;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(items_.begin(), items_.end(), [&](const auto& e) { return e.ID == id; });
    if (it == items_.end()) return;
    // For "/d/in/a.pdf", Path becomes "/d/in" and the name "a.pdf", the same shape AddFiles
    // stores.
    it->Path = p.parent_path().string();
    it->Names = {p.filename().string()};
    it->Preview = p.filename().string();
    it->Xfer = "sent";
    it->ShadowID.clear();
    data = encodeLocked();
  }
  persist(data);
  changed();
}

void JunkStore::Remove(const std::string& id) {
  std::vector<std::string> gone;
  Encoded data;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(items_.begin(), items_.end(), [&](const auto& e) { return e.ID == id; });
    if (it == items_.end()) return;
    if (!it->Path.empty()) gone.push_back(it->Path);
    items_.erase(it);
    data = encodeLocked();
  }
  persist(data);
  deletePayloads(gone);
  changed();
}

void JunkStore::Clear() {
  std::vector<std::string> gone;
  Encoded data;
  {
    std::lock_guard lock(mu_);
    for (const auto& it : items_) {
      if (!it.Path.empty()) gone.push_back(it.Path);
    }
    items_.clear();
    // Lets the last text or image be added again after a clear; Remove leaves the signature alone.
    lastSig_.clear();
    data = encodeLocked();
  }
  persist(data);
  deletePayloads(gone);
  changed();
}

std::optional<junkItem> JunkStore::Get(const std::string& id) const {
  std::lock_guard lock(mu_);
  for (const auto& it : items_) {
    if (it.ID == id) return it;
  }
  return std::nullopt;
}

std::vector<uiJunk> JunkStore::Snapshot() {
  std::vector<uiJunk> out;
  std::vector<std::string> gone;
  {
    std::lock_guard lock(mu_);
    // The change callback is not run for what expires here: it reads the store again and could
    // come back into this method.
    gone = pruneLocked();
    out.reserve(items_.size());
    for (const auto& it : items_) out.push_back(toUiJunk(it));
  }
  deletePayloads(gone);
  return out;
}

// The result may already be past; junkSweepLoop then doesn't wait and sweeps again.
std::optional<int64_t> JunkStore::nextExpiry() const {
  std::lock_guard lock(mu_);
  std::optional<int64_t> next;
  for (const auto& it : items_) {
    const int64_t at = junkExpires(it);
    if (at != 0 && (!next || at < *next)) next = at;
  }
  return next;
}

bool JunkStore::sweep() {
  std::vector<std::string> gone;
  size_t before = 0, after = 0;
  {
    std::lock_guard lock(mu_);
    before = items_.size();
    gone = pruneLocked();
    after = items_.size();
  }
  deletePayloads(gone);
  // Counts are compared because an expired text has no path and so leaves nothing in gone.
  if (before == after) return false;
  changed();
  return true;
}

void JunkStore::markXfer(bool outgoing, const std::string& state) {
  std::string id;
  {
    std::lock_guard lock(mu_);
    junkItem* best = nullptr;
    for (auto& it : items_) {
      const bool local = it.Origin == kLocalOrigin;
      const bool candidate =
          outgoing ? local && (it.Kind == "files" || it.Kind == "image") : !local;
      // Newest first: among equal times the one nearest the front wins.
      if (candidate && (best == nullptr || it.When > best->When)) best = &it;
    }
    if (best == nullptr) return;
    best->Xfer = state;
    // Copied because best points into items_, which may change once the lock is released.
    id = best->ID;
  }
  changed();
  if (state == "sending") return;
  std::lock_guard lock(lingerer_->mu);
  // Once stopping is set no thread may start, or the destructor could miss joining it.
  if (lingerer_->stopping) return;
  lingerer_->due.emplace_back(std::chrono::steady_clock::now() + badgeLinger_, id);
  if (!lingerer_->thread.joinable()) lingerer_->thread = std::thread([this] { lingerLoop(); });
  lingerer_->cv.notify_all();
}

void JunkStore::lingerLoop() {
  std::unique_lock wait(lingerer_->mu);
  for (;;) {
    if (lingerer_->stopping) return;
    if (lingerer_->due.empty()) {
      lingerer_->cv.wait(wait);
      continue;
    }
    // A copy, since the queue can change while the wait releases the mutex. After each wait the
    // loop starts over, which also covers spurious wakeups and a stop.
    const auto [at, id] = lingerer_->due.front();
    if (std::chrono::steady_clock::now() < at) {
      lingerer_->cv.wait_until(wait, at);
      continue;
    }
    lingerer_->due.pop_front();
    // Released first because the callback may call markXfer, which takes this mutex.
    wait.unlock();
    bool cleared = false;
    {
      std::lock_guard lock(mu_);
      auto it =
          std::find_if(items_.begin(), items_.end(), [&](const auto& e) { return e.ID == id; });
      // The entry may be gone by now, or a new transfer may have begun, whose "sending" badge must
      // stay.
      if (it != items_.end() && it->Xfer != "sending") {
        it->Xfer.clear();
        cleared = true;
      }
    }
    if (cleared) changed();
    wait.lock();
  }
}

}  // namespace app
