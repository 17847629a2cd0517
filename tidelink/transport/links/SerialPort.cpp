#include "transport/links/SerialPort.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <thread>
#include <cstring>
#include <vector>

#include "common/FileLogMsg.h"
#include "transport/wire/LinkQueue.h"

namespace {
constexpr uint32_t kReadBufferSize = 65535;

const char kTextBusy[] =
    "another write on the serial link did not finish before this call's deadline (the adapter "
    "does not read)";

void SetReason(std::string* reason, const char* text) {
  if (reason != nullptr) *reason = text;
}

// Milliseconds until deadline, rounded up; 0 once it has passed.
unsigned LeftMs(CHubLink::Deadline deadline) {
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  const long long ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(left + std::chrono::microseconds(999))
          .count();
  return static_cast<unsigned>(std::min<long long>(ms, INT32_MAX));
}
}  // namespace

constexpr LinkWriteBound CSerialPort::kWriteBound;

CSerialPort::CSerialPort(void* pOwner, void* pParent, HANDLE* phRxEvent)
    : m_hIdleEvent(nullptr),
      m_pOwner(pOwner),
      m_pParent(pParent),
      m_phRxEvent(phRxEvent),
      m_open(false),
      m_dead(false) {}

CSerialPort::~CSerialPort() {
  Close();
  if (m_hIdleEvent) CloseHandle(m_hIdleEvent);
}

bool CSerialPort::Open(const std::string& portName, uint32_t baudRate, int parity, int byteSize,
                       int stopBits, int flowControl) {
  std::lock_guard<SerialMutex> lock(m_serialLock);
  if (m_open) return false;
  plat::serial::LineSettings s;
  s.baudRate = baudRate;
  s.parity = parity;
  s.byteSize = byteSize;
  s.stopBits = stopBits;
  s.flowControl = flowControl;
  m_openError = 0;
  if (!m_waker.Valid()) {
    m_openError = EMFILE;
    return false;
  }
  if (!m_port.Open(portName, s)) {
    m_openError = errno != 0 ? errno : EIO;
    return false;
  }
  // A fresh link starts outside any frame: whatever the decoder held
  // belongs to an earlier link, and the first bytes may be the tail of a
  // frame the adapter began before we opened.
  m_port.Purge(true, true);
  CSlipCodec::GetInstance()->Reset();
  m_waker.Clear();
  m_writeWaker.Clear();
  m_writeAborted = false;
  m_stall = kAccepting;
  m_dead = false;
  m_open = true;
  m_reader.Start([this] { ProcessSerialThread(); }, [this] { m_waker.Wake(); });
  if (!m_hIdleEvent) m_hIdleEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  m_idle.Start([this] { ProcessRxThread(); }, [this] { SetEvent(m_hIdleEvent); });
  return true;
}

void CSerialPort::StopThreads() {
  m_reader.Stop();
  m_idle.Stop();
  m_waker.Clear();
  if (m_hIdleEvent) ResetEvent(m_hIdleEvent);
}

bool CSerialPort::Close() {
  // The threads are stopped first and without the serial lock: the reader
  // takes that lock for every decode.
  StopThreads();
  std::lock_guard<SerialMutex> lock(m_serialLock);
  if (!m_open) return true;
  m_port.Purge(true, true);
  // DTR on and RTS off, as the adapter expects after a session (ports
  // without modem lines ignore it).
  m_port.SetDtr(true);
  m_port.SetRts(false);
  m_port.Close();
  m_open = false;
  m_dead = false;
  return true;
}

bool CSerialPort::IsOpen() { return m_open && !m_dead; }

void CSerialPort::Interrupt() {
  m_writeAborted = true;
  m_writeWaker.Wake();
}

const char* CSerialPort::StallText(int state) {
  switch (state) {
    case kStallTimedOut:
      return "serial link stalled: a write did not finish before its deadline (the adapter does "
             "not read); nothing is sent until the port has drained";
    case kStallWoken:
      return "serial link stalled: a waiting write was ended by a close or disconnect; nothing is "
             "sent until the port has drained";
    default:
      return "";
  }
}

bool CSerialPort::DrainedLocked() {
  if (!m_open || m_dead) return false;
  // Room in the port alone does not tell (a pseudo-terminal reports room
  // it then refuses): the adapter must have sent something since, which it
  // does only once it reads again (every request is answered).
  if (m_receivedBytes.load() == m_receivedAtStall.load()) return false;
  pollfd p{m_port.Fd(), POLLOUT, 0};
  if (::poll(&p, 1, 0) != 1 || !(p.revents & POLLOUT)) return false;
  int queued = 0;
  // Ports whose driver does not count its output report nothing here.
  if (::ioctl(m_port.Fd(), TIOCOUTQ, &queued) == 0 && queued != 0) return false;
  return true;
}

bool CSerialPort::Accepting(std::string* reason) {
  int state = m_stall.load();
  if (state == kAccepting) return true;
  {
    std::unique_lock<SerialMutex> lock(m_serialLock, std::try_to_lock);
    if (lock.owns_lock() && DrainedLocked() && m_stall.compare_exchange_strong(state, kAccepting))
      return true;
  }
  state = m_stall.load();
  if (state == kAccepting) return true;
  SetReason(reason, StallText(state));
  return false;
}

