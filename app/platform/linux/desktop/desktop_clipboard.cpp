/*
 * Brings every clipboard request to the GTK main thread through the queue. Reads go through call()
 * and wait for their result, while writes go through post() and may return before the clipboard
 * has changed. Files and images are not handed over at once: GTK keeps an Offer and asks
 * offerData() for the bytes when a program wants them. Once GTK has accepted an Offer it belongs
 * to GTK, which frees it through dropOffer().
 */
#include "app/platform/linux/desktop/desktop_clipboard.hpp"

#include <memory>

#include "core/base/text.hpp"
#include "core/log/filelog.hpp"

namespace app::desktop {

namespace {

constexpr const char* kSecretHint = "x-kde-passwordManagerHint";

// What we put on the clipboard, kept until another owner takes over.
struct Offer {
  // An offer fills one of these two; the targets registered with it decide which one is read.
  std::vector<std::string> paths;  // files
  std::string png;                 // an image
};

// GTK calls this each time a program requests the contents. `info` is the last number of the
// matching entry in the target tables of writeFiles() and writeImagePNG(), so those numbers and
// the cases here must change together.
void offerData(GtkClipboard*, GtkSelectionData* sel, guint info, gpointer data) {
  const auto* offer = static_cast<const Offer*>(data);
  const GdkAtom target = gtk_selection_data_get_target(sel);
  auto put = [&](const std::string& bytes) {
    // The 8 is the unit size in bits. GTK copies the bytes, so a temporary string will do.
    gtk_selection_data_set(sel, target, 8, reinterpret_cast<const guchar*>(bytes.data()),
                           static_cast<gint>(bytes.size()));
  };
  switch (info) {
    case 0:  // text/uri-list
      put(uriList(offer->paths));
      break;
    case 1: {  // x-special/gnome-copied-files: the file managers' form of the same list
      std::string s = "copy";
      for (const auto& uri : fileURIs(offer->paths)) s.append("\n").append(uri);
      put(s);
      break;
    }
    case 2:  // image/png
      put(offer->png);
      break;
    default:
      break;
  }
}

void dropOffer(GtkClipboard*, gpointer data) { delete static_cast<Offer*>(data); }

}  // namespace

std::vector<std::string> fileURIs(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) {
    gchar* uri = g_filename_to_uri(p.c_str(), nullptr, nullptr);
    // A path that cannot be converted is left out, so the result can be shorter than the input and
    // positions need not match.
    if (uri == nullptr) continue;
    out.emplace_back(uri);
    g_free(uri);
  }
  return out;
}

std::string uriList(const std::vector<std::string>& paths) {
  std::string out;
  for (const auto& uri : fileURIs(paths)) out.append(uri).append("\r\n");
  return out;
}

DesktopClipboard::DesktopClipboard(MainQueue& queue) : queue_(queue) {
  // The clipboard object belongs to GTK, so it is never released here.
  board_ = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  g_signal_connect(board_, "owner-change", G_CALLBACK(&DesktopClipboard::onOwnerChange), this);
}

// The clipboard object outlives this one; a handler left connected would be called with a dangling
// pointer.
DesktopClipboard::~DesktopClipboard() { g_signal_handlers_disconnect_by_data(board_, this); }

void DesktopClipboard::onOwnerChange(GtkClipboard*, GdkEvent*, gpointer p) {
  auto* self = static_cast<DesktopClipboard*>(p);
  const int64_t n = ++self->changes_;
  core::dlog("clip: the clipboard changed (change %d)", n);
}

std::optional<std::string> DesktopClipboard::text() {
  return queue_.call([this]() -> std::optional<std::string> {
    // The gtk_clipboard_wait_* calls run the main loop until the owner answers, so other events
    // can be handled in the meantime.
    gchar* t = gtk_clipboard_wait_for_text(board_);
    if (t == nullptr) return std::nullopt;
    std::string s(t);
    g_free(t);
    // Blank text counts as no text, but other text is returned untrimmed: " a " keeps its spaces.
    if (core::trimSpace(s).empty()) return std::nullopt;
    return s;
  });
}

void DesktopClipboard::setText(const std::string& text) {
  queue_.post([this, text] {
    gtk_clipboard_set_text(board_, text.data(), static_cast<gint>(text.size()));
    // A null list stands for all formats: a clipboard manager may keep the contents after the app
    // exits.
    gtk_clipboard_set_can_store(board_, nullptr, 0);
  });
}

