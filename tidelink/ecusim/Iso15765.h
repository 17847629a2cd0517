// The frame layer of the built-in UDS server: ISO 15765-2 framing (see
// ecusim/IsoTpServer.h) in front of the UDS server of
// src/iso_14229_server, answering from the simulated ECU (ecusim/SimEcu.h).
//
// Frames go in through PutFrame and the answer frames come out through
// TakeFrame; nothing in the library feeds or drains it (GetInstance has no
// caller). Its receive thread sleeps until a frame is queued or the object
// stops. The server's session, security level and transfer state live as
// long as the object (reset by the S3 time-out).
//
// Thread-safety: PutFrame and TakeFrame may be called from any thread; the
// frames themselves are handled on the receive thread only.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/Worker.h"
#include "ecusim/CanFrameRecord.h"
#include "ecusim/IsoTpServer.h"
#include "src/iso_14229_server/UdsServer.h"

class CIso15765 {
 public:
  static constexpr uint32_t kResponseId = 0x7E8;
  // Frames each queue keeps; beyond it the oldest are dropped.
  static constexpr size_t kMaxQueuedFrames = 8192;

  // The process-wide object, created (thread started) at the first call.
  static CIso15765* GetInstance();
  // Frees the process-wide object; only for the library's unload.
  static void ReleaseInstance();

  // A separate object with its own thread (tests); stopped and joined by
  // the destructor.
  CIso15765();
  ~CIso15765();
  CIso15765(const CIso15765&) = delete;
  CIso15765& operator=(const CIso15765&) = delete;

  // Queues one received frame for the receive thread.
  void PutFrame(const CanFrameRecord& frame);
  // Takes the oldest answer frame; false when there is none.
  bool TakeFrame(CanFrameRecord& frame);
  // Waits up to timeoutMs for an answer frame.
  bool WaitFrame(CanFrameRecord& frame, uint32_t timeoutMs);
  // Stops and joins the receive thread (idempotent).
  void Stop();

  // The server context (tests adjust its clock before any frame is put).
  UdsServerContext* Context() { return m_pContext.get(); }

 private:
  void ProcessRxThread();
  void RxFrameProcess(const CanFrameRecord& frame);
  void ProcessUSDMsg(const std::vector<uint8_t>& request);
  void SendUDSFrame(uint32_t id, size_t length, const uint8_t* bytes);
  bool QueueAnswerFrame(const CanFrameRecord& frame);
  bool WaitBetweenFrames(uint32_t microseconds);

  std::unique_ptr<UdsServerContext> m_pContext;
  std::unique_ptr<UdsServerRequest> m_pRequest;
  std::unique_ptr<CIsoTpServer> m_pIsoTp;

  std::mutex m_mutex;
  std::condition_variable m_inCond;
  std::condition_variable m_outCond;
  std::deque<CanFrameRecord> m_incoming;
  std::deque<CanFrameRecord> m_outgoing;
  // The receive thread; its run flag is read under m_mutex, its wake
  // notifies both conditions under it. Last: stopped before the rest goes.
  tl::Worker m_worker;
};
