// HTML reader and JSON reader.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "appservices/HtmlParser.h"
#include "appservices/json.h"
#include "../support/Timing.h"

namespace {

// Parses through a fresh HtmlParser with pointer and length, so the parser sees exactly
// text.size() bytes and does not depend on a terminating NUL.
HtmlDocumentPtr ParseHtml(const std::string& text) {
  HtmlParser parser;
  return parser.Parse(text.data(), text.size());
}

// Collects the GetName() of each direct child in document order; text runs appear under the name
// "plain", so a whole child sequence can be compared in one assertion.
std::vector<std::string> ChildNames(const HtmlElementPtr& e) {
  std::vector<std::string> names;
  for (const auto& c : *e) names.push_back(c->GetName());
  return names;
}

// ---------------------------------------------------------------- HTML

TEST(HtmlReader, ContainerChildrenAndValues) {
  // The second p is empty: it still counts as a child and its value is an empty string, not a
  // missing element.
  auto doc = ParseHtml("<div id=\"container\"><p>Error one</p><p></p></div>");
  auto container = doc->GetElementById("container");
  ASSERT_TRUE(container);
  ASSERT_EQ(container->GetChildren().size(), 2u);
  EXPECT_EQ(container->GetChildren()[0]->GetValue(), "Error one");
  EXPECT_EQ(container->GetChildren()[1]->GetValue(), "");
  // A child's parent pointer is compared by identity with the element found through the id lookup.
  EXPECT_EQ(container->GetChildren()[0]->GetParent(), container);
  EXPECT_FALSE(doc->GetElementById("Container"));  // case-sensitive
}

TEST(HtmlReader, TextNodesVoidElementsAndBlanks) {
  // The attribute value may be unquoted (id=d). The void br takes no closing tag, so "B" becomes a
  // sibling after br rather than its child.
  auto doc = ParseHtml("<div id=d>A<br>B</div><p id=p> x </p>");
  auto div = doc->GetElementById("d");
  ASSERT_TRUE(div);
  EXPECT_EQ(ChildNames(div), (std::vector<std::string>{"plain", "br", "plain"}));
  EXPECT_EQ(div->GetChildren()[0]->GetValue(), "A");
  EXPECT_EQ(div->GetChildren()[2]->GetValue(), "B");
  // Whitespace at the edges of element text is kept: the value is " x " with both blanks.
  EXPECT_EQ(doc->GetElementById("p")->GetValue(), " x ");
}

TEST(HtmlReader, UnclosedRootDiscardsEverything) {
  // Every inner element is closed, but html never is; the parser then drops html and everything
  // under it, leaving the root childless.
  auto doc = ParseHtml("<html><body><div id=\"container\"><p>x</p></div></body>");
  EXPECT_FALSE(doc->GetElementById("container"));
  EXPECT_TRUE(doc->GetRoot()->GetChildren().empty());
}

TEST(HtmlReader, ElementNotClosedWarnsAndStaysInside) {
  testing::internal::CaptureStderr();
  // p is still open when </div> arrives: a warning names p, p is closed there and stays the div's
  // only child with its text.
  auto doc = ParseHtml("<div id=d><p>text</div>");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("WARN : element not closed <p> "), std::string::npos) << err;
  auto div = doc->GetElementById("d");
  ASSERT_TRUE(div);
  ASSERT_EQ(ChildNames(div), (std::vector<std::string>{"p"}));
  EXPECT_EQ(div->GetChildren()[0]->GetValue(), "text");
}

TEST(HtmlReader, StrayClosingTagWarnsAndSplitsText) {
  testing::internal::CaptureStderr();
  // </span> matches no open element and is reported against the open div, but it still ends the
  // text run, so "one" and "two" become two separate text children.
  auto doc = ParseHtml("<div id=d>one</span>two</div>");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("WARN : unexpected closed element </span> for <div>"), std::string::npos) << err;
  auto div = doc->GetElementById("d");
  ASSERT_TRUE(div);
  ASSERT_EQ(ChildNames(div), (std::vector<std::string>{"plain", "plain"}));
  EXPECT_EQ(div->GetChildren()[0]->GetValue(), "one");
  EXPECT_EQ(div->GetChildren()[1]->GetValue(), "two");
}

TEST(HtmlReader, RawTextCommentsDoctypeAndVoidSlashes) {
  // Doctype, comment and processing instruction add no element; script content is read raw so the
  // "<" in "a < b" starts no tag; "/>" and the bare hr both close void elements.
  auto doc = ParseHtml(
      "<!DOCTYPE html><!-- a <b> comment --><?xml x?>"
      "<div id=d><script>if (a < b) x();</script><br/><img src=a/><hr></div>");
  auto div = doc->GetElementById("d");
  ASSERT_TRUE(div);
  ASSERT_EQ(ChildNames(div), (std::vector<std::string>{"script", "br", "img", "hr"}));
  EXPECT_EQ(div->GetChildren()[0]->GetValue(), "if (a < b) x();");
  // The "/" of "/>" in src=a/> is not taken into the unquoted value.
  EXPECT_EQ(div->GetChildren()[2]->GetAttribute("src"), "a");
}

