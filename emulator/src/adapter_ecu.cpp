// The scripted ECU on the emulated adapter's virtual CAN bus.
#include <algorithm>
#include <cctype>
#include <sstream>

#include "emulator/adapter_can.h"

namespace tlemu {

namespace {

// Runs of spaces or tabs count as one gap, and an all-blank string gives no words.
std::vector<std::string> SplitWords(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

// Accepts 1 to maxDigits hex digits in either case, with no prefix or sign. With at most 8 digits
// the value fits in 32 bits. On failure, v may be partly written.
bool ParseHexNumber(const std::string& w, uint32_t& v, size_t maxDigits) {
  if (w.empty() || w.size() > maxDigits) return false;
  v = 0;
  for (char c : w) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    v = v * 16 + static_cast<uint32_t>(std::isdigit(static_cast<unsigned char>(c))
                                           ? c - '0'
                                           : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
  }
  return true;
}

// "ID" -> identifier; more than three digits make a 29-bit identifier.
bool ParseId(const std::string& w, uint32_t& id, bool& extended, std::string& why) {
  if (!ParseHexNumber(w, id, 8)) {
    why = "bad identifier \"" + w + "\"";
    return false;
  }
  // The width comes from the digit count, not the value: "7E8" is an 11-bit identifier, while
  // "07E8" is a 29-bit one with the same value.
  extended = w.size() > 3;
  if (extended && id > 0x1FFFFFFF) {
    why = "identifier \"" + w + "\" exceeds 29 bits";
    return false;
  }
  if (!extended && id > 0x7FF) {
    why = "identifier \"" + w + "\" exceeds 11 bits";
    return false;
  }
  return true;
}

// Appends to out rather than replacing it. Each word must be one or two hex digits, so "A" and
// "0A" are accepted but "0A0B" is rejected.
bool ParseBytes(const std::vector<std::string>& words, size_t from, Bytes& out, std::string& why) {
  for (size_t i = from; i < words.size(); ++i) {
    uint32_t v = 0;
    if (!ParseHexNumber(words[i], v, 2)) {
      why = "bad byte \"" + words[i] + "\"";
      return false;
    }
    out.push_back(static_cast<uint8_t>(v));
  }
  return true;
}

}  // namespace

// Parses into a local list and moves it into rules only at the end, so on any error rules is
// untouched and error names the 1-based line. Lines that are blank or whose first non-blank
// character is '#' are skipped; a '#' later in a line is not a comment.
bool ParseEcuScript(const std::string& text, std::vector<EcuRule>& rules, std::string& error) {
  std::istringstream in(text);
  std::string line;
  int lineNo = 0;
  std::vector<EcuRule> parsed;
  while (std::getline(in, line)) {
    ++lineNo;
    // Strips the CR left by CRLF line endings.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    const auto fail = [&](const std::string& why) {
      error = "line " + std::to_string(lineNo) + ": " + why;
      return false;
    };
    const size_t arrow = line.find("=>");
    if (arrow == std::string::npos) return fail("missing \"=>\"");
    const std::vector<std::string> req = SplitWords(line.substr(0, arrow));
    if (req.empty()) return fail("missing request identifier");
    EcuRule rule;
    std::string why;
    if (!ParseId(req[0], rule.requestId, rule.requestExtended, why)) return fail(why);
    // A lone * means any data, while a * after bytes is rejected as a bad byte. A rule with only
    // an identifier also matches any data.
    if (req.size() == 2 && req[1] == "*") {
      rule.anyData = true;
    } else {
      if (!ParseBytes(req, 1, rule.dataPrefix, why)) return fail(why);
      if (rule.dataPrefix.size() > 8) return fail("request data longer than 8 bytes");
      rule.anyData = rule.dataPrefix.empty();
    }
    std::string rest = line.substr(arrow + 2);
    size_t start = 0;
    // The <= comparison lets the segment after the last ';' be parsed, or the whole text when
    // there is no ';'. Empty segments, such as one after a trailing ';', are skipped.
    while (start <= rest.size()) {
      size_t semi = rest.find(';', start);
      if (semi == std::string::npos) semi = rest.size();
      const std::vector<std::string> resp = SplitWords(rest.substr(start, semi - start));
      start = semi + 1;
      if (resp.empty()) continue;
      CanFrame f;
      if (!ParseId(resp[0], f.id, f.extended, why)) return fail(why);
      if (!ParseBytes(resp, 1, f.data, why)) return fail(why);
      if (f.data.size() > 8) return fail("response data longer than 8 bytes");
      f.origin = FrameOrigin::Ecu;
      rule.responses.push_back(std::move(f));
    }
    // Every rule must answer with at least one frame.
    if (rule.responses.empty()) return fail("no response frame");
    parsed.push_back(std::move(rule));
  }
  rules = std::move(parsed);
  return true;
}

// Each line is one rule in ParseEcuScript syntax. Rules are tried from top to bottom, so the 7E0 *
// catch-all must stay after the specific 7E0 rules.
const char* DefaultEcuScript() {
  return "# Engine ECU: physical requests on 7E0, answers on 7E8; OBD requests on 7DF.\n"
         "7DF 02 01 00 => 7E8 06 41 00 BE 3F A8 13\n"
         "7DF 02 01 0C => 7E8 04 41 0C 1A F8\n"
         "7DF 02 01 0D => 7E8 03 41 0D 32\n"
         "7E0 02 10 01 => 7E8 06 50 01 00 32 01 F4\n"
         "7E0 02 10 03 => 7E8 06 50 03 00 32 01 F4\n"
         "7E0 02 3E 00 => 7E8 02 7E 00\n"
         "7E0 03 22 F1 90 => 7E8 10 14 62 F1 90 54 4C 4B\n"
         "7E0 30 => 7E8 21 30 31 32 33 34 35 36 ; 7E8 22 37 38 39 41 42 43 44\n"
         "7E0 * => 7E8 03 7F 00 11\n"
         "18DA10F1 02 10 03 => 18DAF110 06 50 03 00 32 01 F4\n";
}

// Builds the new list before taking the lock and then swaps the pointer, so an Answer already
// holding the old list finishes with it.
void ScriptedEcu::SetRules(std::vector<EcuRule> rules) {
  auto fresh = std::make_shared<const std::vector<EcuRule>>(std::move(rules));
  std::lock_guard<std::mutex> lock(mu_);
  rules_ = std::move(fresh);
}

bool ScriptedEcu::LoadScript(const std::string& text, std::string& error) {
  std::vector<EcuRule> rules;
  if (!ParseEcuScript(text, rules, error)) return false;
  SetRules(std::move(rules));
  return true;
}

void ScriptedEcu::AddRule(EcuRule rule) {
  std::lock_guard<std::mutex> lock(mu_);
  // The shared list is const, so the rule goes into a copy that then replaces it; readers holding
  // the old list are unaffected.
  auto fresh = std::make_shared<std::vector<EcuRule>>(*rules_);
  fresh->push_back(std::move(rule));
  rules_ = std::move(fresh);
}

void ScriptedEcu::SetHandler(Handler h) {
  std::lock_guard<std::mutex> lock(mu_);
  // An empty handler clears the one that was set.
  handler_ = h ? std::make_shared<Handler>(std::move(h)) : nullptr;
}

void ScriptedEcu::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  // Leaves an empty list rather than a null pointer, so RuleCount and Answer can always
  // dereference rules_.
  rules_ = std::make_shared<std::vector<EcuRule>>();
  handler_.reset();
}