void CSerialPort::WakeBlocked() {
  if (m_writing) m_writeWaker.Wake();
}

bool CSerialPort::Write(const uint8_t* data, uint32_t count) {
  return WriteBy(data, count, Deadline::max(), nullptr) == LinkWriteResult::kWritten;
}

LinkWriteResult CSerialPort::WriteBy(const uint8_t* data, uint32_t count, Deadline deadline,
                                     std::string* reason) {
  if (m_writeAborted) return LinkWriteResult::kFailed;
  deadline = std::min(deadline, std::chrono::steady_clock::now() +
                                    std::chrono::milliseconds(kWriteBound.ForBytes(count)));
  std::unique_lock<SerialMutex> lock(m_serialLock, std::defer_lock);
  if (!lock.try_lock_until(deadline)) {
    SetReason(reason, kTextBusy);
    return LinkWriteResult::kStalled;
  }
  if (!m_open || m_dead || m_writeAborted) return LinkWriteResult::kFailed;
  if (count == 0) return LinkWriteResult::kWritten;
  int state = m_stall.load();
  if (state != kAccepting) {
    // One try without waiting: a port that takes nothing is still stalled
    // (fails at once); one that takes bytes drains again, and the rest of
    // this write goes on as any other.
    ssize_t n;
    do {
      n = ::write(m_port.Fd(), data, count);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      SetReason(reason, StallText(state));
      return LinkWriteResult::kStalled;
    }
    if (n < 0) {
      m_dead = true;
      return LinkWriteResult::kFailed;
    }
    m_stall.compare_exchange_strong(state, kAccepting);
    data += n;
    count -= static_cast<uint32_t>(n);
    if (count == 0) return LinkWriteResult::kWritten;
  }
  // A wake meant for an earlier write must not end this one; an interrupt
  // (closing for good) stays.
  m_writeWaker.Clear();
  if (m_writeAborted) m_writeWaker.Wake();
  m_writing = true;
  const unsigned left = LeftMs(deadline);
  const bool ok = left != 0 && m_port.Write(data, count, left, &m_writeWaker);
  const int error = left == 0 ? ETIMEDOUT : errno;
  m_writing = false;
  if (ok) return LinkWriteResult::kWritten;
  if (m_writeAborted) return LinkWriteResult::kFailed;
  if (error != ETIMEDOUT && error != EAGAIN && error != ECANCELED) {
    m_dead = true;  // I/O error: the port is gone
    return LinkWriteResult::kFailed;
  }
  const int mark = error == ECANCELED ? kStallWoken : kStallTimedOut;
  m_receivedAtStall = m_receivedBytes.load();
  m_stall = mark;
  SetReason(reason, StallText(mark));
  CFileLogMsg::GetInstance()->Log(CFileLogMsg::LEVEL_INFO, "CSerialPort::WriteBy: %s",
                                  StallText(mark));
  return LinkWriteResult::kStalled;
}

bool CSerialPort::WriteChunked(const uint8_t* data, uint32_t count, uint16_t chunkSize,
                               uint32_t pauseMs) {
  if (chunkSize == 0 || count < chunkSize) return Write(data, count);
  uint32_t done = 0;
  while (done < count) {
    uint32_t n = std::min<uint32_t>(chunkSize, count - done);
    if (!Write(data + done, n)) return false;
    done += n;
    Sleep(pauseMs);
  }
  return true;
}

uint32_t CSerialPort::ReadAvailable(uint8_t* buffer, uint32_t maxCount) {
  if (!m_open || m_dead || maxCount == 0) return 0;
  long n = m_port.Read(buffer, maxCount);
  if (n < 0) {
    m_dead = true;
    return 0;
  }
  return static_cast<uint32_t>(n);
}

void CSerialPort::SignalHub() {
  if (m_phRxEvent && *m_phRxEvent) SetEvent(*m_phRxEvent);
}

void CSerialPort::ProcessRxData(const uint8_t* data, uint32_t count) {
  uint64_t dropped = 0;
  CSlipCodec::GetInstance()->DecodeInto(data, count, m_frames, kLinkFrameQueueLimit, &dropped);
  CountLinkDrops(m_droppedFrames, dropped, "CSerialPort", "frame", kLinkFrameQueueLimit);
  if (count) SignalHub();
}

