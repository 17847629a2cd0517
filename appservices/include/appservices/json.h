// Small validating JSON reader: checks single JSON values character by
// character and splits one object or array into (key, compact value text)
// entries. Values are not converted; nested objects and arrays stay text.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace json {

// Value types, decided by the first character of a value.
enum jtype { jstring = 0, jnumber, jobject_type, jarray, jbool, jnull, jinvalid };

// Type of a value that starts with c.
jtype type_of(char c);

// Malformed input.
class parsing_error : public std::invalid_argument {
 public:
  explicit parsing_error(const std::string& message) : std::invalid_argument(message) {}
};

// A key that is not there (or a key look-up on an array); what() is the key.
class invalid_key : public std::exception {
 public:
  explicit invalid_key(const std::string& key) : key(key) {}
  const char* what() const noexcept override { return key.c_str(); }
  const std::string key;
};

// Result codes of reader::push.
enum push_result { ACCEPTED = 0, REJECTED = 1, WHITESPACE = 2 };

// Reads one JSON value one character at a time.
class reader {
 public:
  // Arrays and objects nested deeper than this are refused, so a hostile
  // text cannot exhaust the stack.
  static constexpr int kMaxDepth = 256;

  explicit reader(int depth = 0) : m_depth(depth) {}
  virtual void clear();
  virtual push_result push(char c);
  virtual jtype type() const;
  virtual bool is_valid() const;
  virtual std::string readout() const;
  virtual ~reader();
  // True while no character of the value has been taken (cheaper than
  // readout().empty(), which copies the text).
  bool empty() const { return m_value.empty(); }

 protected:
  std::string m_value;
  std::unique_ptr<reader> m_sub;
  int m_state = 0;
  int m_depth = 0;

 private:
  push_result push_string(char c);
  push_result push_number(char c);
  push_result push_boolean(char c);
  push_result push_null(char c);
  push_result push_array(char c);
  push_result push_object(char c);
  push_result start_element(char c);
  // Takes c and moves to state.
  push_result accept(char c, int state);
  // The element being read ends at c: ',' (another follows) or the closing
  // bracket.
  push_result end_element(char c);
};

// Reads one "key": value member of an object; its text is key:value.
class kvp_reader : public reader {
 public:
  explicit kvp_reader(int depth = 0) : reader(depth), m_key(depth) {}
  void clear() override;
  push_result push(char c) override;
  bool is_valid() const override;
  std::string readout() const override;
  ~kvp_reader() override;

 private:
  reader m_key;
  bool m_colon = false;
};

// One value read from the start of a text.
struct value_result {
  jtype type;
  std::string value;
  const char* end;  // first character not taken
};

// Reads one value after optional white space.
value_result read_value(const char* input);
// Decodes a quoted JSON string (\uXXXX escapes produce no character).
std::string unquote(const char* quoted);
inline std::string unquote(const std::string& quoted) { return unquote(quoted.c_str()); }

// One JSON object or array as an ordered list of (key, value text) entries;
// array entries have empty keys.
class jobject {
 public:
  class entry {
   public:
    virtual ~entry() = default;
  };
  // Read-only view of one member.
  class const_proxy : public entry {
   public:
    const_proxy(const jobject& source, const std::string& key);
    std::string as_string() const { return m_source.get(m_key); }
    operator std::string() const { return as_string(); }

   protected:
    const jobject& m_source;
    const std::string m_key;
  };
  class proxy : public const_proxy {
   public:
    proxy(jobject& source, const std::string& key) : const_proxy(source, key), m_sink(&source) {}
    jobject& source() const { return *m_sink; }

   private:
    jobject* m_sink;
  };

  explicit jobject(bool array = false) : m_array(array) {}
  virtual ~jobject();
  virtual const_proxy operator[](const std::string& key) const;
  virtual proxy operator[](const std::string& key);

  static jobject parse(const char* input);
  static jobject parse(const std::string& input) { return parse(input.c_str()); }

  bool has_key(const std::string& key) const;
  std::string get(const std::string& key) const;
  void add_entry(const std::string& key, const std::string& value);

  bool is_array() const { return m_array; }
  size_t size() const { return m_data.size(); }
  const std::vector<std::pair<std::string, std::string>>& entries() const { return m_data; }

 private:
  std::vector<std::pair<std::string, std::string>> m_data;
  // Position of each key in m_data (objects only), so that look-ups and the
  // duplicate check stay constant-time for any number of members.
  std::unordered_map<std::string, size_t> m_index;
  bool m_array;
};

}  // namespace json
