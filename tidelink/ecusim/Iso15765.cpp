/*
 * Runs a UDS server behind ISO-TP framing on a worker thread. PutFrame queues received frames and
 * wakes the worker, which takes the whole incoming queue and feeds each frame to the CIsoTpServer.
 * A complete request comes back through ProcessUSDMsg and is answered by UdsServerProcess.
 * SendAnswer then frames the answer, and its frames land in the outgoing queue that TakeFrame and
 * WaitFrame drain. Both queues share m_mutex and drop their oldest frame at kMaxQueuedFrames.
 */
#include "ecusim/Iso15765.h"

#include <chrono>
#include <cstring>
#include <string>

#include "common/FileLogMsg.h"
#include "ecusim/EcuSimDid.h"
#include "ecusim/SimEcu.h"

namespace {

// Guarded by g_instanceMutex; after ReleaseInstance resets it, the next GetInstance builds a fresh
// object.
CIso15765* g_instance = nullptr;
std::mutex g_instanceMutex;

#define UDSLOG(...) CFileLogMsg::GetInstance()->Log(CFileLogMsg::LEVEL_INFO, __VA_ARGS__)

}  // namespace

CIso15765* CIso15765::GetInstance() {
  std::lock_guard<std::mutex> lock(g_instanceMutex);
  if (g_instance == nullptr) g_instance = new CIso15765();
  return g_instance;
}

void CIso15765::ReleaseInstance() {
  std::lock_guard<std::mutex> lock(g_instanceMutex);
  delete g_instance;
  g_instance = nullptr;
}

CIso15765::CIso15765() : m_pContext(new UdsServerContext()), m_pRequest(new UdsServerRequest()) {
  // The context is zeroed before UdsServerInit, so the server starts from an all-zero state.
  std::memset(m_pContext.get(), 0, sizeof(UdsServerContext));
  UdsServerInit(m_pContext.get(), SimEcuEventHandler);
  CIsoTpServer::Options options;
  // With these options every flow control sent reads 30 00 00 00 00 00 00 00. A two-byte 10 02
  // frame gets no answer, because it is shorter than a first frame.
  options.responseId = kResponseId;
  options.flowControlFill = 0x00;
  options.echoStmin = false;
  options.answerSessionProbe = false;
  m_pIsoTp.reset(new CIsoTpServer(
      options, [this](const CanFrameRecord& f) { return QueueAnswerFrame(f); },
      [this](const std::vector<uint8_t>& request) { ProcessUSDMsg(request); },
      [this](uint32_t us) { return WaitBetweenFrames(us); },
      [](const char* text) { UDSLOG("CIso15765::RxFrameProcess:%s", text); }));
  // The worker starts last, once m_pIsoTp exists, so the receive thread never reaches a null
  // server. Its wake takes and drops m_mutex before notifying, so a waiter between its predicate
  // check and its wait cannot miss the notification.
  m_worker.Start([this] { ProcessRxThread(); }, [this] {
    { std::lock_guard<std::mutex> lock(m_mutex); }
    m_inCond.notify_all();
    m_outCond.notify_all();
  });
}

CIso15765::~CIso15765() { Stop(); }

void CIso15765::Stop() { m_worker.Stop(); }

void CIso15765::PutFrame(const CanFrameRecord& frame) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Full queue: a new frame pushes out the front one, so the size stays at 8192.
    if (m_incoming.size() >= kMaxQueuedFrames) m_incoming.pop_front();
    m_incoming.push_back(frame);
  }
  m_inCond.notify_one();
}

bool CIso15765::TakeFrame(CanFrameRecord& frame) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_outgoing.empty()) return false;
  frame = m_outgoing.front();
  m_outgoing.pop_front();
  return true;
}

bool CIso15765::WaitFrame(CanFrameRecord& frame, uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_outCond.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return !m_outgoing.empty(); });
  // The wait may have timed out; rechecking under the lock returns false instead of reading an
  // empty queue.
  if (m_outgoing.empty()) return false;
  frame = m_outgoing.front();
  m_outgoing.pop_front();
  return true;
}

bool CIso15765::QueueAnswerFrame(const CanFrameRecord& frame) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_outgoing.size() >= kMaxQueuedFrames) m_outgoing.pop_front();
    m_outgoing.push_back(frame);
  }
  // Every WaitFrame caller wakes, and only those that find a frame take one.
  m_outCond.notify_all();
  return true;
}

