// TCP client of the pass-thru library (hub use and MQTT use).
#include "src/socketclient/socketclient.h"

#include <errno.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstring>
#include <limits>
#include <new>

#include "src/socketclient/TlsSession.h"
#include "common/FileLogMsg.h"
#include "common/LastError.h"
#include "common/ReasonTexts.h"
#include "transport/wire/LinkQueue.h"

namespace net = plat::net;

// The reason Accepting gives in hub use when the link ended with ETIMEDOUT, which is how the
// dead-peer bound set at connect reports a silent peer.
const char CSocketClient::kTextPeerVanished[] =
    "TCP link down: the adapter answered nothing for 30 s (gone without closing)";

// The sockaddr_in base is value-initialised, so the address part starts zeroed. A non-null
// phHubEvent selects hub use everywhere below: received bytes become SLIP frames, and sends that
// stop part-way only stall the link.
CSocketClient::CSocketClient(int nParam1, int nParam2, HANDLE* phHubEvent)
    : sockaddr_in(),
      m_nReserved(0),
      m_hSocket(net::kInvalidSocket),
      m_bConnected(false),
      m_nParam1(nParam1),
      m_nParam2(nParam2),
      m_phHubEvent(phHubEvent),
      m_bTlsWanted(false),
      m_bTlsActive(false) {}

// MQTT use: with no hub event, received bytes are queued raw and a half-sent packet ends the
// connection.
CSocketClient::CSocketClient() : CSocketClient(0, 0, nullptr) {}

// A null name leaves m_strHost empty; the socket is not touched until connect.
CSocketClient::CSocketClient(const char* pchHostName) : CSocketClient(0, 0, nullptr) {
  if (pchHostName != nullptr) m_strHost = pchHostName;
}

// Taking m_connLock keeps the destructor from running alongside a connect or stop, so the event
// thread is stopped before any member it uses goes away.
CSocketClient::~CSocketClient() {
  std::lock_guard<std::mutex> g(m_connLock);
  StopLocked();
}

int CSocketClient::connect(const char* host, uint16_t port) {
  // The maximum unsigned value is the sentinel that stepMs reads as "no overall limit", so each
  // step simply gets kConnectTimeoutMs.
  return ConnectWithin(host, port, std::numeric_limits<unsigned>::max());
}

