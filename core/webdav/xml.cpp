#include "core/webdav/xml.hpp"

#include <libxml/parser.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

namespace core::webdav {

namespace {

constexpr std::string_view kXmlNs = "http://www.w3.org/XML/1998/namespace";

std::string_view view(const xmlChar* s) {
  return s == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(s));
}

// Prefixes for the namespaces used inside one serialized fragment.
class NsPrefixes {
 public:
  // "" for no namespace, "xml" for the XML namespace, "D" for DAV: (the prefix the rest of
  // our documents use), else a generated prefix.
  std::string_view prefixFor(std::string_view uri) {
    if (uri.empty()) return {};
    if (uri == kXmlNs) return "xml";
    for (const auto& [u, p] : map_) {
      if (u == uri) return p;
    }
    map_.emplace_back(std::string(uri), uri == "DAV:" ? "D" : "ns" + std::to_string(generated_++));
    return map_.back().second;
  }
  const std::deque<std::pair<std::string, std::string>>& all() const { return map_; }

 private:
  // A deque, so prefixes handed out as views stay valid while more are added.
  std::deque<std::pair<std::string, std::string>> map_;
  int generated_ = 0;
};

void appendName(std::string& out, std::string_view prefix, std::string_view local) {
  if (!prefix.empty()) {
    out += prefix;
    out += ':';
  }
  out += local;
}

void collectPrefixes(const xmlNode* node, NsPrefixes& ns) {
  if (node->type != XML_ELEMENT_NODE) return;
  ns.prefixFor(nsOf(node));
  for (const xmlAttr* a = node->properties; a != nullptr; a = a->next) {
    if (a->ns != nullptr) ns.prefixFor(view(a->ns->href));
  }
  for (const xmlNode* c = node->children; c != nullptr; c = c->next) collectPrefixes(c, ns);
}

void writeNode(const xmlNode* node, NsPrefixes& ns, std::string& out, bool outer) {
  switch (node->type) {
    case XML_TEXT_NODE:
    case XML_CDATA_SECTION_NODE:
      out += xmlEscape(view(node->content));
      return;
    case XML_ELEMENT_NODE:
      break;
    default:
      return;
  }
  out += '<';
  appendName(out, ns.prefixFor(nsOf(node)), localName(node));
  if (outer) {
    for (const auto& [uri, prefix] : ns.all()) {
      if (prefix == "xml") continue;
      out += " xmlns:";
      out += prefix;
      out += "=\"";
      out += xmlEscape(uri);
      out += '"';
    }
  }
  for (const xmlAttr* a = node->properties; a != nullptr; a = a->next) {
    out += ' ';
    appendName(out, a->ns != nullptr ? ns.prefixFor(view(a->ns->href)) : std::string_view(),
               view(a->name));
    out += "=\"";
    xmlChar* v = xmlNodeListGetString(node->doc, a->children, 1);
    out += xmlEscape(view(v));
    xmlFree(v);
    out += '"';
  }
  if (node->children == nullptr) {
    out += "/>";
    return;
  }
  out += '>';
  for (const xmlNode* c = node->children; c != nullptr; c = c->next) writeNode(c, ns, out, false);
  out += "</";
  appendName(out, ns.prefixFor(nsOf(node)), localName(node));
  out += '>';
}

// The length of the UTF-8 sequence at the start of `s` when it encodes a character XML 1.0
// allows, else 0. File names on Linux are arbitrary bytes; a control character or a name
// in another encoding must not make a whole response unreadable.
size_t xmlCharLength(std::string_view s) {
  const auto lead = static_cast<unsigned char>(s[0]);
  if (lead < 0x80) return lead >= 0x20 || lead == '\t' || lead == '\n' || lead == '\r' ? 1 : 0;
  size_t n = 4;
  uint32_t min = 0x10000;  // the smallest code point of that length: no overlong forms
  if ((lead & 0xe0) == 0xc0) {
    n = 2;
    min = 0x80;
  } else if ((lead & 0xf0) == 0xe0) {
    n = 3;
    min = 0x800;
  } else if ((lead & 0xf8) != 0xf0) {
    return 0;
  }
  if (s.size() < n) return 0;
  uint32_t cp = lead & (0x7fu >> n);
  for (size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3f);
  }
  const bool allowed = cp >= min && cp <= 0x10ffff && (cp < 0xd800 || cp > 0xdfff) &&
                       cp != 0xfffe && cp != 0xffff;
  return allowed ? n : 0;
}

}  // namespace

