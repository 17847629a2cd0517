// libFuzzer target: arbitrary broker input after a CONNACK, read by the MQTT
// client's loop thread. Every field is checked against the packet length;
// nothing may read outside the buffers, hang or crash.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

#include "transport/links/PubSubClient.h"

namespace {

// A network client that plays back one input and swallows every write.
class PlaybackClient : public CBaseClient {
 public:
  PlaybackClient(const uint8_t* data, size_t size) {
    const uint8_t connack[4] = {0x20, 0x02, 0x00, 0x00};
    m_in.assign(connack, connack + 4);
    m_in.insert(m_in.end(), data, data + size);
  }
  int connect(const char*, uint16_t) override { return 1; }
  int read() override {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_in.empty()) return 0;
    uint8_t b = m_in.front();
    m_in.pop_front();
    return b;
  }
  int readBlock(uint8_t*, size_t) override { return 0; }
  uint8_t connected() override {
    std::lock_guard<std::mutex> g(m_lock);
    return !m_stopped && !m_in.empty();
  }
  int writeByte(uint8_t) override { return 1; }
  size_t write(const uint8_t*, size_t size) override { return size; }
  void stop() override {
    std::lock_guard<std::mutex> g(m_lock);
    m_stopped = true;
  }
  int available() override {
    std::lock_guard<std::mutex> g(m_lock);
    return static_cast<int>(m_in.size());
  }
  void flush() override {
    std::lock_guard<std::mutex> g(m_lock);
    m_in.clear();
  }

 private:
  std::mutex m_lock;
  std::deque<uint8_t> m_in;
  bool m_stopped = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PlaybackClient client(data, size);
  HANDLE event = nullptr;
  CPubSubClient mqtt(&client, 0, 0, &event);
  mqtt.setSocketTimeout(1);
  mqtt.setServer("fuzz", 1883);
  if (!mqtt.connect("fuzz", "u", "p")) return 0;
  // The loop thread reads until the input is used up or it gives up.
  while (mqtt.state() == MQTT_CONNECTED) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // polls for the loop thread's end
  }
  CPubSubClient::FrameBytes frame;
  while (mqtt.PopFrames(frame) != 0) {
  }
  return 0;
}