int CSocketClient::ConnectWithin(const char* host, uint16_t port, unsigned limitMs) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  // What is left of the limit for the next step, at most one step's time.
  auto stepMs = [&]() -> unsigned {
    // Worked example: with limitMs 15000 and a TCP connect that took 12000 ms, the TLS step gets
    // min(10000, 3000) = 3000 ms. Once 15000 ms or more have passed, it returns 0 and the step is
    // not tried at all.
    if (limitMs == std::numeric_limits<unsigned>::max()) return kConnectTimeoutMs;
    const long long used =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    if (used >= static_cast<long long>(limitMs)) return 0;
    return static_cast<unsigned>(std::min<long long>(kConnectTimeoutMs, limitMs - used));
  };
  // Held for the whole connect, so stop, the destructor and Enable/DisableTls wait. This keeps
  // m_bTlsWanted and m_strCaFile fixed during the handshake.
  std::lock_guard<std::mutex> g(m_connLock);
  // A link that was connected before (and perhaps closed by the peer) is
  // wound down first: its thread joined, its socket closed.
  StopLocked();
  // An interrupted client is being closed: it does not connect again.
  if (host == nullptr || m_bInterrupted) return 0;

  sockaddr_in address;
  // Resolution runs before the first stepMs call and is not bounded by limitMs.
  if (!net::ResolveIPv4(host, port, &address)) return 0;
  int error = 0;
  unsigned stepLimit = stepMs();
  if (stepLimit == 0) return 0;
  // Passing m_sendAbort lets Interrupt end a TCP connect that is still waiting.
  net::SocketHandle s = net::ConnectTcp(address, stepLimit, &error, &m_sendAbort);
  if (s == net::kInvalidSocket) return 0;

  if (m_bTlsWanted) {
    // The session lives in a local until the handshake succeeds, so a failed handshake leaves
    // nothing in m_pTls for StopLocked to shut down.
    std::unique_ptr<CTlsSession> tls(new CTlsSession);
    stepLimit = stepMs();
    std::string why = "no time left for the TLS handshake";
    if (stepLimit == 0 || !tls->Handshake(s, host, m_strCaFile, stepLimit, &why, &m_sendAbort)) {
      CFileLogMsg::GetInstance()->Log(CFileLogMsg::LEVEL_INFO,
                                      "CSocketClient: TLS handshake with %s:%u failed: %s", host,
                                      static_cast<unsigned>(port), why.c_str());
      // A refused CA file is the open's reason (PassThruGetLastError).
      if (!tls->CaFileRefusal().empty()) {
        tl::lasterror::Note(std::make_shared<tl::lasterror::Text>(
            tl::reason::CaFileRefused(tls->CaFileRefusal())));
      }
      // The socket is closed here because it was never stored in m_hSocket, and StopLocked would
      // not see it.
      net::CloseSocket(s);
      return 0;
    }
    m_pTls = std::move(tls);
    m_bTlsActive = true;
  }

  // Any stop wake left from the previous link is cleared, so the new event thread does not end as
  // soon as it starts waiting.
  m_stopWaker.Clear();
  // A new link starts outside a frame, whatever the last one left behind.
  if (m_phHubEvent != nullptr) CSlipCodec::GetInstance()->Reset();
  // Checked again after the handshake because Interrupt may have arrived during it. Nothing has
  // been published yet, so the socket and session are dropped here.
  if (m_bInterrupted) {
    // Closed while the connection was being made.
    m_pTls.reset();
    m_bTlsActive = false;
    net::CloseSocket(s);
    return 0;
  }
  // A peer that vanishes without a word is noticed within kDeadPeerMs.
  if (!net::SetDeadPeerBound(s, kDeadPeerMs)) {
    // A keep-alive that could not be set only costs early notice of a vanished peer; the connect
    // still succeeds.
    CFileLogMsg::GetInstance()->Log(CFileLogMsg::LEVEL_INFO,
                                    "CSocketClient: keep-alive not set on the link to %s:%u",
                                    host, static_cast<unsigned>(port));
  }
  // The socket is stored before the worker starts, because the event thread reads m_hSocket once.
  // The stall and down states are reset, which clears a stall or cut left by the previous link.
  m_hSocket = s;
  m_stall = kAccepting;
  m_down = kDownNone;
  m_bConnected = true;
  // The second callable is what the worker uses to wake its thread for Stop. If the start fails,
  // StopLocked closes the freshly stored socket and clears m_bConnected.
  if (!m_worker.Start([this] { ProcessSocketThread(); }, [this] { m_stopWaker.Wake(); })) {
    StopLocked();
    return 0;
  }
  return 1;
}

void CSocketClient::StopLocked() {
  // Only a started worker is stopped. Its wake is cleared afterwards so it cannot end the next
  // link's thread.
  if (m_worker.Started()) {
    m_worker.Stop();
    m_stopWaker.Clear();
  }
  m_bConnected = false;
  // Say goodbye on TLS, then shut the socket down so that a sender waiting
  // for room in the send buffer gives up at once.
  if (m_pTls) m_pTls->Shutdown();
  // This is done before taking m_writeLock. A sender holding that lock while polling for room sees
  // the shutdown and lets go; taking the lock first could wait up to kSendTimeoutMs.
  net::ShutdownBoth(m_hSocket);
  // The descriptor goes only now that no thread reads from it; the write
  // lock keeps a sender from using it while it closes (a sender waiting for
  // room failed at once on the shutdown).
  std::lock_guard<CTimedMutex> w(m_writeLock);
  m_pTls.reset();
  m_bTlsActive = false;
  // The exchange makes m_hSocket invalid in one step. SendBy and DrainedLocked then see no socket
  // instead of a closed descriptor number.
  net::CloseSocket(m_hSocket.exchange(net::kInvalidSocket));
  {
    // Taking and releasing m_rxWaitLock before notifying means a WaitAvailable that has just
    // checked its predicate is already waiting. It then wakes and sees m_bConnected false instead
    // of missing the notify.
    std::lock_guard<std::mutex> lw(m_rxWaitLock);
  }
  m_rxWait.notify_all();
}

