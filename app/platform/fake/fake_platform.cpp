/*
 * Plays the desktop from memory: requests for an action are appended to a log, and questions are
 * answered from stored values. The test's setters change those values without leaving a log entry.
 * One mutex guards the log, the callbacks and the values, and the getters return copies made under
 * it.
 */
#include "app/platform/fake/fake_platform.hpp"

#include <algorithm>

namespace app {

// Takes the lock itself. The mutex is not recursive, so methods that already hold it append to
// calls_ directly.
void FakePlatform::record(std::string call) {
  std::lock_guard lock(mu_);
  calls_.push_back(std::move(call));
}

void FakePlatform::registerCallbacks(PlatformCallbacks cb) {
  std::lock_guard lock(mu_);
  cb_ = std::move(cb);
  calls_.push_back("registerCallbacks");
}

p2p::Status FakePlatform::openURL(const std::string& url) {
  record("openURL:" + url);
  return {};
}

p2p::Status FakePlatform::openPath(const std::string& path) {
  record("openPath:" + path);
  return {};
}

void FakePlatform::notify(const std::string& title, const std::string& text) {
  record("notify:" + title + "|" + text);
}

std::optional<std::string> FakePlatform::clipboardText() {
  std::lock_guard lock(mu_);
  return clip_.text;
}

void FakePlatform::setClipboardText(const std::string& text) {
  std::lock_guard lock(mu_);
  // Replaces the whole clip, so an earlier image, file list or concealed mark disappears with the
  // old text.
  clip_ = Clip{.text = text};
  ++clipCount_;
  calls_.push_back("setClipboardText:" + text);
}

int64_t FakePlatform::clipChangeCount() {
  std::lock_guard lock(mu_);
  return clipCount_;
}

bool FakePlatform::clipConcealed() {
  std::lock_guard lock(mu_);
  return clip_.concealed;
}

std::vector<std::string> FakePlatform::clipFilePaths() {
  std::lock_guard lock(mu_);
  return clip_.files;
}

std::optional<std::string> FakePlatform::clipImagePNG() {
  std::lock_guard lock(mu_);
  return clip_.png;
}

void FakePlatform::clipWriteFiles(const std::vector<std::string>& paths) {
  std::lock_guard lock(mu_);
  clip_ = Clip{.files = paths};
  ++clipCount_;
  // Logs how many paths there were, not which: two paths give "clipWriteFiles:2".
  calls_.push_back("clipWriteFiles:" + std::to_string(paths.size()));
}

void FakePlatform::clipWriteImagePNG(const std::string& png) {
  std::lock_guard lock(mu_);
  clip_ = Clip{.png = png};
  ++clipCount_;
  calls_.push_back("clipWriteImagePNG:" + std::to_string(png.size()));
}

// Raises the change count like a write by the logic, but stays out of the log.
void FakePlatform::setClip(Clip clip) {
  std::lock_guard lock(mu_);
  clip_ = std::move(clip);
  ++clipCount_;
}

std::optional<std::string> FakePlatform::pickFolder() {
  std::lock_guard lock(mu_);
  calls_.push_back("pickFolder");
  // The answer stays set for later calls; until the test sets one it is empty, like a cancelled
  // picker.
  return picked_;
}

std::optional<std::string> FakePlatform::pickFile(const std::string&,
                                                  const std::vector<std::string>& patterns) {
  std::lock_guard lock(mu_);
  // Only the first pattern is logged: {"*.a", "*.b"} gives "pickFile:*.a", and no patterns give
  // "pickFile:".
  calls_.push_back("pickFile:" + (patterns.empty() ? std::string() : patterns.front()));
  return pickedFile_;
}

bool FakePlatform::startupEnabled() {
  std::lock_guard lock(mu_);
  return startup_;
}

p2p::Status FakePlatform::setStartup(bool on) {
  std::lock_guard lock(mu_);
  // Kept so that startupEnabled() reports the last choice.
  startup_ = on;
  calls_.push_back(on ? "setStartup:on" : "setStartup:off");
  return {};
}

void FakePlatform::setPickedFolder(std::optional<std::string> path) {
  std::lock_guard lock(mu_);
  picked_ = std::move(path);
}

void FakePlatform::setPickedFile(std::optional<std::string> path) {
  std::lock_guard lock(mu_);
  pickedFile_ = std::move(path);
}

std::vector<std::string> FakePlatform::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

// Compares whole entries, so "openURL" does not count "openURL:x"; the argument has to be given
// too.
size_t FakePlatform::count(std::string_view call) const {
  std::lock_guard lock(mu_);
  return static_cast<size_t>(std::count(calls_.begin(), calls_.end(), call));
}

// Returning a copy lets the test run a callback without the lock held, so the callback may use
// this platform again.
PlatformCallbacks FakePlatform::callbacks() const {
  std::lock_guard lock(mu_);
  return cb_;
}

}  // namespace app