bool DesktopClipboard::concealed() {
  return queue_.call([this] {
    GtkSelectionData* sel =
        gtk_clipboard_wait_for_contents(board_, gdk_atom_intern_static_string(kSecretHint));
    if (sel == nullptr) return false;
    gint len = 0;
    const guchar* data = gtk_selection_data_get_data_with_length(sel, &len);
    // The hint alone is not enough. Its value must be "secret" once trimmed; an empty or different
    // value means not concealed.
    const bool secret = data != nullptr && len > 0 &&
                        core::trimSpace(std::string_view(reinterpret_cast<const char*>(data),
                                                         static_cast<size_t>(len))) == "secret";
    gtk_selection_data_free(sel);
    return secret;
  });
}

std::vector<std::string> DesktopClipboard::filePaths() {
  return queue_.call([this] {
    std::vector<std::string> out;
    gchar** uris = gtk_clipboard_wait_for_uris(board_);
    if (uris == nullptr) return out;
    for (gchar** u = uris; *u != nullptr; ++u) {
      // Null for a URI that names no local file, such as an http one; that entry is skipped, and
      // g_free() accepts null.
      gchar* path = g_filename_from_uri(*u, nullptr, nullptr);
      if (path != nullptr) out.emplace_back(path);
      g_free(path);
    }
    g_strfreev(uris);
    return out;
  });
}

std::optional<std::string> DesktopClipboard::imagePNG() {
  return queue_.call([this]() -> std::optional<std::string> {
    // Only an owner that lists an image type has one: some answer every request with their
    // text.
    const GdkAtom png = gdk_atom_intern_static_string("image/png");
    if (gtk_clipboard_wait_is_target_available(board_, png)) {
      // The PNG as offered, byte for byte, when it is one.
      if (GtkSelectionData* sel = gtk_clipboard_wait_for_contents(board_, png)) {
        // The signature that starts a PNG. Data without it is not returned as it is, and the
        // conversion below gets its turn.
        static constexpr std::string_view kMagic = "\x89PNG\r\n\x1a\n";
        gint len = 0;
        const guchar* data = gtk_selection_data_get_data_with_length(sel, &len);
        std::optional<std::string> out;
        if (data != nullptr && len > 0) out.emplace(reinterpret_cast<const char*>(data), len);
        gtk_selection_data_free(sel);
        if (out && out->starts_with(kMagic)) return out;
      }
    }
    if (!gtk_clipboard_wait_is_image_available(board_)) return std::nullopt;
    // Any other image type GTK can decode, converted.
    GdkPixbuf* pix = gtk_clipboard_wait_for_image(board_);
    if (pix == nullptr) return std::nullopt;
    gchar* buf = nullptr;
    gsize size = 0;
    std::optional<std::string> out;
    // If encoding fails, `out` stays empty and the caller sees no image.
    if (gdk_pixbuf_save_to_buffer(pix, &buf, &size, "png", nullptr, nullptr)) {
      out.emplace(buf, size);
    }
    g_free(buf);
    g_object_unref(pix);
    return out;
  });
}

void DesktopClipboard::writeFiles(const std::vector<std::string>& paths) {
  auto offer = std::make_unique<Offer>();
  offer->paths = paths;
  // From here the raw pointer owns the offer: the posted work either hands it to GTK or deletes
  // it.
  queue_.post([this, offer = offer.release()] {
    static const GtkTargetEntry targets[] = {
        {const_cast<gchar*>("text/uri-list"), 0, 0},
        {const_cast<gchar*>("x-special/gnome-copied-files"), 0, 1},
    };
    if (!gtk_clipboard_set_with_data(board_, targets, G_N_ELEMENTS(targets), offerData, dropOffer,
                                     offer)) {
      // When the call fails GTK ignores both callbacks, so dropOffer() will not run and the offer
      // must be freed here.
      delete offer;
      return;
    }
    gtk_clipboard_set_can_store(board_, nullptr, 0);
  });
}

void DesktopClipboard::writeImagePNG(const std::string& png) {
  auto offer = std::make_unique<Offer>();
  offer->png = png;
  queue_.post([this, offer = offer.release()] {
    // The 2 selects the image case in offerData().
    static const GtkTargetEntry targets[] = {{const_cast<gchar*>("image/png"), 0, 2}};
    if (!gtk_clipboard_set_with_data(board_, targets, G_N_ELEMENTS(targets), offerData, dropOffer,
                                     offer)) {
      delete offer;
      return;
    }
    gtk_clipboard_set_can_store(board_, nullptr, 0);
  });
}

}  // namespace app::desktop