void CSocketClient::Interrupt() {
  // The flag is set before the wake. A send that clears m_sendAbort then rechecks m_bInterrupted
  // and wakes it again, so the interrupt is never lost.
  m_bInterrupted = true;
  m_sendAbort.Wake();
}

void CSocketClient::stop() {
  std::lock_guard<std::mutex> g(m_connLock);
  StopLocked();
}

void CSocketClient::ProcessSocketThread() {
  // The descriptor is read once. StopLocked closes it only after the worker has stopped, so it
  // stays valid for the whole loop.
  const net::SocketHandle s = m_hSocket;
  while (m_worker.Running()) {
    // No timeout: only data, a socket failure or the stop waker end the wait.
    net::WaitResult r = net::WaitReadable(s, &m_stopWaker, -1);
    if (r == net::kWaitWoken) {
      net::ShutdownRead(s);
      break;
    } else if (r == net::kWaitReadable) {
      if (!OnNetworkEvent()) {
        // Peer closed or the connection failed: the link is down now.
        m_bConnected = false;
        break;
      }
    } else if (r == net::kWaitFailed) {
      int error = 0;
      socklen_t length = sizeof(error);
      ::getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length);
      int none = kDownNone;
      // compare_exchange keeps the first cause, so a cause already noted by NoteDown stays. EIO
      // stands in when the socket reports no error.
      m_down.compare_exchange_strong(none, error != 0 ? error : EIO);
      m_bConnected = false;
      break;
    }
  }
  // A link stopped through StopLocked leaves m_down at kDownNone and logs nothing; only ends seen
  // by this thread are logged.
  if (!m_bConnected && m_down != kDownNone) {
    CFileLogMsg::GetInstance()->Log(
        CFileLogMsg::LEVEL_INFO, "CSocketClient: link down: %s",
        m_down == kDownPeerClosed ? "the peer closed the connection"
        : m_down == ETIMEDOUT     ? "the peer answered nothing within the keep-alive bound"
                                  : std::strerror(m_down));
  }
  {
    // WaitAvailable callers are woken so they see the link down without waiting out their timeout.
    std::lock_guard<std::mutex> lw(m_rxWaitLock);
  }
  m_rxWait.notify_all();
}

bool CSocketClient::OnNetworkEvent() { return Receive(); }

bool CSocketClient::Receive() {
  // m_lock is held across the receive and ProcessData, so read, available, flush and readBlock
  // never run in the middle of a chunk being queued.
  std::lock_guard<std::recursive_mutex> g(m_lock);
  uint8_t buffer[4096];
  if (m_bTlsActive) {
    // Take everything the TLS layer holds: records already decrypted do not
    // make the socket readable again.
    for (;;) {
      errno = 0;
      // Read returns bytes, kWouldBlock when no whole record is ready, or anything else for the
      // end. errno is zeroed first so NoteDown sees only this call's error.
      long n = m_pTls->Read(buffer, sizeof(buffer));
      if (n > 0) {
        ProcessData(buffer, static_cast<size_t>(n));
        continue;
      }
      if (n == CTlsSession::kWouldBlock) return true;
      NoteDown(errno);
      return false;
    }
  }
  errno = 0;
  // kRecvClosed (an orderly close) passes 0 to NoteDown, which records a peer close unless the
  // socket holds an error.
  long n = net::RecvSome(m_hSocket, buffer, sizeof(buffer));
  if (n > 0) {
    ProcessData(buffer, static_cast<size_t>(n));
    return true;
  }
  if (n == net::kRecvWouldBlock) return true;
  NoteDown(n == net::kRecvClosed ? 0 : errno);
  return false;
}