size_t ScriptedEcu::RuleCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return rules_->size();
}

// A non-empty result from the handler wins. Otherwise the first rule whose identifier, frame
// format and data prefix all match gives the answer, and no match gives no frames. For example,
// request 7E0 with data 02 10 03 00 matches the rule 7E0 02 10 03, because only the prefix is
// compared.
std::vector<CanFrame> ScriptedEcu::Answer(const CanFrame& request) const {
  std::shared_ptr<Handler> handler;
  std::shared_ptr<const std::vector<EcuRule>> rules;
  {
    std::lock_guard<std::mutex> lock(mu_);
    handler = handler_;
    rules = rules_;
  }
  // The callback runs without the lock, so that it may change the script.
  if (handler) {
    std::vector<CanFrame> out = (*handler)(request);
    if (!out.empty()) {
      // Frames from the handler are marked as ECU frames whatever origin it set.
      for (CanFrame& f : out) f.origin = FrameOrigin::Ecu;
      return out;
    }
  }
  for (const EcuRule& r : *rules) {
    if (r.requestId != request.id || r.requestExtended != request.extended) continue;
    if (!r.anyData) {
      // A request shorter than the prefix cannot match; this check also keeps std::equal within
      // request.data.
      if (request.data.size() < r.dataPrefix.size()) continue;
      if (!std::equal(r.dataPrefix.begin(), r.dataPrefix.end(), request.data.begin())) continue;
    }
    return r.responses;
  }
  return {};
}

}  // namespace tlemu
