// TCP client of the pass-thru library.
//
// Hub use (constructed with the hub's receive event): received bytes are
// SLIP-decoded into frames that the hub's frame thread collects with
// PopFrames. MQTT use (plain constructor): received bytes are kept raw for
// the MQTT client, which reads them one at a time.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/SafeFifo.h"
#include "common/Worker.h"
#include "platform/net.h"
#include "platform/winapi.h"
#include "src/socketclient/BaseClient.h"
#include "transport/wire/HubLink.h"
#include "transport/wire/TimedMutex.h"
#include "transport/wire/SlipCodec.h"

class CTlsSession;

class CSocketClient : public sockaddr_in, public CBaseClient, public CHubLink {
 public:
  typedef SlipFrame FrameBytes;

  // Connect attempts give up after this long.
  static constexpr unsigned kConnectTimeoutMs = 10000;
  // The bound of one send, counted from the call: the wait for the write
  // lock (another sender) and the wait for room in the socket buffer
  // together never take longer (SendBy may be given an earlier deadline).
  // Several threads sending at once: each returns within this from its own
  // call. A send that runs out of time marks the link not accepting: later
  // sends fail at once with the reason until the socket has handed every
  // byte it held to the peer (its send queue is empty), or the link is
  // connected again. Cut streams cannot be resumed: under TLS (a record
  // half written) and in MQTT use (a packet half written) such a send ends
  // the connection instead (connected() false).
  static constexpr unsigned kSendTimeoutMs = 10000;
  // A peer that vanished without closing the connection (power lost, Wi-Fi
  // gone) is noticed by TCP keep-alive and TCP_USER_TIMEOUT once it has
  // answered nothing for this long (checked every 5 s, so at the latest
  // 35 s after its last answer): the link is then down (connected() false)
  // and, in hub use, Accepting gives kTextPeerVanished. Both uses. The
  // kernel applies the same bound to a peer that keeps its receive window
  // shut while bytes wait to go out (it stopped reading): such a link ends
  // after kDeadPeerMs too.
  static constexpr unsigned kDeadPeerMs = 30000;
  static const char kTextPeerVanished[];

  // Hub use: frames are queued and the hub's event is set.
  CSocketClient(int nParam1, int nParam2, HANDLE* phHubEvent);
  // MQTT use: raw bytes are queued for the MQTT client.
  CSocketClient();
  // Keeps a host name (MQTT use).
  explicit CSocketClient(const char* pchHostName);
  ~CSocketClient() override;

  CSocketClient(const CSocketClient&) = delete;
  CSocketClient& operator=(const CSocketClient&) = delete;

  // CBaseClient
  // Resolves, connects (and for TLS shakes hands), each step within
  // kConnectTimeoutMs; 1 when connected, 0 otherwise. Same as
  // ConnectWithin with no overall limit.
  int connect(const char* host, uint16_t port) override;
  int read() override;
  int readBlock(uint8_t* buffer, size_t size) override;
  uint8_t connected() override;
  int writeByte(uint8_t value) override;
  size_t write(const uint8_t* buffer, size_t size) override;
  void stop() override;
  int available() override;
  void flush() override;

  typedef std::chrono::steady_clock::time_point Deadline;
  // Sends all bytes by deadline (at the latest kSendTimeoutMs from the
  // call; see kSendTimeoutMs and CHubLink::WriteBy). Any thread; one send
  // goes out at a time, whole, in the order the write lock is taken.
  LinkWriteResult SendBy(const uint8_t* data, uint32_t length, Deadline deadline,
                         std::string* reason = nullptr);
  // Sends all bytes within kSendTimeoutMs of the call (timeoutMs is not
  // used); the count, or -1 when a send failed, ran out of time or the link
  // is down or not accepting.
  int SendData(const uint8_t* data, uint32_t length, uint32_t timeoutMs);
  // Sends in chunks of chunkSize bytes (0: one send), pausing pauseMs after each.
  bool WriteChunked(const uint8_t* data, uint32_t length, uint16_t chunkSize, uint32_t pauseMs);
  // Moves the oldest received frame into out; returns how many were queued
  // before. The frame queue (hub use) and the byte queue (MQTT use) are
  // bounded (transport/wire/LinkQueue.h): when full, the oldest is dropped.
  size_t PopFrames(FrameBytes& out) override;
  uint64_t DroppedFrames() const { return m_droppedFrames.load(); }
  uint64_t DroppedBytes() const { return m_droppedBytes.load(); }

  // CHubLink (hub use)
  bool IsOpen() override { return connected() != 0; }
  bool Write(const uint8_t* data, uint32_t length) override {
    return WriteChunked(data, length, 0, 0);
  }
  LinkWriteResult WriteBy(const uint8_t* data, uint32_t length, Deadline deadline,
                          std::string* reason) override {
    return SendBy(data, length, deadline, reason);
  }
  LinkWriteBound WriteBound() const override { return LinkWriteBound{kSendTimeoutMs, 0}; }
  // See CHubLink: false while a send that ran out of time (or was woken)
  // left the link not accepting and the socket still holds unsent bytes;
  // in hub use also once the connection failed or the peer closed it, with
  // why ("TCP link down: ...").
  bool Accepting(std::string* reason) override;
  // Ends a send waiting for room in the socket buffer now (kStalled, or for
  // a cut stream the end of the connection); nothing else changes.
  void WakeBlocked() override;
  bool Close() override {
    stop();
    return true;
  }
  // The first step of closing for good: a send that waits for room in the
  // send buffer (the peer does not read) ends at once, and later sends put
  // out only what fits without waiting (so a closing MQTT client can still
  // say DISCONNECT). A connect under way (or its TLS handshake) gives up at
  // once, and later connects fail.
  void Interrupt() override;