void CSocketClient::NoteDown(int error) {
  // The first cause counts; the socket's own error when errno says nothing.
  if (error == 0) {
    // Example: after a close, errno 0 and SO_ERROR 0 leave error at 0, which is recorded as
    // kDownPeerClosed.
    socklen_t length = sizeof(error);
    ::getsockopt(m_hSocket, SOL_SOCKET, SO_ERROR, &error, &length);
  }
  int none = kDownNone;
  m_down.compare_exchange_strong(none, error != 0 ? error : kDownPeerClosed);
}

void CSocketClient::ProcessData(const uint8_t* data, size_t length) {
  // An empty chunk neither touches the queues nor wakes anyone.
  if (length == 0) return;
  if (m_phHubEvent != nullptr) {
    uint64_t dropped = 0;
    // The codec keeps its state between calls, so a frame split over two reads is joined. It holds
    // at most kLinkFrameQueueLimit frames and reports how many it dropped.
    CSlipCodec::GetInstance()->DecodeInto(data, length, m_Frames, kLinkFrameQueueLimit, &dropped);
    CountLinkDrops(m_droppedFrames, dropped, "CSocketClient", "frame", kLinkFrameQueueLimit);
    // The event is set after every chunk, even when no whole frame was completed. A hub event
    // handle that is still null is skipped.
    if (*m_phHubEvent != nullptr) SetEvent(*m_phHubEvent);
    return;
  }
  // The MQTT client reads these one at a time; a client that stopped
  // reading must not make the queue grow without end.
  // Only this thread pushes, so the count read once can only be too high.
  uint64_t dropped = 0;
  // Example with limit L, the queue holding L-1 and 3 bytes arriving. The first byte is pushed and
  // queued becomes L. Each later byte re-reads Size; if the reader took nothing, the oldest byte
  // is popped. The queue stays at L with 2 dropped.
  size_t queued = m_RxBytes.Size();
  for (size_t i = 0; i < length; ++i) {
    if (queued >= kLinkByteQueueLimit && (queued = m_RxBytes.Size()) >= kLinkByteQueueLimit) {
      uint8_t oldest;
      if (m_RxBytes.TryPop(oldest)) ++dropped;
    } else {
      ++queued;
    }
    m_RxBytes.Push(data[i]);
  }
  CountLinkDrops(m_droppedBytes, dropped, "CSocketClient", "byte", kLinkByteQueueLimit);
  {
    // The lock is taken and released before notifying, so a WaitAvailable that is about to wait
    // does not miss the new bytes.
    std::lock_guard<std::mutex> lw(m_rxWaitLock);
  }
  m_rxWait.notify_all();
}

int CSocketClient::read() {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  uint8_t b = 0;
  // An empty queue returns 0, the same as a received zero byte, so available is the only way to
  // tell them apart.
  if (!m_RxBytes.TryPop(b)) return 0;
  return b;
}

int CSocketClient::readBlock(uint8_t* buffer, size_t size) {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  // Bytes are taken only in MQTT use and only when all size bytes are queued; otherwise buffer is
  // left untouched.
  if (m_phHubEvent == nullptr && buffer != nullptr && m_RxBytes.Size() >= size) {
    for (size_t i = 0; i < size; ++i) m_RxBytes.TryPop(buffer[i]);
  }
  return 0;
}

// Cleared by stop, a peer close or failure seen by the event thread, and a send that cut the
// stream.
uint8_t CSocketClient::connected() { return m_bConnected ? 1 : 0; }

int CSocketClient::writeByte(uint8_t value) { return SendData(&value, 1, 0); }

size_t CSocketClient::write(const uint8_t* buffer, size_t size) {
  // SendData takes a 32-bit length, so anything longer is refused as 0 bytes written.
  if (size > UINT32_MAX) return 0;
  int n = SendData(buffer, static_cast<uint32_t>(size), 0);
  // A -1 from SendData becomes 0, so this gives either the full size or 0.
  return n > 0 ? static_cast<size_t>(n) : 0;
}

