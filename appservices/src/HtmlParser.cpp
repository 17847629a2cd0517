/*
 * Builds a tree of HtmlElement nodes from HTML text. HtmlParser::Parse scans the top level and
 * hands each tag to ParseElement, which reads one element with a small state machine and recurses
 * for nested tags up to kMaxDepth. An element is attached to its parent only by FinishElement,
 * which reaches the parent through the element's weak parent pointer after parsing its attributes
 * and trimming its text. Text that comes before a child tag is moved into a child named "plain",
 * and GetValue looks through a lone such child. m_pData and m_nLength hold the input only while
 * Parse runs.
 */
#include "appservices/HtmlParser.h"

#include <cstring>
#include <iostream>

namespace {

// Elements that never have content or a closing tag.
const std::unordered_set<std::string>& VoidElements() {
  static const std::unordered_set<std::string> names = {
      "br",      "hr",    "img",    "input", "link",  "meta",   "area",  "base",
      "col",     "command", "embed", "keygen", "param", "source", "track", "wbr"};
  return names;
}

// These elements' content is taken verbatim up to their literal closing tag.
bool IsRawText(const std::string& name) {
  return name == "script" || name == "noscript" || name == "style";
}

bool IsLineSpace(char c) { return c == '\t' || c == '\n' || c == '\r'; }
bool IsSpace(char c) { return IsLineSpace(c) || c == ' '; }

// Strips only spaces; tabs and line breaks have already been dropped from content.
void TrimBlanks(std::string& text) {
  size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) {
    text.clear();
    return;
  }
  size_t last = text.find_last_not_of(' ');
  text = text.substr(first, last - first + 1);
}

}  // namespace

// ---------------------------------------------------------------- HtmlElement

HtmlElement::HtmlElement(const std::string& name, const HtmlElementPtr& parent)
    : m_strName(name), m_wpParent(parent) {}

HtmlElement::~HtmlElement() = default;

std::string HtmlElement::GetAttribute(const std::string& name) const {
  auto it = m_mapAttributes.find(name);
  return it == m_mapAttributes.end() ? std::string() : it->second;
}

// Searches only the descendants, not this element, and returns an empty pointer when no id
// matches.
HtmlElementPtr HtmlElement::GetElementById(const std::string& id) const {
  // Depth-first pre-order without recursion: children are pushed in reverse.
  std::vector<HtmlElementPtr> stack(m_vecChildren.rbegin(), m_vecChildren.rend());
  while (!stack.empty()) {
    HtmlElementPtr node = stack.back();
    stack.pop_back();
    auto it = node->m_mapAttributes.find("id");
    if (it != node->m_mapAttributes.end() && it->second == id) return node;
    stack.insert(stack.end(), node->m_vecChildren.rbegin(), node->m_vecChildren.rend());
  }
  return HtmlElementPtr();
}

// Follows a chain of lone "plain" children while this element's own text is empty, so
// <p><b>x</b></p> style wrappers are not skipped, but <p>x</p> split around a later tag is.
std::string HtmlElement::GetValue() const {
  const HtmlElement* node = this;
  while (node->m_strValue.empty() && node->m_vecChildren.size() == 1 &&
         node->m_vecChildren.front()->m_strName == "plain") {
    node = node->m_vecChildren.front().get();
  }
  return node->m_strValue;
}

// Example: `id="a" hidden x=1` gives id→a, hidden→"" (stored at the space), and x→1 (stored after
// the loop because the text ends inside the unquoted value).
void HtmlElement::ParseAttributes(const std::string& attributes) {
  enum { KEY, VALUE_START, VALUE } state = KEY;
  std::string key, value;
  char quote = 0;
  for (char c : attributes) {
    switch (state) {
      case KEY:
        // Line breaks and tabs are ignored in keys; only a space ends a bare key.
        if (IsLineSpace(c)) break;
        if (c == '"' || c == '\'') {
          std::cerr << "WARN : attribute unexpected " << c << std::endl;
          break;
        }
        if (c == ' ') {
          if (!key.empty()) m_mapAttributes[key] = std::string();
          key.clear();
        } else if (c == '=') {
          state = VALUE_START;
        } else {
          key += c;
        }
        break;
      case VALUE_START:
        // Whitespace right after '=' ends the attribute with an empty value.
        if (IsSpace(c)) {
          if (!key.empty()) m_mapAttributes[key] = value;
          key.clear();
          value.clear();
          state = KEY;
        } else if (c == '"' || c == '\'') {
          quote = c;
          state = VALUE;
        } else {
          quote = 0;
          value += c;
          state = VALUE;
        }
        break;
      case VALUE:
        // A quoted value ends only at the same quote character, so it may hold spaces and the
        // other quote.
        if ((quote != 0 && c == quote) || (quote == 0 && IsSpace(c))) {
          m_mapAttributes[key] = value;
          key.clear();
          value.clear();
          state = KEY;
        } else {
          value += c;
        }
        break;
    }
  }
  // Stores the last attribute when the text ends before a separator.
  if (!key.empty()) m_mapAttributes[key] = value;
}

