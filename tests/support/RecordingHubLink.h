// A recording link under the transport hub (CHubLink), to drive the hub
// in-process without a port or a peer.
//
// Every call a link gets goes into a journal shared by the links of one test
// ("socket write", "serial interrupt", "MQTT deleted", ...), in the order
// the calls came, so a test sees the hub's order across links. Frames a
// test queues are handed out by PopFrames; nothing sets the hub's receive
// event unless the test does. A held write waits until the link is
// interrupted (or a generous deadline ends a hung test) and then fails, as
// a write to a peer that does not read.
//
// Written for tests only.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "transport/wire/HubLink.h"

namespace testsupport {

class HubLinkJournal {
 public:
  void Add(const std::string& event) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_events.push_back(event);
    }
    m_cv.notify_all();
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_events;
  }
  // The events that end with suffix, in order.
  std::vector<std::string> Matching(const std::string& suffix) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> out;
    for (const auto& e : m_events) {
      if (e.size() >= suffix.size() && e.compare(e.size() - suffix.size(), suffix.size(), suffix) == 0)
        out.push_back(e);
    }
    return out;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.clear();
  }
  // Links made and not yet deleted (Clear leaves them): a test deletes the
  // ones it never handed to a hub.
  void Born(const void* link) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_alive.insert(link);
  }
  void Died(const void* link) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_alive.erase(link);
  }
  bool IsAlive(const void* link) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_alive.count(link) != 0;
  }
  // Waits until the event was recorded; false after ms.
  bool WaitFor(const std::string& event, int ms) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, std::chrono::milliseconds(ms), [&] {
      for (const auto& e : m_events)
        if (e == event) return true;
      return false;
    });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::vector<std::string> m_events;
  std::set<const void*> m_alive;
};

class CRecordingHubLink : public CHubLink {
 public:
  CRecordingHubLink(std::string name, HubLinkJournal& journal)
      : m_name(std::move(name)), m_journal(journal) {
    m_journal.Born(this);
  }
  ~CRecordingHubLink() override {
    m_journal.Died(this);
    m_journal.Add(m_name + " deleted");
  }

  // ---- test side
  std::atomic<bool> open{true};      // what IsOpen reports
  std::atomic<bool> writeOk{true};   // result of a write that is not held
  std::atomic<bool> holdWrites{false};

  void QueueFrame(const std::vector<uint8_t>& frame) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_frames.push_back(frame);
  }
  size_t Queued() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_frames.size();
  }
  std::vector<std::vector<uint8_t>> Writes() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_writes;
  }

  // ---- CHubLink
  bool IsOpen() override { return open; }
  bool Write(const uint8_t* data, uint32_t length) override {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_writes.emplace_back(data, data + length);
    }
    m_journal.Add(m_name + " write");
    if (holdWrites) {
      std::unique_lock<std::mutex> lock(m_mutex);
      m_cv.wait_for(lock, std::chrono::seconds(10), [&] { return m_interrupted; });
      return false;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    return writeOk && open && !m_interrupted;
  }
  size_t PopFrames(SlipFrame& out) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    const size_t queued = m_frames.size();
    if (queued) {
      out = m_frames.front();
      m_frames.pop_front();
    }
    return queued;
  }
  bool Close() override {
    m_journal.Add(m_name + " close");
    open = false;
    return true;
  }
  void Interrupt() override {
    m_journal.Add(m_name + " interrupt");
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_interrupted = true;
    }
    m_cv.notify_all();
  }
  void PurgeInput() override {
    m_journal.Add(m_name + " purge");
    std::lock_guard<std::mutex> lock(m_mutex);
    m_frames.clear();
  }

 private:
  const std::string m_name;
  HubLinkJournal& m_journal;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_interrupted = false;
  std::deque<std::vector<uint8_t>> m_frames;
  std::vector<std::vector<uint8_t>> m_writes;
};

}  // namespace testsupport