  // connect with an overall limit: the TCP connect and the TLS handshake
  // together take at most limitMs (each step still at most
  // kConnectTimeoutMs). 0 when the limit runs out first (a limit of 0 tries
  // nothing), as for any failed connect. Name resolution is not bounded by
  // it (an address text resolves at once). Called by one thread at a time,
  // like connect.
  int ConnectWithin(const char* host, uint16_t port, unsigned limitMs);

  // Speak TLS on the next connect (MQTT over its TLS port): the peer's
  // certificate must verify against the system trust store, or caFile when
  // given, and name the host. Call before connect.
  void EnableTls(const std::string& caFile);
  void DisableTls();
  // Waits at most timeoutMs until a received byte is waiting, the link is
  // down, or `stop` (optional; checked under the wait's lock) is true after
  // a WakeWaiters (MQTT use); true when a byte is waiting.
  bool WaitAvailable(unsigned timeoutMs, const std::function<bool()>& stop = nullptr);
  // Wakes every WaitAvailable so that it checks its `stop` (a stopping MQTT
  // loop). Any thread.
  void WakeWaiters();

  // Sends a text, followed by CR LF when asked.
  int SendText(const std::string& text, bool addCrLf);
  // Tests without waiting whether data can be read; false when the test failed.
  bool IsReadable(bool& readable);
  // Creates the socket (type SOCK_STREAM or SOCK_DGRAM); no socket may exist yet.
  bool Create(int nType);
  // Connects the created socket to an address record (time-out as connect).
  bool Connect(const sockaddr_in* psa);
  // Looks up the host name of an address.
  bool GetHostByAddr(const sockaddr_in* psa, std::string& name);
  // Resolves a name and port into this object's address part, keeping both.
  bool GetHostByName(const char* pchName, uint16_t port);
  // Reads the socket's local address.
  bool GetSockAddr(sockaddr_in* psa);
  // Receives into a buffer, waiting at most nSecs; bytes read, 0 on time-out
  // or close, -1 on error.
  int Receive(char* pch, int nSize, int nSecs);
  // Receives everything that arrives within nSecs, in 16384-byte steps.
  int ReceiveAll(std::string& out, int nSecs);

  const std::string& HostName() const { return m_strHost; }

 private:
  void ProcessSocketThread();
  // Handles one readiness of the socket; false when the connection ended.
  bool OnNetworkEvent();
  // One receive; false when the peer closed or the connection failed.
  bool Receive();
  void ProcessData(const uint8_t* data, size_t length);
  // Records why the connection ended (error 0: closed by the peer, unless
  // the socket holds an error).
  void NoteDown(int error);
  // Stops the event thread, then closes the socket. Caller holds m_connLock.
  void StopLocked();
  // Why the link takes no bytes (m_stall): none, a send ran out of time, a
  // waiting send was woken, the stream was cut (the connection is ended).
  enum StallState { kAccepting, kStallTimedOut, kStallWoken, kStallCut };
  static const char* StallText(int state);
  // True when the socket's send queue is empty. Caller holds m_writeLock.
  bool DrainedLocked();
  // The send loop of a plain socket; *sent counts what went out.
  enum SendEnd { kSendDone, kSendTimedOut, kSendWoken, kSendError };
  SendEnd SendPlain(const uint8_t* data, size_t length, Deadline deadline, size_t* sent);

  [[maybe_unused]] int m_nReserved;
  std::string m_strHost;
  std::atomic<int> m_hSocket;
  std::atomic<bool> m_bConnected;
  CSafeFifo<uint8_t> m_RxBytes;
  tl::Worker m_worker;  // event thread, woken by m_stopWaker
  [[maybe_unused]] int m_nParam1;
  [[maybe_unused]] int m_nParam2;
  CSafeFifo<FrameBytes> m_Frames;
  HANDLE* m_phHubEvent;
  std::recursive_mutex m_lock;   // receive and the received-byte queue
  CTimedMutex m_writeLock;  // one send at a time; closing the socket
  std::atomic<int> m_stall{kAccepting};
  std::atomic<bool> m_sending{false};  // a send is under way (WakeBlocked)
  std::mutex m_connLock;         // connect and stop
  plat::net::Waker m_sendAbort;  // ends sends waiting for room (Interrupt, WakeBlocked)
  std::atomic<bool> m_bInterrupted{false};
  std::atomic<uint64_t> m_droppedFrames{0};
  std::atomic<uint64_t> m_droppedBytes{0};
  plat::net::Waker m_stopWaker;  // wakes the event thread to stop
  std::mutex m_rxWaitLock;       // WaitAvailable
  std::condition_variable m_rxWait;
  bool m_bTlsWanted;
  std::string m_strCaFile;
  std::unique_ptr<CTlsSession> m_pTls;
  std::atomic<bool> m_bTlsActive;
  // How the connection ended on the event thread: kDownNone while it runs
  // (or when it was stopped here), else the peer's close or the errno of
  // the failure.
  static constexpr int kDownNone = 0;
  static constexpr int kDownPeerClosed = -1;
  std::atomic<int> m_down{kDownNone};
};