TEST(HtmlReader, Attributes) {
  testing::internal::CaptureStderr();
  // The repeated data-x keeps the later value 2, checked is present without a value, and the quote
  // inside bad"y is warned about and dropped, giving an attribute bady.
  auto doc = ParseHtml("<p id='q' class=\"a b\" checked data-x=1 data-x=2 bad\"y>t</p>");
  std::string err = testing::internal::GetCapturedStderr();
  auto p = doc->GetElementById("q");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->GetAttribute("class"), "a b");
  EXPECT_EQ(p->GetAttribute("data-x"), "2");
  EXPECT_TRUE(p->GetAttributes().count("checked"));
  EXPECT_EQ(p->GetAttribute("missing"), "");
  EXPECT_NE(err.find("WARN : attribute unexpected \""), std::string::npos) << err;
  // GetAttribute returns "" both for a missing and an empty attribute, so presence has to be
  // tested through GetAttributes().count.
  EXPECT_EQ(p->GetAttribute("bady"), "");
  EXPECT_TRUE(p->GetAttributes().count("bady"));
}

// Cut-off input at every position never reads past the text (ASan watches).
TEST(HtmlReader, TruncatedInputsAreSafe) {
  const std::string page =
      "<!DOCTYPE html><html><head><style>p{}</style></head><body><!-- c -->"
      "<div id=\"container\" a='1' b=2><p>A</p><br/><img src=x/></span><p>B</div></body></html>";
  for (size_t n = 0; n <= page.size(); ++n) {
    // A vector of exactly n bytes leaves nothing readable past its end, so any overread leaves the
    // allocation where AddressSanitizer reports it; a std::string would supply a trailing NUL.
    std::vector<char> exact(page.begin(), page.begin() + long(n));  // exactly n bytes on the heap
    testing::internal::CaptureStderr();
    HtmlParser parser;
    auto doc = parser.Parse(exact.data(), exact.size());
    // Output is captured only to keep the warnings of cut input quiet; its text is not checked.
    testing::internal::GetCapturedStderr();
    // The html element closes only at the very end: any cut discards it with
    // everything inside, the whole page yields the container.
    EXPECT_EQ(bool(doc->GetElementById("container")), n == page.size()) << n;
    // Even n = page.size() - 1, which cuts only the final '>' of </html>, leaves the root with no
    // children.
    EXPECT_EQ(doc->GetRoot()->GetChildren().size(), n == page.size() ? 1u : 0u) << n;
  }
}

TEST(HtmlReader, DeepNestingEndsTheParseWithoutCrashing) {
  // The p is closed before the 100000 unclosed divs begin; once the depth limit ends the parse,
  // the earlier p survives as the root's only child.
  std::string page = "<p id=top>x</p>";
  for (int i = 0; i < 100000; ++i) page += "<div>";
  testing::internal::CaptureStderr();
  auto doc = ParseHtml(page);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(doc->GetElementById("top"));
  EXPECT_EQ(doc->GetRoot()->GetChildren().size(), 1u);
  EXPECT_NE(err.find("nested too deep"), std::string::npos);

  // Nesting within the bound is kept whole.
  std::string ok;
  // 200 levels plus the p stay within the depth limit, so the innermost value is still reachable
  // by id.
  for (int i = 0; i < 200; ++i) ok += "<div>";
  ok += "<p id=deep>y</p>";
  for (int i = 0; i < 200; ++i) ok += "</div>";
  EXPECT_EQ(ParseHtml(ok)->GetElementById("deep")->GetValue(), "y");
}

// ---------------------------------------------------------------- JSON

