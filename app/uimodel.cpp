/*
 * Builds the JSON the page receives from plain records, and reads stored events and samples back.
 * The uiState overload of toJson puts the whole page together from the overloads for its parts,
 * with array() doing the lists, while the livePayload one carries just the activity, device rates
 * and heartbeat text. The objects are ordered, so the order of the assignments is the order of the
 * keys in the text dumpCompact makes of them. Nothing is kept between calls.
 */
#include "app/uimodel.hpp"

#include "app/json_take.hpp"

namespace app {

namespace {

using json = nlohmann::json;

ojson toJson(const uiFolder& f) {
  return ojson{{"id", f.id}, {"name", f.name}, {"path", f.path}, {"rw", f.rw}};
}

ojson toJson(const uiDevice& d) {
  ojson j;
  j["id"] = d.id;
  j["name"] = d.name;
  j["connected"] = d.connected;
  j["overLAN"] = d.overLAN;
  j["relayed"] = d.relayed;
  j["ip"] = d.ip;
  j["transport"] = d.transport;
  j["confirm"] = d.confirm;
  j["clipShare"] = d.clipShare;
  j["paused"] = d.paused;
  j["version"] = d.version;
  j["lastBeat"] = d.lastBeat;
  j["rateIn"] = d.rateIn;
  j["rateOut"] = d.rateOut;
  j["totalIn"] = d.totalIn;
  j["totalOut"] = d.totalOut;
  return j;
}

ojson toJson(const uiActivity& a) {
  return ojson{{"totalIn", a.totalIn},
               {"totalOut", a.totalOut},
               {"rateIn", a.rateIn},
               {"rateOut", a.rateOut}};
}

ojson toJson(const uiJunk& k) {
  ojson j{{"id", k.id}, {"kind", k.kind}, {"origin", k.origin}, {"preview", k.preview}};
  // Added before "expires" because insertion order is output order; moving it to the end with
  // "xfer" would change the key order.
  if (!k.thumb.empty()) j["thumb"] = k.thumb;
  j["expires"] = k.expires;
  if (!k.xfer.empty()) j["xfer"] = k.xfer;
  return j;
}

ojson toJson(const uiStatus& s) {
  return ojson{{"connected", s.connected}, {"pairingOpen", s.pairingOpen},
               {"paused", s.paused},       {"tone", s.tone},
               {"word", s.word},           {"line", s.line},
               {"summary", s.summary}};
}

ojson toJson(const uiUpdate& u) {
  ojson j{{"available", u.available}};
  if (!u.latest.empty()) j["latest"] = u.latest;
  if (!u.notes.empty()) j["notes"] = u.notes;
  if (!u.url.empty()) j["url"] = u.url;
  if (!u.source.empty()) j["source"] = u.source;
  return j;
}

ojson toJson(const uiPending& p) {
  ojson j{{"id", p.id}, {"name", p.name}, {"confirm", p.confirm}};
  if (!p.version.empty()) j["version"] = p.version;
  return j;
}

template <class T>
ojson array(const std::vector<T>& items) {
  // A default ojson is null, so an empty list would reach the page as null instead of [].
  ojson a = ojson::array();
  for (const auto& it : items) a.push_back(toJson(it));
  return a;
}

}  // namespace

ojson toJson(const uiEvent& e) {
  ojson j{{"time", e.time}, {"kind", e.kind}, {"peer", e.peer}, {"name", e.name}, {"text", e.text}};
  // eventFromJson gives a missing category or count its empty or zero default, so an event without
  // them reads back the same.
  if (!e.category.empty()) j["category"] = e.category;
  if (e.fileCount != 0) j["fileCount"] = e.fileCount;
  return j;
}

ojson toJson(const histSample& s) { return ojson{{"t", s.t}, {"i", s.i}, {"o", s.o}}; }

uiEvent eventFromJson(const json& j) {
  uiEvent e;
  // A value that is not an object gives an empty event, not an error; a caller that must tell the
  // two apart has to check first.
  if (!j.is_object()) return e;
  take(j, "time", e.time);
  take(j, "kind", e.kind);
  take(j, "peer", e.peer);
  take(j, "name", e.name);
  take(j, "text", e.text);
  take(j, "category", e.category);
  take(j, "fileCount", e.fileCount);
  return e;
}

histSample sampleFromJson(const json& j) {
  histSample s;
  if (!j.is_object()) return s;
  take(j, "t", s.t);
  take(j, "i", s.i);
  take(j, "o", s.o);
  return s;
}

ojson toJson(const uiState& s) {
  ojson j;
  // "busy" is there in each snapshot, while "error" appears only when there is a text to show.
  ojson connect{{"busy", s.connect.busy}};
  if (!s.connect.error.empty()) connect["error"] = s.connect.error;
  j["connect"] = std::move(connect);
  j["code"] = s.code;
  j["version"] = s.version;
  j["status"] = toJson(s.status);
  j["folders"] = array(s.folders);
  j["devices"] = array(s.devices);
  j["activity"] = toJson(s.activity);
  j["junk"] = array(s.junk);
  j["startup"] = s.startup;
  j["settings"] = settingsToJson(s.settings);
  j["autoDisconnect"] = s.autoDisconnect;
  if (!s.beat.empty()) j["beat"] = s.beat;
  j["update"] = toJson(s.update);
  j["events"] = array(s.events);
  j["historyStart"] = s.historyStart;
  // "pending" and "demo" are left out when empty or false, but "clipPaused" below is written
  // either way, unlike in the state file.
  if (!s.pending.empty()) j["pending"] = array(s.pending);
  if (s.demo) j["demo"] = true;
  j["clipPaused"] = s.clipPaused;
  j["clipState"] = s.clipState;
  return j;
}

ojson toJson(const livePayload& p) {
  ojson j;
  j["activity"] = toJson(p.activity);
  // No value and an empty list stay distinct: the first becomes null, the second [].
  if (p.devRates) {
    ojson a = ojson::array();
    for (const auto& d : *p.devRates) {
      a.push_back(ojson{{"id", d.id},
                        {"rateIn", d.rateIn},
                        {"rateOut", d.rateOut},
                        {"totalIn", d.totalIn},
                        {"totalOut", d.totalOut}});
    }
    j["devRates"] = std::move(a);
  } else {
    j["devRates"] = nullptr;
  }
  j["beat"] = p.beat;
  return j;
}

ojson toJson(const uiDirect& d) { return ojson{{"link", d.link}, {"reachable", d.reachable}}; }

std::string beatText(int64_t lastBeatUnix, int64_t nowUnix) {
  // Zero is the field's default and means no heartbeat has been seen, so it must not be turned
  // into an age.
  if (lastBeatUnix <= 0) return {};
  const int64_t age = nowUnix - lastBeatUnix;
  // Division rounds down and the limits belong to the larger unit: an age of 59 gives "59s", 60
  // gives "1m", 3599 gives "59m" and 7199 gives "1h".
  if (age < 60) return "last handshake " + std::to_string(age) + "s ago";
  if (age < 3600) return "last handshake " + std::to_string(age / 60) + "m ago";
  return "last handshake " + std::to_string(age / 3600) + "h ago";
}

std::string dumpCompact(const ojson& j) {
  // Indent -1 puts everything on one line. The replace handler matters because the default one
  // throws on invalid UTF-8, which a file or device name may hold.
  return j.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

}  // namespace app