void CSerialPort::ProcessSerialThread() {
  std::vector<uint8_t> buffer(kReadBufferSize);
  while (m_reader.Running()) {
    plat::serial::WaitResult r = plat::serial::WaitReadable(m_port.Fd(), m_waker, -1);
    if (r == plat::serial::WaitResult::Woken) continue;  // the run flag decides
    if (r != plat::serial::WaitResult::Readable) {
      m_dead = true;
      CFileLogMsg::GetInstance()->Log(CFileLogMsg::LEVEL_INFO,
                                      "CSerialPort::ProcessSerialThread: port %s lost",
                                      m_port.Path().c_str());
      SignalHub();
      break;
    }
    for (;;) {
      // Bytes read before a purge that ran between the read and the decode
      // were meant to be discarded by it.
      uint32_t generation = m_purgeGeneration.load();
      uint32_t n = ReadAvailable(buffer.data(), kReadBufferSize);
      if (n == 0) break;
      m_receivedBytes += n;
      std::lock_guard<SerialMutex> lock(m_serialLock);
      if (generation != m_purgeGeneration.load()) continue;
      ProcessRxData(buffer.data(), n);
    }
    if (m_dead) {
      CFileLogMsg::GetInstance()->Log(CFileLogMsg::LEVEL_INFO,
                                      "CSerialPort::ProcessSerialThread: port %s lost",
                                      m_port.Path().c_str());
      SignalHub();
      break;
    }
  }
}

void CSerialPort::ProcessData(std::string& pending) {
  CSlipCodec* codec = CSlipCodec::GetInstance();
  boost::lock_guard<CSlipCodec::CodecMutex> codecLock(codec->Mutex());
  for (size_t i = 0; i < pending.size(); ++i) {
    uint32_t n = codec->DecodeByte(static_cast<uint8_t>(pending[i]));
    if (n) {
      SlipFrame frame;
      codec->GetFrameList(n, frame);
      if (m_frames.Size() >= kLinkFrameQueueLimit) {
        SlipFrame oldest;
        if (m_frames.TryPop(oldest))
          CountLinkDrops(m_droppedFrames, 1, "CSerialPort", "frame", kLinkFrameQueueLimit);
      }
      m_frames.Push(std::move(frame));
      CFileLogMsg::GetInstance()->Log(CFileLogMsg::LEVEL_INFO,
                                      "CSerialPort::ProcessData: Device Data Frame Len=%d",
                                      static_cast<int>(n));
    }
  }
  pending.clear();
  SignalHub();
}

void CSerialPort::ProcessRxThread() {
  std::string pending;
  while (m_idle.Running()) {
    if (WaitForSingleObject(m_hIdleEvent, 25) == WAIT_OBJECT_0) {
      if (!m_idle.Running()) break;
      std::string text;
      if (m_idleTexts.TryPop(text)) pending += text;
      ResetEvent(m_hIdleEvent);
    }
    if (!pending.empty()) ProcessData(pending);
  }
}

size_t CSerialPort::PopFrames(SlipFrame& out) {
  // Only the hub's frame thread takes frames, so the count and the pop
  // belong together.
  size_t queued = m_frames.Size();
  if (queued) {
    SlipFrame f;
    if (m_frames.TryPop(f)) out.swap(f);
  }
  return queued;
}

void CSerialPort::Purge(int direction) {
  std::lock_guard<SerialMutex> lock(m_serialLock);
  ++m_purgeGeneration;
  if (m_open) m_port.Purge(true, true);
  // The bytes just discarded may have cut a frame: the decoder starts over.
  CSlipCodec::GetInstance()->Reset();
  // Frames decoded but not yet parsed are input too: a half message among
  // them would otherwise reach the freshly reset parser.
  SlipFrame f;
  while (m_frames.TryPop(f)) {
  }
  CSafeFifo<std::string>& q = direction ? m_textQueue2 : m_textQueue1;
  std::string t;
  while (q.TryPop(t)) {
  }
}

void CSerialPort::ListComPorts(std::list<std::string>& out) {
  for (auto& p : plat::serial::ListPorts()) out.push_back(p);
}

std::string CSerialPort::GetComPortName(size_t index) {
  std::vector<std::string> ports = plat::serial::ListPorts();
  return index < ports.size() ? ports[index] : std::string();
}

size_t CSerialPort::GetComPortCount() { return plat::serial::ListPorts().size(); }

bool CSerialPort::Delay(uint32_t low, uint32_t high) {
  // As the Windows waitable timer reads the due time: negative values are
  // relative, positive ones absolute (100 ns units since 1601).
  int64_t due = static_cast<int64_t>((static_cast<uint64_t>(high) << 32) | low);
  int64_t units;
  if (due < 0) {
    units = due == INT64_MIN ? INT64_MAX : -due;
  } else {
    const int64_t kUnixEpochIn1601 = 116444736000000000LL;
    auto now = std::chrono::system_clock::now().time_since_epoch();
    int64_t nowUnits =
        std::chrono::duration_cast<std::chrono::microseconds>(now).count() * 10 + kUnixEpochIn1601;
    units = due > nowUnits ? due - nowUnits : 0;
  }
  std::this_thread::sleep_for(std::chrono::microseconds(units / 10));
  return true;
}

void CSerialPort::ClearDtrSetRts() {
  std::lock_guard<SerialMutex> lock(m_serialLock);
  if (!m_open) return;
  m_port.SetDtr(false);
  m_port.SetRts(true);
}

bool CSerialPort::GetModemLines(bool* dtr, bool* rts) {
  std::lock_guard<SerialMutex> lock(m_serialLock);
  return m_open && m_port.GetModemLines(dtr, rts);
}