std::string ParseError(const std::string& text) {
  // Returns the message of a parsing_error from parse, or "(no error)" when parsing succeeds;
  // other exception types are not caught and would fail the calling test.
  try {
    json::jobject::parse(text);
  } catch (const json::parsing_error& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(JsonReader, EntriesAreCompactTexts) {
  // Values are stored as compact text: blanks outside strings are removed and strings keep their
  // quotes, so [ 1 , 2 ] is stored as [1,2].
  json::jobject o = json::jobject::parse("{ \"a\" : [ 1 , 2 ] , \"b\" : \"x y\", \"c\": {\"d\" : null} }");
  ASSERT_EQ(o.size(), 3u);
  EXPECT_EQ(o.entries()[0], (std::pair<std::string, std::string>("a", "[1,2]")));
  EXPECT_EQ(o.get("b"), "\"x y\"");
  EXPECT_EQ(o.get("c"), "{\"d\":null}");
  EXPECT_TRUE(o.has_key("a"));
  EXPECT_FALSE(o.has_key("A"));
  // operator[] on a non-const object converts to std::string; through a const reference it gives
  // an object with as_string(); both return the same stored text.
  EXPECT_EQ(std::string(o["b"]), "\"x y\"");
  const json::jobject& co = o;
  EXPECT_EQ(co["a"].as_string(), "[1,2]");
}

TEST(JsonReader, ArraysAndTrailingCommas) {
  // A top-level array is also a jobject: entries get empty keys, a trailing comma before ] is
  // accepted at this level, and the number keeps its written form with exponent sign.
  json::jobject a = json::jobject::parse("[1, \"two\", true, -0.5e+3,]");
  EXPECT_TRUE(a.is_array());
  ASSERT_EQ(a.size(), 4u);
  EXPECT_EQ(a.entries()[3].second, "-0.5e+3");
  EXPECT_EQ(a.entries()[0].first, "");
  // Array entries have empty keys, yet has_key("") is false, so array positions cannot be found by
  // key.
  EXPECT_FALSE(a.has_key(""));
  EXPECT_EQ(json::jobject::parse("{\"a\":1,}").get("a"), "1");
  // Empty input gives an empty, non-array object, while whitespace-only input is an error (see the
  // cases below).
  EXPECT_EQ(json::jobject::parse("").size(), 0u);
  EXPECT_FALSE(json::jobject::parse("").is_array());
  // Text after the closing brace is never examined.
  EXPECT_EQ(json::jobject::parse("{}  trailing ignored").size(), 0u);
}

// Only "Key conflict", "Missing key" and "Input was only whitespace" differ from the general
// message; a nested trailing comma, a leading zero, an escaped slash in a value and an unknown
// escape in a key are all rejected as invalid objects.
TEST(JsonReader, ErrorMessages) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"   ", "Input is not a valid object"},
      {"x", "Input is not a valid object"},
      {"{", "Input is not a valid object"},
      {"{\"a\":1", "Input is not a valid object"},
      {"{\"a\":1,\"a\":2}", "Key conflict"},
      {"{\"\":1}", "Missing key"},
      {"{\"a\":   ", "Input was only whitespace"},
      {"{\"a\":tru}", "Input is not a valid object"},
      {"{\"a\":012}", "Input is not a valid object"},
      {"{\"a\":\"x\\/y\"}", "Input is not a valid object"},
      {"{1:2}", "Input is not a valid object"},
      {"{\"a\" 1}", "Input is not a valid object"},
      {"[1 2]", "Input is not a valid object"},
      {"{\"a\":[1,]}", "Input is not a valid object"},
      {"{\"a\\q\":1}", "Input is not a valid object"},
  };
  // The case text is streamed on failure so the mismatching entry can be identified.
  for (const auto& c : cases) EXPECT_EQ(ParseError(c.text), c.message) << c.text;
}

TEST(JsonReader, KeyLookupsAndExceptions) {
  json::jobject o = json::jobject::parse("{\"\\u0041b\":1}");
  EXPECT_TRUE(o.has_key("b"));
  try {
    // get on a missing key throws invalid_key whose what() is the key itself.
    o.get("zz");
    FAIL();
  } catch (const json::invalid_key& e) {
    EXPECT_STREQ(e.what(), "zz");
  }
  json::jobject arr = json::jobject::parse("[1]");
  // An array has no keys: get and operator[] throw invalid_key, a const_proxy on it throws
  // logic_error, and add_entry with a key throws parsing_error.
  EXPECT_THROW(arr.get("k"), json::invalid_key);
  try {
    arr["k"];
    FAIL();
  } catch (const json::invalid_key& e) {
    EXPECT_STREQ(e.what(), "k");
  }
  EXPECT_THROW(json::jobject::const_proxy(arr, "k"), std::logic_error);
  EXPECT_THROW(arr.add_entry("k", "1"), json::parsing_error);
}

