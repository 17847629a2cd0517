// A hub whose text sender records every command text and answers with
// queued replies, and a link fake that records the device messages the hub
// writes.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "emulator/Wire.h"
#include "transport/wire/HubLink.h"
#include "transport/hub/USBTin.h"

class RecordingHub : public CUSBTin {
 public:
  RecordingHub() {
    SetTextSender([this](const std::string& text, std::string* reply) {
      std::lock_guard<std::mutex> lock(m_mutex);
      texts.push_back(text);
      if (reply && !replies.empty()) {
        *reply = replies.front();
        replies.pop_front();
      }
      return result;
    });
  }
  // Installs a link as the hub's socket link (the hub owns it afterwards).
  void AttachLink(CHubLink* link) { InstallLink(kSlotSocket, link); }

  std::vector<std::string> Texts() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return texts;
  }

  std::vector<std::string> texts;
  std::deque<std::string> replies;
  bool result = true;

 private:
  std::mutex m_mutex;
};

// Records the bytes of every write; the callback (when set) runs inside the
// write, as an adapter's answer would arrive during the send.
class RecordingLink : public CHubLink {
 public:
  bool IsOpen() override { return true; }
  bool Write(const uint8_t* data, uint32_t length) override {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      writes.emplace_back(data, data + length);
    }
    if (onWrite) onWrite();
    return true;
  }
  size_t PopFrames(SlipFrame&) override { return 0; }
  bool Close() override { return true; }
  size_t WriteCount() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return writes.size();
  }
  // The device messages of every write, decoded by the emulator's codec.
  std::vector<tlemu::Message> Messages() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<tlemu::Message> out;
    for (const auto& w : writes) {
      tlemu::SlipDecoder decoder;
      tlemu::Bytes frame;
      for (uint8_t b : w) {
        if (decoder.Feed(b, frame)) {
          tlemu::ParsedFrame parsed = tlemu::ParseFrame(frame);
          if (parsed.ok) out.push_back(parsed.msg);
        }
      }
    }
    return out;
  }
  std::vector<std::vector<uint8_t>> writes;
  std::function<void()> onWrite;

 private:
  std::mutex m_mutex;
};