int CSocketClient::available() {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  return static_cast<int>(m_RxBytes.Size());
}

void CSocketClient::flush() {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  uint8_t b;
  // Only received, unread bytes are discarded; the send side is not touched.
  while (m_RxBytes.TryPop(b)) {
  }
}

namespace {

// The reason given when the write lock was not free by the deadline.
const char kTextBusy[] =
    "another send on the link did not finish before this call's deadline (the adapter does not "
    "read)";

void SetReason(std::string* reason, const char* text) {
  if (reason != nullptr) *reason = text;
}

// Milliseconds until deadline, rounded up; 0 once it has passed.
int LeftMs(CSocketClient::Deadline deadline) {
  // Example: 1.2 ms left becomes 1200 µs + 999 µs, giving 2 ms. Rounding up keeps a poll from
  // getting 0 while time remains, and the result is capped to fit poll's int.
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  const long long ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(left + std::chrono::microseconds(999))
          .count();
  return static_cast<int>(std::min<long long>(ms, INT32_MAX));
}

}  // namespace

const char* CSocketClient::StallText(int state) {
  // kAccepting falls to the default and gives an empty text.
  switch (state) {
    case kStallTimedOut:
      return "TCP link stalled: a send found no room before its deadline (the adapter does not "
             "read); nothing is sent until the link has drained";
    case kStallWoken:
      return "TCP link stalled: a send waiting for room was ended by a close or disconnect; "
             "nothing is sent until the link has drained";
    case kStallCut:
      return "TCP link down: a send ran out of time part-way through a record or packet, and the "
             "connection cannot go on after a cut one";
    default:
      return "";
  }
}

bool CSocketClient::DrainedLocked() {
  const int s = m_hSocket;
  // No socket counts as not drained, so a stall is never cleared on a closed link.
  if (s == net::kInvalidSocket) return false;
  int queued = 0;
  // SIOCOUTQ gives the bytes still in the socket's send queue. A failing ioctl also counts as not
  // drained.
  return ::ioctl(s, SIOCOUTQ, &queued) == 0 && queued == 0;
}

bool CSocketClient::Accepting(std::string* reason) {
  // A stream cut here by a send says so itself (below).
  const int down = m_down.load();
  // Hub use only: a down link reports why, except after kStallCut, which gives its own text below.
  // MQTT use reports only stalls here.
  if (m_phHubEvent != nullptr && down != kDownNone && !m_bConnected && m_stall != kStallCut) {
    if (reason != nullptr) {
      if (down == ETIMEDOUT) {
        *reason = kTextPeerVanished;
      } else if (down == kDownPeerClosed) {
        *reason = "TCP link down: the adapter closed the connection";
      } else {
        *reason = std::string("TCP link down: ") + std::strerror(down);
      }
    }
    return false;
  }
  int state = m_stall.load();
  if (state == kAccepting) return true;
  // A cut stays until the next connect resets m_stall, whatever the socket holds.
  if (state != kStallCut) {
    // A send under way holds the lock: the link has not drained then.
    std::unique_lock<CTimedMutex> w(m_writeLock, std::try_to_lock);
    // The CAS moves only from the state that was read. If another sender re-marked the link in the
    // meantime, it fails and the state is read again.
    if (w.owns_lock() && DrainedLocked() && m_stall.compare_exchange_strong(state, kAccepting))
      return true;
    state = m_stall.load();
    if (state == kAccepting) return true;
  }
  SetReason(reason, StallText(state));
  return false;
}

void CSocketClient::WakeBlocked() {
  // The waker is set only while a send is in progress.
  if (m_sending) m_sendAbort.Wake();
}