TEST(JsonReader, ValueReaderAndUnquote) {
  // read_value skips leading blanks, reads one value and points end at the first unread character,
  // so a caller can continue parsing after it.
  json::value_result v = json::read_value("  42, rest");
  EXPECT_EQ(v.type, json::jnumber);
  EXPECT_EQ(v.value, "42");
  EXPECT_STREQ(v.end, ", rest");
  // A leading 0 ends the number at once and "123" is left at end; the rejection of 012 inside an
  // object comes from what follows the value.
  v = json::read_value("0123");
  EXPECT_EQ(v.value, "0");
  EXPECT_STREQ(v.end, "123");
  // The incomplete literal "nul" yields type jinvalid instead of throwing; only all-whitespace
  // input throws.
  EXPECT_EQ(json::read_value("nul").type, json::jinvalid);
  EXPECT_EQ(json::read_value("{\"k\" : [true, false, null]}").value, "{\"k\":[true,false,null]}");
  EXPECT_THROW(json::read_value(" \t\n"), json::parsing_error);

  EXPECT_EQ(json::unquote("\"a\\\"b\\/c\\\\d\\n\\t\""), "a\"b/c\\d\n\t");
  EXPECT_EQ(json::unquote("\"x\\u00e9y\""), "xy");
  EXPECT_EQ(json::unquote("\"cut\\u00"), "cut");
  try {
    json::unquote("abc");
    FAIL();
  } catch (const json::parsing_error& e) {
    EXPECT_STREQ(e.what(), "Expecting opening quote");
  }
  try {
    // An escape letter outside the known set throws with its own message.
    json::unquote("\"\\x\"");
    FAIL();
  } catch (const json::parsing_error& e) {
    EXPECT_STREQ(e.what(), "Expected control character");
  }
}

TEST(JsonReader, PushResults) {
  json::reader r;
  EXPECT_EQ(r.push(' '), json::ACCEPTED);  // leading blank dropped
  EXPECT_EQ(r.push('['), json::ACCEPTED);
  // Inside a value a blank returns WHITESPACE instead of ACCEPTED, so a caller can tell kept
  // characters from skipped ones.
  EXPECT_EQ(r.push(' '), json::WHITESPACE);
  EXPECT_EQ(r.push('1'), json::ACCEPTED);
  // is_valid turns true only once the value is complete, here at the closing bracket.
  EXPECT_FALSE(r.is_valid());
  EXPECT_EQ(r.push(']'), json::ACCEPTED);
  EXPECT_TRUE(r.is_valid());
  // After a complete value any further character is REJECTED and readout still returns just the
  // value.
  EXPECT_EQ(r.push(','), json::REJECTED);
  EXPECT_EQ(r.readout(), "[1]");
  EXPECT_EQ(r.type(), json::jarray);
  // clear resets the type to jinvalid; 'x' is then rejected because no value can start with it.
  r.clear();
  EXPECT_EQ(r.type(), json::jinvalid);
  EXPECT_EQ(r.push('x'), json::REJECTED);
}

TEST(JsonReader, DeepNestingIsAParseErrorNotACrash) {
  // 100000 open arrays pass the nesting limit; the parse fails with the general message instead of
  // exhausting the stack, and nested objects are limited the same way.
  std::string deep = "{\"a\":";
  for (int i = 0; i < 100000; ++i) deep += "[";
  EXPECT_EQ(ParseError(deep), "Input is not a valid object");
  std::string objects = "[";
  for (int i = 0; i < 100000; ++i) objects += "{\"k\":";
  EXPECT_EQ(ParseError(objects), "Input is not a valid object");
  std::string ok = "{\"a\":";
  for (int i = 0; i < 200; ++i) ok += "[";
  for (int i = 0; i < 200; ++i) ok += "]";
  ok += "}";
  // 200 opening and 200 closing brackets give "a" a stored text of 400 characters.
  EXPECT_EQ(json::jobject::parse(ok).get("a").size(), 400u);
}

// Key look-ups do not grow with the number of members: 200,000 members
// parse and are found in well under the time a linear search per member
// would take (about a minute).
TEST(JsonReader, ManyKeysStayFast) {
  // Keys k0 to k199999 each hold their own index; "last" closes the object so no trailing comma
  // remains.
  std::string text = "{";
  const int n = 200000;
  for (int i = 0; i < n; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += "\"last\":true}";
  const auto t0 = std::chrono::steady_clock::now();
  json::jobject o = json::jobject::parse(text);
  ASSERT_EQ(o.size(), size_t(n) + 1);
  // Every 997th key is looked up, about 200 look-ups spread over the whole range.
  for (int i = 0; i < n; i += 997) EXPECT_EQ(o.get("k" + std::to_string(i)), std::to_string(i));
  EXPECT_TRUE(o.has_key("last"));
  EXPECT_FALSE(o.has_key("k200000"));
  EXPECT_EQ(o.entries()[17].first, "k17");  // input order kept
  EXPECT_LT(std::chrono::steady_clock::now() - t0, testsupport::Slack(std::chrono::seconds(10)));  // load-scaled bound
  // A key repeated far apart is still a conflict.
  EXPECT_THROW(json::jobject::parse(text.substr(0, text.size() - 1) + ",\"k3\":1}"), json::parsing_error);
}

}  // namespace