std::string xmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  appendXmlEscaped(out, text);
  return out;
}

void appendXmlEscaped(std::string& out, std::string_view text) {
  size_t plain = 0;  // start of the run of characters copied as they are, not yet copied
  auto put = [&](size_t i, std::string_view replacement) {  // in place of the byte at i
    out.append(text.substr(plain, i - plain));
    out.append(replacement);
    plain = i + 1;
  };
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x80 && c != '&' && c != '<' && c != '>' && c != '"' && c != '\'') {
      ++i;
      continue;
    }
    switch (c) {
      case '&': put(i, "&amp;"); break;
      case '<': put(i, "&lt;"); break;
      case '>': put(i, "&gt;"); break;
      case '"': put(i, "&#34;"); break;
      case '\'': put(i, "&#39;"); break;
      case '\t': put(i, "&#x9;"); break;
      case '\n': put(i, "&#xA;"); break;
      case '\r': put(i, "&#xD;"); break;
      default: {
        const size_t n = xmlCharLength(text.substr(i));
        if (n == 0) {
          put(i, "\xef\xbf\xbd");  // U+FFFD REPLACEMENT CHARACTER
          ++i;
        } else {
          i += n;
        }
        continue;
      }
    }
    ++i;
  }
  out.append(text.substr(plain));
}

p2p::Result<XmlDocument> XmlDocument::parse(std::string_view text) {
  static std::once_flag init;
  std::call_once(init, [] { xmlInitParser(); });
  if (text.size() > static_cast<size_t>(INT_MAX)) {
    return p2p::fail(p2p::ErrorKind::kInvalidArgument, "XML body too large");
  }
  xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
  if (ctxt == nullptr) return p2p::fail(p2p::ErrorKind::kInternal, "XML parser unavailable");
  xmlDoc* doc = xmlCtxtReadMemory(ctxt, text.data(), static_cast<int>(text.size()), nullptr,
                                  nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  const bool wellFormed = doc != nullptr && ctxt->wellFormed != 0 && ctxt->nsWellFormed != 0;
  xmlFreeParserCtxt(ctxt);
  XmlDocument out;
  out.doc_.reset(doc);
  if (!wellFormed || doc->intSubset != nullptr || out.root() == nullptr) {
    return p2p::fail(p2p::ErrorKind::kInvalidArgument, "malformed XML body");
  }
  return out;
}

bool isElement(const xmlNode* node, std::string_view ns, std::string_view local) {
  return node != nullptr && node->type == XML_ELEMENT_NODE && nsOf(node) == ns &&
         localName(node) == local;
}

std::string_view nsOf(const xmlNode* node) {
  return node->ns == nullptr ? std::string_view() : view(node->ns->href);
}

std::string_view localName(const xmlNode* node) { return view(node->name); }

std::string textOf(const xmlNode* node) {
  xmlChar* s = xmlNodeGetContent(node);
  std::string out(view(s));
  xmlFree(s);
  return out;
}

xmlNode* firstElement(const xmlNode* parent) {
  for (xmlNode* c = parent->children; c != nullptr; c = c->next) {
    if (c->type == XML_ELEMENT_NODE) return c;
  }
  return nullptr;
}

xmlNode* nextElement(const xmlNode* node) {
  for (xmlNode* c = node->next; c != nullptr; c = c->next) {
    if (c->type == XML_ELEMENT_NODE) return c;
  }
  return nullptr;
}

std::string serializeElement(const xmlNode* node) {
  NsPrefixes ns;
  collectPrefixes(node, ns);
  std::string out;
  writeNode(node, ns, out, true);
  return out;
}

}  // namespace core::webdav