CSocketClient::SendEnd CSocketClient::SendPlain(const uint8_t* data, size_t length,
                                                Deadline deadline, size_t* sent) {
  const int s = m_hSocket;
  *sent = 0;
  while (*sent < length) {
    // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE. MSG_DONTWAIT keeps every
    // wait inside the poll below, where the deadline and the abort waker apply.
    const ssize_t n = ::send(s, data + *sent, length - *sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      *sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const int left = LeftMs(deadline);
      if (left == 0) return kSendTimedOut;
      // Waits for room or for the abort waker. A poll timeout loops back, and LeftMs then gives 0.
      pollfd p[2] = {{s, POLLOUT, 0}, {m_sendAbort.Fd(), POLLIN, 0}};
      const int r = ::poll(p, 2, left);
      if (r < 0 && errno != EINTR) return kSendError;
      if (r > 0 && (p[1].revents & POLLIN)) return kSendWoken;
      continue;
    }
    // A send returning 0, or any error other than EINTR or EAGAIN, ends the loop as an error.
    return kSendError;
  }
  return kSendDone;
}

LinkWriteResult CSocketClient::SendBy(const uint8_t* data, uint32_t length, Deadline deadline,
                                      std::string* reason) {
  // A null buffer is allowed only with length 0.
  if (data == nullptr && length != 0) return LinkWriteResult::kFailed;
  // Example: a caller deadline 30 s away is cut to kSendTimeoutMs (10 s) from now; an earlier
  // deadline stays.
  deadline = std::min(deadline, std::chrono::steady_clock::now() +
                                    std::chrono::milliseconds(kSendTimeoutMs));
  std::unique_lock<CTimedMutex> w(m_writeLock, std::defer_lock);
  // The wait for another sender uses the same deadline, so lock wait and send together stay within
  // it.
  if (!w.try_lock_until(deadline)) {
    // The sender ahead of this one holds the link; it marks the link when
    // its own time runs out.
    SetReason(reason, kTextBusy);
    return LinkWriteResult::kStalled;
  }
  // StopLocked closes the socket while holding this lock, so here it is either open or already
  // invalid.
  if (!m_bConnected || m_hSocket == net::kInvalidSocket) return LinkWriteResult::kFailed;
  int state = m_stall.load();
  if (state != kAccepting) {
    // A timed-out or woken stall clears only once the socket has drained. A cut always fails, and
    // the others come back as kStalled with their text.
    if (state == kStallCut || !DrainedLocked() || !m_stall.compare_exchange_strong(state, kAccepting)) {
      SetReason(reason, StallText(m_stall.load()));
      return state == kStallCut ? LinkWriteResult::kFailed : LinkWriteResult::kStalled;
    }
  }
  // A wake meant for an earlier send must not end this one; an interrupt
  // (closing for good) stays.
  if (!m_bInterrupted) {
    // Clear, then recheck. An Interrupt landing between the first check and Clear would have its
    // wake erased, and the recheck sets it again.
    m_sendAbort.Clear();
    if (m_bInterrupted) m_sendAbort.Wake();
  }
  // Lets WakeBlocked skip setting the waker when no send is running.
  m_sending = true;
  SendEnd end;
  size_t sent = 0;
  if (m_bTlsActive) {
    const long n = m_pTls->WriteAll(data, length, static_cast<unsigned>(LeftMs(deadline)),
                                    &m_sendAbort);
    end = n == static_cast<long>(length) ? kSendDone : kSendTimedOut;
    // A TLS record once begun must be finished with the same bytes: any
    // failure after the first byte leaves the session unusable.
    sent = end == kSendDone ? length : 1;
  } else {
    end = SendPlain(data, length, deadline, &sent);
  }
  m_sending = false;
  if (end == kSendDone) return LinkWriteResult::kWritten;
  // Errors, an interrupt or a link already down fail without marking a stall.
  if (end == kSendError || m_bInterrupted || !m_bConnected) return LinkWriteResult::kFailed;
  // Out of time, or woken while it waited for room.
  const bool cutFatal = m_bTlsActive || (m_phHubEvent == nullptr && sent != 0);
  if (cutFatal) {
    m_stall = kStallCut;
    m_bConnected = false;
    // Shutdown, not close: the descriptor stays for StopLocked to close under the write lock.
    net::ShutdownBoth(m_hSocket);  // the event thread ends, the peer sees the end
    SetReason(reason, StallText(kStallCut));
    CFileLogMsg::GetInstance()->Log(CFileLogMsg::LEVEL_INFO, "CSocketClient::SendBy: %s",
                                    StallText(kStallCut));
    return LinkWriteResult::kFailed;
  }
  // A wake from Interrupt or WakeBlocked and a timeout get different stall texts.
  const int mark = end == kSendWoken ? kStallWoken : kStallTimedOut;
  m_stall = mark;
  SetReason(reason, StallText(mark));
  CFileLogMsg::GetInstance()->Log(CFileLogMsg::LEVEL_INFO, "CSocketClient::SendBy: %s",
                                  StallText(mark));
  return LinkWriteResult::kStalled;
}

