// A stand-in for the ECU-simulation plug-in ECU_DLL/ISO_14229.dll: exports
// DataWriteRead, answers from a small table and records every call. The
// tests read the record through the extra exports (they load the same file
// and so share this module's state).
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#define PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::mutex g_mutex;
std::vector<std::string> g_calls;

// Answers: request prefix -> answer. The last row answers a WriteDataBy-
// Identifier of any length with its positive response.
struct Row {
  std::string request;
  std::string answer;
};

std::string Vin() { return "W0L000043MB541326"; }

std::string Answer(const std::string& request) {
  if (request == std::string("\x22\xF1\x90", 3)) return std::string("\x62\xF1\x90", 3) + Vin();
  if (request == std::string("\x3E\x00", 2)) return std::string("\x7E\x00", 2);
  if (request == std::string("\x22\x01\x02", 3)) {
    std::string a("\x62\x01\x02", 3);
    for (int i = 0; i < 97; ++i) a.push_back(static_cast<char>(i));
    return a;
  }
  if (request.size() >= 3 && request[0] == '\x2E') return std::string("\x6E", 1) + request.substr(1, 2);
  return std::string();
}

}  // namespace

PLUGIN_EXPORT int32_t DataWriteRead(int32_t length, uint8_t* request, uint8_t* response) {
  if (length < 0 || request == nullptr || response == nullptr) return 0;
  const std::string req(reinterpret_cast<const char*>(request), static_cast<size_t>(length));
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_calls.push_back(req);
  }
  const std::string answer = Answer(req);
  std::memcpy(response, answer.data(), answer.size());
  return static_cast<int32_t>(answer.size());
}

PLUGIN_EXPORT int TestPluginCallCount() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return static_cast<int>(g_calls.size());
}

// Copies call i (at most capacity bytes); its length, or -1 without it.
PLUGIN_EXPORT int TestPluginCall(int i, uint8_t* out, int capacity) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (i < 0 || static_cast<size_t>(i) >= g_calls.size()) return -1;
  const std::string& c = g_calls[static_cast<size_t>(i)];
  const size_t n = c.size() < static_cast<size_t>(capacity) ? c.size() : static_cast<size_t>(capacity);
  std::memcpy(out, c.data(), n);
  return static_cast<int>(c.size());
}
