// SSDP discovery of Wi-Fi adapters, shared by the device tool and the
// simulator tool.
//
// A send thread multicasts an M-SEARCH to 239.255.255.250 at the port; a
// receive thread listens on the group at that port (announcements) and on
// the socket the search went out from (the answers, which devices send to
// the searcher's address), takes the "LOCATION: " header of each datagram,
// fetches the device description over HTTP(S) (a few seconds at most) and
// records root.device.friendlyName with the URL's host.
//
// Settings: Passthru.ini in the program folder, section TCP:
//   SSDPort  port of the search and of the receiver ("1900" written when
//            missing; present but empty: the search message stays empty)
//   SSDPMsg  replaces the whole search message (also when empty)
//
// Threads: the two discovery threads, plus any caller thread. The device
// lists are guarded by a mutex; SearchDevices, GetDeviceList and
// GetDeviceHost may be called from any thread. StopDiscovery stops and
// joins both threads (idempotent); the destructor calls it, and the
// process-wide object calls it at exit.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

#include "common/Worker.h"
#include "platform/waker.h"

class CSSDP_Discover {
 public:
  // Time limit of one description fetch, in seconds.
  static constexpr int kDescriptionTimeoutSeconds = 3;
  // Largest description that is read as XML.
  static constexpr size_t kMaxDescriptionBytes = 64 * 1024;

  // The process-wide service (created once, thread-safely; stopped at exit).
  static CSSDP_Discover* GetInstance();

  // Reads the settings (see above). The tools use GetInstance; the tests
  // make objects of their own.
  CSSDP_Discover();
  ~CSSDP_Discover();
  CSSDP_Discover(const CSSDP_Discover&) = delete;
  CSSDP_Discover& operator=(const CSSDP_Discover&) = delete;

  // Starts the receive thread, then the send thread (which sends the
  // search once). A second call starts nothing; after StopDiscovery it
  // starts nothing either.
  void StartDiscovery();
  // Makes the send thread send the search again (a request made while it
  // is sending is kept, not lost).
  void SearchDevices();
  // Replaces names by the friendly names found, in the order of discovery;
  // returns their number.
  int GetDeviceList(std::vector<std::string>& names);
  // The host of the device with exactly this friendly name; false (host
  // untouched) when there is none.
  bool GetDeviceHost(const std::string& friendlyName, std::string& host);
  // Stops both threads and waits for them (a description fetch in progress
  // ends within its time limit). Safe to call twice and before a start.
  void StopDiscovery();

  // The search message and port as read from the settings.
  const std::string& Message() const { return m_strMessage; }
  int Port() const { return m_nPort; }
  // Datagrams received and handled by the receive thread.
  uint64_t DatagramCount() const { return m_datagrams; }

  // The URL after "LOCATION: " (upper case, one blank) up to the first CR
  // or LF, or the end; "" when the line has none.
  static std::string ParseLocation(const std::string& line);
  // The host of a URL that is followed: "http://host[:port]/file" or
  // "https://...", exactly three non-empty parts split at '/'; false for
  // any other URL.
  static bool LocationHost(const std::string& url, std::string& host);
  // The friendly name of a description (root.device.friendlyName); false
  // for a description that is too long, not well-formed XML, or lacks it.
  static bool ParseDescription(const std::string& xml, std::string& friendlyName);

  // Appends the device when no device has this friendly name.
  void AddDevice(const std::string& friendlyName, const std::string& host);

 private:
  void DiscoverTxThread();
  void DiscoverRxThread();
  // One datagram of n bytes (n may be 0).
  void HandleDatagram(const char* data, size_t n);

  std::string m_strMessage;
  int m_nPort = 1900;

  boost::mutex m_listMutex;  // guards the two lists
  std::vector<std::pair<std::string, std::string>> m_devicePairs;
  std::vector<std::string> m_deviceNames;

  boost::mutex m_threadMutex;  // start and stop
  bool m_bStopped = false;

  boost::mutex m_searchMutex;  // with the condition variable: the send thread's wait
  boost::condition_variable m_searchCondition;
  bool m_bSearchRequested = false;

  int m_searchSocket = -1;  // the send thread's socket; answers arrive here
  plat::Waker m_rxWaker;    // wakes the receive thread to stop
  std::atomic<uint64_t> m_datagrams{0};
  // The send thread (run flag read under m_searchMutex; woken through
  // m_searchCondition) and the receive thread (woken by m_rxWaker). Last:
  // stopped before the members they use go.
  tl::Worker m_txWorker;
  tl::Worker m_rxWorker;
};