// The deadline is always kSendTimeoutMs from now, whatever timeoutMs says.
int CSocketClient::SendData(const uint8_t* data, uint32_t length, uint32_t /*timeoutMs*/) {
  const LinkWriteResult r = SendBy(
      data, length, std::chrono::steady_clock::now() + std::chrono::milliseconds(kSendTimeoutMs),
      nullptr);
  return r == LinkWriteResult::kWritten ? static_cast<int>(length) : -1;
}

bool CSocketClient::WriteChunked(const uint8_t* data, uint32_t length, uint16_t chunkSize,
                                 uint32_t pauseMs) {
  // chunkSize 0 sends everything in one call without pausing.
  if (chunkSize == 0) return SendData(data, length, 0) > 0;
  std::vector<uint8_t> copy;
  try {
    copy.assign(data, data + length);
  } catch (const std::bad_alloc&) {
    return true;
  }
  for (uint32_t pos = 0; pos < length; pos += chunkSize) {
    // Example: length 10 with chunkSize 4 sends 4, 4, then 2 bytes, with a pause after each,
    // including the last.
    uint32_t n = length - pos < chunkSize ? length - pos : chunkSize;
    if (SendData(copy.data() + pos, n, 0) <= 0) return false;
    Sleep(pauseMs);
  }
  return true;
}

size_t CSocketClient::PopFrames(FrameBytes& out) {
  // The count is read before the pop, so 0 means out was not touched.
  size_t count = m_Frames.Size();
  if (count != 0) m_Frames.TryPop(out);
  return count;
}

void CSocketClient::EnableTls(const std::string& caFile) {
  std::lock_guard<std::mutex> g(m_connLock);
  // This takes effect on the next connect; a link already up keeps its mode.
  m_bTlsWanted = true;
  m_strCaFile = caFile;
}

void CSocketClient::DisableTls() {
  std::lock_guard<std::mutex> g(m_connLock);
  m_bTlsWanted = false;
  m_strCaFile.clear();
}

bool CSocketClient::WaitAvailable(unsigned timeoutMs, const std::function<bool()>& stop) {
  std::unique_lock<std::mutex> lw(m_rxWaitLock);
  // wait_for returns the predicate's final value. The trailing check makes a down link or a stop
  // give false unless a byte is still waiting.
  return m_rxWait.wait_for(lw, std::chrono::milliseconds(timeoutMs), [this, &stop] {
    return m_RxBytes.Size() != 0 || !m_bConnected || (stop && stop());
  }) && m_RxBytes.Size() != 0;
}

void CSocketClient::WakeWaiters() {
  {
    // The same lock-then-notify step as elsewhere, so no waiter misses the wake while checking
    // stop.
    std::lock_guard<std::mutex> lw(m_rxWaitLock);
  }
  m_rxWait.notify_all();
}

int CSocketClient::SendText(const std::string& text, bool addCrLf) {
  // CR LF is added to a copy; text itself is not changed.
  std::string line = addCrLf ? text + "\r\n" : text;
  if (line.size() > UINT32_MAX) return -1;
  return SendData(reinterpret_cast<const uint8_t*>(line.data()),
                  static_cast<uint32_t>(line.size()), 0);
}