// ---------------------------------------------------------------- HtmlDocument

HtmlElementPtr HtmlDocument::GetElementById(const std::string& id) const {
  return m_pRoot ? m_pRoot->GetElementById(id) : HtmlElementPtr();
}

// ---------------------------------------------------------------- HtmlParser

HtmlParser::HtmlParser() : m_setVoid(VoidElements()) {}

// Parsing stops at the first top-level character that is neither whitespace nor '<'. The root has
// an empty name and collects the top-level elements.
HtmlDocumentPtr HtmlParser::Parse(const char* data, size_t length) {
  m_pData = data;
  m_nLength = data ? length : 0;
  m_bTooDeep = false;
  m_pRoot = std::make_shared<HtmlElement>();
  size_t pos = 0;
  while (pos < m_nLength) {
    char c = m_pData[pos];
    if (IsSpace(c)) {
      ++pos;
    } else if (c == '<') {
      pos = ParseElement(pos, m_pRoot, 1);
    } else {
      break;
    }
  }
  HtmlDocumentPtr doc = std::make_shared<HtmlDocument>(m_pRoot);
  // The document keeps the tree; the parser drops its references to the root and the input.
  m_pRoot.reset();
  m_pData = nullptr;
  m_nLength = 0;
  return doc;
}

// Position of the first occurrence of what at or after from; the end of the
// input when there is none.
size_t HtmlParser::FindText(size_t from, const char* what, size_t whatLen) const {
  // The second test also keeps i + whatLen from running past the end.
  if (from >= m_nLength || whatLen > m_nLength - from) return m_nLength;
  for (size_t i = from; i + whatLen <= m_nLength; ++i) {
    if (std::memcmp(m_pData + i, what, whatLen) == 0) return i;
  }
  return m_nLength;
}

// Attributes are parsed only here, so an element that is never finished keeps none, and it never
// appears in its parent.
void HtmlParser::FinishElement(const HtmlElementPtr& element, const std::string& attributes) {
  element->ParseAttributes(attributes);
  TrimBlanks(element->m_strValue);
  HtmlElementPtr parent = element->m_wpParent.lock();
  if (parent) parent->m_vecChildren.push_back(element);
}

