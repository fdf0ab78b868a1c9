// XML for WebDAV bodies: escaping for the documents we write, and a strict, namespace-aware
// reader (libxml2) for the documents clients send.
//
// Thread-safety: free functions; documents are owned by one thread at a time.
#pragma once

#include <libxml/tree.h>

#include <memory>
#include <string>
#include <string_view>

#include "p2p/base/error.hpp"

namespace core::webdav {

inline constexpr const char* kDavNs = "DAV:";

// Escapes text for element content and attribute values: & < > " ' and tab, newline and
// carriage return as character references. Bytes XML cannot carry (other control
// characters, anything that is not well-formed UTF-8) become U+FFFD, one per byte.
std::string xmlEscape(std::string_view text);
void appendXmlEscaped(std::string& out, std::string_view text);

// A parsed document. Bodies with a DTD, with any well-formedness or namespace error (an
// undeclared prefix, or a prefix bound to the empty name as in xmlns:a="") are refused with
// kInvalidArgument, and no entity or network resource is ever loaded.
class XmlDocument {
 public:
  static p2p::Result<XmlDocument> parse(std::string_view text);

  xmlNode* root() const { return xmlDocGetRootElement(doc_.get()); }

 private:
  struct Free {
    void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
  };
  std::unique_ptr<xmlDoc, Free> doc_;
};

// True for an element node in namespace `ns` ("" for none) with local name `local`.
bool isElement(const xmlNode* node, std::string_view ns, std::string_view local);
// The element's namespace name, "" when it has none.
std::string_view nsOf(const xmlNode* node);
std::string_view localName(const xmlNode* node);
// The concatenated text below the node.
std::string textOf(const xmlNode* node);
// The first child element, and the element after `node` among its siblings.
xmlNode* firstElement(const xmlNode* parent);
xmlNode* nextElement(const xmlNode* node);

// The element with everything below it as a self-contained XML fragment: every namespace
// it uses is declared on the fragment's outer element, so it can be placed in any document
// whose default namespace is unset. Comments and processing instructions are dropped.
std::string serializeElement(const xmlNode* node);

}  // namespace core::webdav
