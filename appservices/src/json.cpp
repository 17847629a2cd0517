/*
 * Recognizes JSON text one character at a time. A reader keeps the raw text of one value and a
 * small per-type state number. It delegates array elements to a nested reader and object members
 * to a kvp_reader, up to kMaxDepth levels. Whitespace between tokens is not kept in that text.
 * read_value runs a reader over a C string and returns the value's type, its compact text and
 * where it stopped. jobject::parse splits one top-level object or array into entries whose values
 * stay raw text, and unquote decodes a string literal.
 */
#include "appservices/json.h"

namespace json {

namespace {

bool is_ws(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
const char* skip_ws(const char* p) {
  while (*p != '\0' && is_ws(*p)) ++p;
  return p;
}

}  // namespace

// Only the first character is checked, so "nope" is typed null and then rejected by push_null.
jtype type_of(char c) {
  if (c == '"') return jstring;
  if (c == '-' || is_digit(c)) return jnumber;
  if (c == '{') return jobject_type;
  if (c == '[') return jarray;
  if (c == 't' || c == 'f') return jbool;
  if (c == 'n') return jnull;
  return jinvalid;
}

// ---------------------------------------------------------------- reader

reader::~reader() = default;

void reader::clear() {
  m_value.clear();
  m_sub.reset();
  m_state = 0;
}

jtype reader::type() const { return m_value.empty() ? jinvalid : type_of(m_value[0]); }

// Number states 2, 3, 5 and 8 are the ones that end on a digit, so "1.", "-" and "1e" are not
// valid.
bool reader::is_valid() const {
  switch (type()) {
    case jstring:
      return m_state == 8;
    case jnumber:
      return m_state == 2 || m_state == 3 || m_state == 5 || m_state == 8;
    case jbool:
      return m_value == "true" || m_value == "false";
    case jnull:
      return m_value == "null";
    case jarray:
    case jobject_type:
      return m_state == 4;
    default:
      return false;
  }
}

std::string reader::readout() const { return m_value; }

push_result reader::push(char c) {
  // Leading whitespace is skipped before a value starts.
  if (m_value.empty() && is_ws(c)) return ACCEPTED;
  const jtype t = m_value.empty() ? type_of(c) : type_of(m_value[0]);
  switch (t) {
    case jstring:
      return push_string(c);
    case jnumber:
      return push_number(c);
    case jbool:
      return push_boolean(c);
    case jnull:
      return push_null(c);
    case jarray:
      return push_array(c);
    case jobject_type:
      return push_object(c);
    default:
      return REJECTED;
  }
}

push_result reader::push_string(char c) {
  switch (m_state) {
    case 0:
      if (c != '"') return REJECTED;
      m_state = 1;
      break;
    case 1:
    case 2:
      if (c == '"') {
        m_state = 8;
      } else if (c == '\\') {
        m_state = 3;
      } else {
        m_state = 2;
      }
      break;
    case 3:
      if (c == '"' || c == '\\' || c == 'b' || c == 'f' || c == 'n' || c == 'r' || c == 't') {
        m_state = 2;
      } else if (c == 'u') {
        m_state = 4;
      } else {
        return REJECTED;
      }
      break;
    case 4:
    case 5:
    case 6:
    case 7:
      if (!is_hex(c)) return REJECTED;
      // After the fourth hex digit (state 7), the string body resumes.
      m_state = m_state == 7 ? 2 : m_state + 1;
      break;
    default:
      return REJECTED;
  }
  m_value += c;
  return ACCEPTED;
}

// States: 0 start, 1 after '-', 2 after a leading 0, 3 integer digits, 4 after '.', 5 fraction
// digits, 6 after 'e', 7 after the exponent sign, 8 exponent digits. Example: "-0.5e+3" passes
// through 1, 2, 4, 5, 6, 7, 8.
push_result reader::push_number(char c) {
  const bool digit = is_digit(c);
  switch (m_state) {
    case 0:
      if (c == '-') {
        m_state = 1;
      } else if (c == '0') {
        m_state = 2;
      } else if (digit) {
        m_state = 3;
      } else {
        return REJECTED;
      }
      break;
    case 1:
      if (c == '0') {
        m_state = 2;
      } else if (digit) {
        m_state = 3;
      } else {
        return REJECTED;
      }
      break;
    case 2:
    case 3:
      // A leading 0 takes no more digits, so in "01" the '1' is rejected and the number is "0".
      if (m_state == 3 && digit) {
      } else if (c == '.') {
        m_state = 4;
      } else if (c == 'e' || c == 'E') {
        m_state = 6;
      } else {
        return REJECTED;
      }
      break;
    case 4:
      if (!digit) return REJECTED;
      m_state = 5;
      break;
    case 5:
      if (c == 'e' || c == 'E') {
        m_state = 6;
      } else if (!digit) {
        return REJECTED;
      }
      break;
    case 6:
      if (c == '+' || c == '-') {
        m_state = 7;
      } else if (digit) {
        m_state = 8;
      } else {
        return REJECTED;
      }
      break;
    case 7:
      if (!digit) return REJECTED;
      m_state = 8;
      break;
    case 8:
      if (!digit) return REJECTED;
      break;
    default:
      throw std::logic_error("Unexpected return");
  }
  m_value += c;
  return ACCEPTED;
}

push_result reader::push_boolean(char c) {
  const char* word;
  if (m_value.empty()) {
    word = c == 't' ? "true" : "false";
  } else if (m_value[0] == 't') {
    word = "true";
  } else if (m_value[0] == 'f') {
    word = "false";
  } else {
    throw parsing_error("Unexpected state");
  }
  const std::string w(word);
  // Rejects a character past the end of the word, and any character that differs from the word.
  if (m_value.size() >= w.size() || c != w[m_value.size()]) return REJECTED;
  m_value += c;
  return ACCEPTED;
}

push_result reader::push_null(char c) {
  static const std::string w("null");
  // The value can never grow past four characters, because the next check rejects that.
  if (m_value.size() > w.size()) throw parsing_error("Unexpected state");
  if (m_value.size() == w.size() || c != w[m_value.size()]) return REJECTED;
  m_value += c;
  return ACCEPTED;
}

// A character that starts no value is rejected, so "[1,]" fails at ']'.
push_result reader::start_element(char c) {
  if (type_of(c) == jinvalid) return REJECTED;
  // The nested reader is one level deeper; going past kMaxDepth rejects the character.
  if (m_depth + 1 > kMaxDepth) return REJECTED;
  m_sub.reset(new reader(m_depth + 1));
  m_state = 2;
  return m_sub->push(c);
}

push_result reader::accept(char c, int state) {
  m_value += c;
  m_state = state;
  return ACCEPTED;
}

// Adds the finished element's text and the separator; ',' waits for another element (3), any other
// closes the container (4).
push_result reader::end_element(char c) {
  m_value += m_sub->readout();
  m_sub.reset();
  return accept(c, c == ',' ? 3 : 4);
}

// States: 0 before '[', 1 just after it, 2 inside an element, 3 after a comma, 4 closed.
push_result reader::push_array(char c) {
  switch (m_state) {
    case 0:
      if (c != '[') return REJECTED;
      return accept(c, 1);
    case 1:
      if (is_ws(c)) return WHITESPACE;
      if (c == ']') return accept(c, 4);
      return start_element(c);
    case 3:
      if (is_ws(c)) return WHITESPACE;
      return start_element(c);
    case 2: {
      // Once the element is complete, whitespace is skipped here, so a number like "1 " does not
      // see it.
      if (m_sub->is_valid() && is_ws(c)) return WHITESPACE;
      const push_result r = m_sub->push(c);
      if (r == ACCEPTED || r == WHITESPACE) return r;
      if (r != REJECTED) throw std::logic_error("Unexpected return");
      // The element ends only when its reader rejects the separator and is itself complete.
      if ((c == ',' || c == ']') && m_sub->is_valid()) return end_element(c);
      return REJECTED;
    }
    default:
      return REJECTED;
  }
}

// Same states as arrays, with each member read by a kvp_reader.
push_result reader::push_object(char c) {
  switch (m_state) {
    case 0:
      if (c != '{') return REJECTED;
      return accept(c, 1);
    case 1:
    case 3:
      if (m_state == 1 && c == '}') return accept(c, 4);
      if (is_ws(c)) return WHITESPACE;
      if (c != '"') return REJECTED;
      if (m_depth + 1 > kMaxDepth) return REJECTED;
      m_sub.reset(new kvp_reader(m_depth + 1));
      m_state = 2;
      return m_sub->push(c);
    case 2: {
      const push_result r = m_sub->push(c);
      if (r == ACCEPTED || r == WHITESPACE) return r;
      if (r != REJECTED) throw std::logic_error("Unexpected return");
      // A member that is not complete cannot be ended by ',' or '}'.
      if (!m_sub->is_valid()) return REJECTED;
      if (is_ws(c)) return WHITESPACE;
      if (c == ',' || c == '}') return end_element(c);
      return REJECTED;
    }
    default:
      return REJECTED;
  }
}

// ---------------------------------------------------------------- kvp_reader

kvp_reader::~kvp_reader() = default;

void kvp_reader::clear() {
  reader::clear();
  m_key.clear();
  m_colon = false;
}

// Reads a string key first, then skips whitespace up to ':', then reads the value with the base
// reader. Each stage starts only once the one before it is done.
push_result kvp_reader::push(char c) {
  if (m_key.empty()) {
    if (is_ws(c)) return WHITESPACE;
    if (c != '"') return REJECTED;
    return m_key.push(c);
  }
  if (!m_key.is_valid()) return m_key.push(c);
  if (!m_colon) {
    if (is_ws(c)) return WHITESPACE;
    if (c != ':') return REJECTED;
    m_colon = true;
    return ACCEPTED;
  }
  // Whitespace before the value starts is skipped, not stored.
  if (m_value.empty() && is_ws(c)) return WHITESPACE;
  return reader::push(c);
}

bool kvp_reader::is_valid() const { return m_key.is_valid() && m_colon && reader::is_valid(); }

// Gives `"k":v` with no spaces, the form an object keeps.
std::string kvp_reader::readout() const { return m_key.readout() + ":" + reader::readout(); }

// ---------------------------------------------------------------- free functions

value_result read_value(const char* input) {
  // The returned end points at the first character not consumed.
  const char* p = skip_ws(input);
  if (*p == '\0') throw parsing_error("Input was only whitespace");
  reader r;
  while (*p != '\0') {
    // Reading stops at the first rejected character; for "12 " it stops at the space.
    if (r.push(*p) == REJECTED) break;
    ++p;
  }
  // An incomplete value gives jinvalid and empty text, but still reports where reading stopped.
  if (r.is_valid()) return value_result{r.type(), r.readout(), p};
  return value_result{jinvalid, std::string(), p};
}

// Reading stops at the first unescaped quote or at the end of the text.
std::string unquote(const char* quoted) {
  if (quoted == nullptr || *quoted != '"') throw parsing_error("Expecting opening quote");
  std::string out;
  for (const char* p = quoted + 1; *p != '\0' && *p != '"'; ++p) {
    if (*p != '\\') {
      out += *p;
      continue;
    }
    ++p;
    switch (*p) {
      case '"':
      case '/':
      case '\\':
        out += *p;
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u':
        // The escape and its four digits produce nothing; never step past
        // the end of the text.
        for (int i = 0; i < 4 && p[1] != '\0'; ++i) ++p;
        break;
      // A backslash at the very end reaches '\0' here and throws.
      default:
        throw parsing_error("Expected control character");
    }
  }
  return out;
}

// ---------------------------------------------------------------- jobject

jobject::const_proxy::const_proxy(const jobject& source, const std::string& key)
    : m_source(source), m_key(key) {
  // A proxy serves object keys only.
  if (source.is_array()) throw std::logic_error("Source cannot be an array");
}

jobject::~jobject() = default;

jobject::const_proxy jobject::operator[](const std::string& key) const {
  if (m_array) throw invalid_key(key);
  return const_proxy(*this, key);
}

jobject::proxy jobject::operator[](const std::string& key) {
  if (m_array) throw invalid_key(key);
  return proxy(*this, key);
}

bool jobject::has_key(const std::string& key) const {
  if (m_array) return false;
  return m_index.count(key) != 0;
}

// Returns the value's raw text, for example "\"x\"" with its quotes for a string, and throws for
// arrays or unknown keys.
std::string jobject::get(const std::string& key) const {
  if (!m_array) {
    auto it = m_index.find(key);
    if (it != m_index.end()) return m_data[it->second].second;
  }
  throw invalid_key(key);
}

void jobject::add_entry(const std::string& key, const std::string& value) {
  if (m_array) {
    if (!key.empty()) throw parsing_error("Array cannot have key");
  } else {
    if (key.empty()) throw parsing_error("Missing key");
    // The index maps each key to its position in m_data, so a repeated key throws before anything
    // is added.
    if (!m_index.emplace(key, m_data.size()).second) throw parsing_error("Key conflict");
  }
  m_data.emplace_back(key, value);
}

// Null or empty input gives an empty object rather than an error.
jobject jobject::parse(const char* input) {
  if (input == nullptr || *input == '\0') return jobject(false);
  const char* p = skip_ws(input);
  char close;
  if (*p == '{') {
    close = '}';
  } else if (*p == '[') {
    close = ']';
  } else {
    throw parsing_error("Input is not a valid object");
  }
  jobject result(close == ']');
  p = skip_ws(p + 1);
  if (*p == '\0') throw parsing_error("Input is not a valid object");
  for (;;) {
    // Checked before reading a key or value, so "{}" and "[]" return empty.
    if (*p == close) return result;
    if (*p == '\0') throw parsing_error("Input is not a valid object");
    std::string key;
    if (!result.m_array) {
      value_result k = read_value(p);
      // Keys must be string literals; they are stored unquoted.
      if (k.type != jstring || k.value.empty()) throw parsing_error("Input is not a valid object");
      key = unquote(k.value);
      p = skip_ws(k.end);
      if (*p != ':') throw parsing_error("Input is not a valid object");
      ++p;
    }
    p = skip_ws(p);
    value_result v = read_value(p);
    if (v.type == jinvalid) throw parsing_error("Input is not a valid object");
    p = skip_ws(v.end);
    if (*p == ',') {
      ++p;
    } else if (*p != close) {
      throw parsing_error("Input is not a valid object");
    }
    // Array entries are added with an empty key; object entries are added in input order.
    result.add_entry(key, v.value);
  }
}

}  // namespace json