size_t HtmlParser::ParseElement(size_t pos, const HtmlElementPtr& parent, int depth) {
  const size_t end = m_nLength;
  // Needs at least one character after '<' to read it.
  if (pos + 1 >= end) return end;  // a lone '<' at the end
  // Past the limit, the rest of the input is skipped and the warning is printed once per Parse.
  if (depth > kMaxDepth) {
    if (!m_bTooDeep) std::cerr << "WARN : elements nested too deep" << std::endl;
    m_bTooDeep = true;
    return end;
  }
  const char next = m_pData[pos + 1];
  if (next == '!') {
    // Comments, declarations, stray closing tags and processing instructions are skipped without
    // creating an element; an unterminated one consumes the rest of the input.
    if (end - pos >= 4 && std::memcmp(m_pData + pos, "<!--", 4) == 0) {
      size_t close = FindText(pos + 4, "-->", 3);
      return close >= end ? end : close + 3;
    }
    size_t close = FindText(pos + 2, ">", 1);
    return close >= end ? end : close + 1;
  }
  if (next == '/') {
    size_t close = FindText(pos + 2, ">", 1);
    return close >= end ? end : close + 1;
  }
  if (next == '?') {
    size_t close = FindText(pos + 2, "?>", 2);
    return close >= end ? end : close + 2;
  }

  HtmlElementPtr element = std::make_shared<HtmlElement>(std::string(), parent);
  std::string attributes;
  enum { NAME, ATTRIBUTES, CONTENT, CLOSING } state = NAME;
  bool raw = false;
  pos += 1;
  while (pos < end) {
    const char c = m_pData[pos];
    switch (state) {
      case NAME:
        if (IsSpace(c)) {
          // Leading spaces before the name are skipped; a space after the name starts the
          // attributes.
          if (!element->m_strName.empty()) state = ATTRIBUTES;
          ++pos;
        } else if (c == '/') {
          FinishElement(element, attributes);
          size_t close = FindText(pos, ">", 1);
          return close >= end ? end : close + 1;
        } else if (c == '>') {
          // A void element without attributes needs no attribute parsing or trimming, so it is
          // attached directly.
          if (IsVoid(element->m_strName)) {
            parent->m_vecChildren.push_back(element);
            return pos + 1;
          }
          raw = IsRawText(element->m_strName);
          state = CONTENT;
          ++pos;
        } else {
          element->m_strName += c;
          ++pos;
        }
        break;

      case ATTRIBUTES:
        if (c == '>') {
          // A trailing '/' marks a self-closing tag such as <a x=1/> and is removed before parsing
          // the attributes.
          if (!attributes.empty() && attributes.back() == '/') {
            attributes.pop_back();
            FinishElement(element, attributes);
            return pos + 1;
          }
          if (IsVoid(element->m_strName)) {
            FinishElement(element, attributes);
            return pos + 1;
          }
          raw = IsRawText(element->m_strName);
          state = CONTENT;
        } else {
          attributes += c;
        }
        ++pos;
        break;

      case CONTENT:
        if (raw) {
          // The match is case-sensitive and allows no spaces, so </SCRIPT> or </script > does not
          // close <script>.
          const std::string closeTag = "</" + element->m_strName + ">";
          size_t close = FindText(pos, closeTag.data(), closeTag.size());
          if (close > pos) element->m_strValue.append(m_pData + pos, close - pos);
          FinishElement(element, attributes);
          return close >= end ? end : close + closeTag.size();
        }
        if (c == '<') {
          // Moves the text gathered so far into a "plain" child, so text and child elements keep
          // their order.
          if (!element->m_strValue.empty()) {
            HtmlElementPtr plain = std::make_shared<HtmlElement>("plain", element);
            plain->m_strValue.swap(element->m_strValue);
            element->m_vecChildren.push_back(plain);
          }
          // pos is left at "</" so that CLOSING reads the tag on the next pass.
          if (pos + 1 < end && m_pData[pos + 1] == '/') {
            state = CLOSING;
          } else {
            pos = ParseElement(pos, element, depth + 1);
          }
        } else {
          // Line breaks and tabs in content are dropped; spaces are kept.
          if (!IsLineSpace(c)) element->m_strValue += c;
          ++pos;
        }
        break;

      case CLOSING: {
        const size_t tagStart = pos;  // at "</"
        pos += 2;
        const std::string& name = element->m_strName;
        // The length test keeps the '>' lookup inside the input; the tag must be exactly </name>.
        if (end - pos > name.size() && m_pData[pos + name.size()] == '>' &&
            name.compare(0, name.size(), m_pData + pos, name.size()) == 0) {
          FinishElement(element, attributes);
          return pos + name.size() + 1;
        }
        size_t close = FindText(pos, ">", 1);
        if (close >= end) return end;
        const std::string closingName(m_pData + pos, close - pos);
        pos = close + 1;
        bool ancestorHasName = false;
        for (HtmlElementPtr up = element->GetParent(); up; up = up->GetParent()) {
          if (up->m_strName == closingName) {
            ancestorHasName = true;
            break;
          }
        }
        // Example: in <a><b>x</a>, </a> closes the ancestor <a>, so <b> is finished as it is and
        // tagStart is returned. The parent then reads the same </a> and closes itself.
        if (ancestorHasName) {
          std::cerr << "WARN : element not closed <" << name << "> " << std::endl;
          FinishElement(element, attributes);
          return tagStart;
        }
        std::cerr << "WARN : unexpected closed element </" << closingName << "> for <" << name
                  << ">" << std::endl;
        // A closing tag that matches no open element is skipped, and content reading goes on.
        state = CONTENT;
        break;
      }
    }
  }
  // The input ended inside this element: it is dropped with everything below.
  return end;
}