bool CSocketClient::IsReadable(bool& readable) {
  assert(m_hSocket != net::kInvalidSocket && "m_hSocket!=INVALID_SOCKET");
  readable = false;
  if (m_hSocket == net::kInvalidSocket) return false;
  // A timeout of 0 polls once without waiting.
  net::WaitResult r = net::WaitReadable(m_hSocket, nullptr, 0);
  if (r == net::kWaitFailed) return false;
  readable = (r == net::kWaitReadable);
  return true;
}

bool CSocketClient::Create(int nType) {
  // Only a socket-less client may create one; the new socket is neither connected nor watched by
  // an event thread.
  assert(m_hSocket == net::kInvalidSocket && "m_hSocket==INVALID_SOCKET");
  if (m_hSocket != net::kInvalidSocket) return false;
  net::SocketHandle s = net::CreateSocket(nType);
  if (s == net::kInvalidSocket) return false;
  m_hSocket = s;
  return true;
}

bool CSocketClient::Connect(const sockaddr_in* psa) {
  assert(m_hSocket != net::kInvalidSocket && "m_hSocket!=INVALID_SOCKET");
  assert(psa != nullptr && "psa != NULL");
  if (m_hSocket == net::kInvalidSocket || psa == nullptr) return false;
  // This uses the same kConnectTimeoutMs bound as connect, but starts no event thread.
  if (!net::ConnectSocket(m_hSocket, *psa, kConnectTimeoutMs)) return false;
  net::SetNoDelay(m_hSocket);
  return true;
}

bool CSocketClient::GetHostByAddr(const sockaddr_in* psa, std::string& name) {
  assert(psa != nullptr && "psa != NULL");
  if (psa == nullptr) return false;
  return net::HostNameOf(*psa, &name);
}

bool CSocketClient::GetHostByName(const char* pchName, uint16_t port) {
  assert(pchName != nullptr && "pchName != NULL");
  if (pchName == nullptr) return false;
  sockaddr_in resolved;
  if (!net::ResolveIPv4(pchName, port, &resolved)) return false;
  *static_cast<sockaddr_in*>(this) = resolved;
  m_strHost = pchName;
  return true;
}

bool CSocketClient::GetSockAddr(sockaddr_in* psa) {
  assert(m_hSocket != net::kInvalidSocket && "m_hSocket!=INVALID_SOCKET");
  assert(psa != nullptr && "psa != NULL");
  if (psa == nullptr) return false;
  return net::LocalAddress(m_hSocket, psa);
}

int CSocketClient::Receive(char* pch, int nSize, int nSecs) {
  assert(m_hSocket != net::kInvalidSocket && "m_hSocket!=INVALID_SOCKET");
  assert(pch != nullptr && "pch != NULL");
  if (m_hSocket == net::kInvalidSocket || pch == nullptr || nSize <= 0) return -1;
  // A negative nSecs polls without waiting; for example, nSecs 2 waits at most 2000 ms.
  net::WaitResult r = net::WaitReadable(m_hSocket, nullptr, nSecs < 0 ? 0 : nSecs * 1000);
  if (r == net::kWaitTimeout) return 0;
  if (r != net::kWaitReadable) return -1;
  long n = net::RecvSome(m_hSocket, pch, static_cast<size_t>(nSize));
  if (n > 0) return static_cast<int>(n);
  // A close or would-block gives 0, and only kRecvError gives -1.
  return n == net::kRecvError ? -1 : 0;
}

int CSocketClient::ReceiveAll(std::string& out, int nSecs) {
  std::vector<char> step(16384);
  int total = 0;
  for (;;) {
    int n = Receive(step.data(), static_cast<int>(step.size()), nSecs);
    // Example: steps of 16384 and 500 bytes, then a timeout, return 16884. A first call failing
    // with -1 returns -1. out is appended to and never cleared.
    if (n <= 0) return total == 0 ? n : total;
    out.append(step.data(), static_cast<size_t>(n));
    total += n;
  }
}