bool CIso15765::WaitBetweenFrames(uint32_t microseconds) {
  std::unique_lock<std::mutex> lock(m_mutex);
  // Runs on the receive thread while it sends consecutive frames. m_mutex is released during the
  // wait, so PutFrame can still queue. PutFrame's notify fails the predicate, so only a stop ends
  // the wait early, and the false result makes the ISO-TP layer drop the answer.
  m_inCond.wait_for(lock, std::chrono::microseconds(microseconds), [this] { return !m_worker.Running(); });
  return m_worker.Running();
}

void CIso15765::ProcessRxThread() {
  std::deque<CanFrameRecord> batch;
  while (true) {
    {
      std::unique_lock<std::mutex> lock(m_mutex);
      m_inCond.wait(lock, [this] { return !m_worker.Running() || !m_incoming.empty(); });
      if (!m_worker.Running()) break;
      // The frames are handled outside the lock. Answering goes through QueueAnswerFrame, which
      // locks the non-recursive m_mutex and would block if the lock were still held here.
      batch.swap(m_incoming);
    }
    for (const CanFrameRecord& f : batch) RxFrameProcess(f);
    // After the swap, m_incoming holds the old empty batch, and this batch is cleared for the next
    // round.
    batch.clear();
  }
}

void CIso15765::RxFrameProcess(const CanFrameRecord& frame) {
  UDSLOG("CIso15765::RxFrameProcess:ID(%X)", frame.id);
  if (frame.dlc > 0) {
    const uint8_t pci = frame.data[0];
    // Only logging: for example, PCI 0x45 is reported as type 4. Every frame still reaches OnFrame
    // below, which applies its own identifier and type checks.
    if (pci >= 0x40) {
      UDSLOG("CIso15765::RxFrameProcess:Unknow Frame Type = %d", pci >> 4);
    } else if ((pci >> 4) == 0) {
      UDSLOG("CIso15765::RxFrameProcess:%s", "ID(Single Frame)");
    } else if ((pci >> 4) == 1) {
      UDSLOG("CIso15765::RxFrameProcess:%s", "ID(First Frame)");
    } else if ((pci >> 4) == 2) {
      UDSLOG("CIso15765::RxFrameProcess:ID Multi Frames = %d", pci & 0x0F);
    } else {
      // PCI 0x30 to 0x3F, a flow control from the tester.
      UDSLOG("CIso15765::RxFrameProcess:ID(ACK Frame) Tx Payload Size=%d", frame.dlc);
    }
  }
  m_pIsoTp->OnFrame(frame);
}

void CIso15765::ProcessUSDMsg(const std::vector<uint8_t>& request) {
  UDSLOG("CIso15765::ProcessUSDMsg:Enter(Tester data{%s})",
         ecusim::EncodeHex(request.data(), request.size()).c_str());
  UdsServerRequest& r = *m_pRequest;
  // A request longer than the recv buffer is cut to its size.
  r.recvLength = request.size() < sizeof(r.recv) ? request.size() : sizeof(r.recv);
  std::memcpy(r.recv, request.data(), r.recvLength);
  // sendLength starts at 0, so a request the server writes no answer for sends nothing.
  r.sendSize = sizeof(r.send);
  r.sendLength = 0;
  const bool positive = UdsServerProcess(m_pContext.get(), &r);
  const std::string answer = ecusim::EncodeHex(r.send, r.sendLength);
  if (!positive) {
    UDSLOG("CIso15765::ProcessUSDMsg:ECu(Negative ECU data{%s})", answer.c_str());
  } else if (r.sendLength > 0) {
    UDSLOG("CIso15765::ProcessUSDMsg:ECU(Positive ECU data{%s})", answer.c_str());
  }
  // Negative answers are sent as well; positive only chooses the log line.
  SendUDSFrame(kResponseId, r.sendLength, r.send);
}

void CIso15765::SendUDSFrame(uint32_t, size_t length, const uint8_t* bytes) {
  if (length == 0) return;
  if (length > CIsoTpServer::kMaxMessage) {
    UDSLOG("CIso15765::SendUDSFrame max 4095 bytes only");
    return;
  }
  // More than 7 bytes goes out as a first frame, and the rest waits for the tester's flow control,
  // which arrives later through RxFrameProcess.
  if (length > 7) {
    UDSLOG("CIso15765::SendUDSFrame Payload: Len = %d", static_cast<int>(length));
    UDSLOG("CIso15765::SendUDSFrame Payload(CAN): Len =%d", static_cast<int>(length));
  }
  m_pIsoTp->SendAnswer(bytes, length);
}
