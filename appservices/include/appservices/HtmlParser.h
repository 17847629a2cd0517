// Small forgiving HTML reader: turns a server's error page into a tree of
// elements so that the texts of a known element can be shown to the user.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

class HtmlElement;
typedef std::shared_ptr<HtmlElement> HtmlElementPtr;

// One node of the tree. Text between tags is kept in child nodes named
// "plain"; the root of a document has no name and no parent.
class HtmlElement : public std::enable_shared_from_this<HtmlElement> {
 public:
  HtmlElement() = default;
  HtmlElement(const std::string& name, const HtmlElementPtr& parent);
  ~HtmlElement();

  // Value of the attribute, "" when absent.
  std::string GetAttribute(const std::string& name) const;
  // First element below this one (depth-first, pre-order) whose "id" equals id.
  HtmlElementPtr GetElementById(const std::string& id) const;
  // Own text; an element without own text whose only child is a "plain"
  // node gives that node's text.
  std::string GetValue() const;
  HtmlElementPtr GetParent() const { return m_wpParent.lock(); }
  const std::string& GetName() const { return m_strName; }
  const std::map<std::string, std::string>& GetAttributes() const { return m_mapAttributes; }
  const std::vector<HtmlElementPtr>& GetChildren() const { return m_vecChildren; }
  std::vector<HtmlElementPtr>::const_iterator begin() const { return m_vecChildren.begin(); }
  std::vector<HtmlElementPtr>::const_iterator end() const { return m_vecChildren.end(); }

  // Splits the raw attribute text of a start tag into name/value pairs.
  void ParseAttributes(const std::string& attributes);

 private:
  friend class HtmlParser;

  std::string m_strName;
  std::string m_strValue;
  std::map<std::string, std::string> m_mapAttributes;
  std::weak_ptr<HtmlElement> m_wpParent;
  std::vector<HtmlElementPtr> m_vecChildren;
};

class HtmlDocument {
 public:
  explicit HtmlDocument(const HtmlElementPtr& root) : m_pRoot(root) {}
  HtmlElementPtr GetElementById(const std::string& id) const;
  HtmlElementPtr GetRoot() const { return m_pRoot; }

 private:
  HtmlElementPtr m_pRoot;
};
typedef std::shared_ptr<HtmlDocument> HtmlDocumentPtr;

class HtmlParser {
 public:
  // Elements nested deeper than this end the parse as if the input ended
  // there, so hostile input cannot exhaust the stack.
  static constexpr int kMaxDepth = 256;

  HtmlParser();
  HtmlDocumentPtr Parse(const char* data, size_t length);

 private:
  size_t ParseElement(size_t pos, const HtmlElementPtr& parent, int depth);
  size_t FindText(size_t from, const char* what, size_t whatLen) const;
  void FinishElement(const HtmlElementPtr& element, const std::string& attributes);
  bool IsVoid(const std::string& name) const { return m_setVoid.count(name) != 0; }

  const char* m_pData = nullptr;
  size_t m_nLength = 0;
  HtmlElementPtr m_pRoot;
  std::unordered_set<std::string> m_setVoid;
  bool m_bTooDeep = false;
};
