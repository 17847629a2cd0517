/*
 * Implements ISO-TP receive and send on the ECU side as a state machine without threads. OnFrame
 * filters by identifier and DLC and dispatches by the PCI high nibble. Single frames reach the
 * request callback at once, while first frames start a collection that consecutive frames fill up
 * to the announced length. SendAnswer sends a single frame, or a first frame with the rest kept in
 * m_answer for OnFlowControl to release. A new SendAnswer replaces any pending answer.
 */
#include "ecusim/IsoTpServer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

CIsoTpServer::CIsoTpServer(const Options& options, SendFn send, RequestFn request, WaitFn wait,
                           LogFn log)
    : m_opt(options),
      m_send(std::move(send)),
      m_request(std::move(request)),
      m_wait(std::move(wait)),
      m_log(std::move(log)) {}

uint32_t CIsoTpServer::StminMicroseconds(uint8_t stmin) {
  // Example: 0x14 gives 20000 µs, 0xF3 gives 300 µs, and 0x80 gives 127000 µs.
  if (stmin <= 0x7F) return static_cast<uint32_t>(stmin) * 1000u;
  if (stmin >= 0xF1 && stmin <= 0xF9) return static_cast<uint32_t>(stmin - 0xF0) * 100u;
  return 127u * 1000u;
}

void CIsoTpServer::Log(const char* text) {
  if (m_log) m_log(text);
}

void CIsoTpServer::Abandon(const char* why) {
  // Logs only when a collection was running, so the call made before each new single or first
  // frame is normally silent.
  if (m_collecting) Log(why);
  m_collecting = false;
  m_request_buf.clear();
  m_expected = 0;
}

bool CIsoTpServer::Send(const uint8_t* bytes, uint8_t dlc) {
  CanFrameRecord f;
  f.id = m_opt.responseId;
  f.dlc = dlc;
  // Callers pass a DLC of at most 8. Without a send callback the frame is dropped and false is
  // returned.
  std::memcpy(f.data, bytes, dlc);
  return m_send && m_send(f);
}

void CIsoTpServer::OnFrame(const CanFrameRecord& f) {
  if (f.id != m_opt.physicalId && f.id != m_opt.functionalId) return;
  if (f.dlc == 0 || f.dlc > 8) return;
  const uint8_t pci = f.data[0];
  // The reserved types 4 to 15 are dropped, so the switch sees only 0 to 3.
  if (pci >= 0x40) return;
  switch (pci >> 4) {
    case 0:
      OnSingleFrame(f);
      break;
    case 1:
      OnFirstFrame(f);
      break;
    case 2:
      OnConsecutiveFrame(f);
      break;
    case 3:
      OnFlowControl(f);
      break;
  }
}

void CIsoTpServer::OnSingleFrame(const CanFrameRecord& f) {
  const uint8_t length = f.data[0] & 0x0F;
  // Example: PCI 0x05 with DLC 4 claims 5 bytes but carries 3, so it is ignored. A rejected frame
  // leaves any running collection untouched.
  if (length < 1 || length > 7 || length > f.dlc - 1) return;
  Abandon("single frame during a segmented request: request abandoned");
  const std::vector<uint8_t> request(f.data + 1, f.data + 1 + length);
  if (m_request) m_request(request);
}

void CIsoTpServer::OnFirstFrame(const CanFrameRecord& f) {
  // This check comes before the DLC check, because the probe is only two bytes long. It echoes the
  // STmin of the last flow control.
  if (m_opt.answerSessionProbe && f.dlc == 2 && f.data[1] == 0x02) {
    const uint8_t probe[8] = {0x50, 0x02, m_stmin, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    Send(probe, 8);
    return;
  }
  if (f.dlc < 8) return;
  // A 12-bit length: bytes 11 2C give 0x12C, which is 300.
  const size_t length = (static_cast<size_t>(f.data[0] & 0x0F) << 8) | f.data[1];
  if (length < 8) return;  // fits a single frame: not a valid first frame
  Abandon("first frame during a segmented request: request abandoned");
  // The first frame carries 6 bytes. For 300 bytes, 294 remain, which is exactly 42 consecutive
  // frames.
  m_request_buf.assign(f.data + 2, f.data + 8);
  m_expected = length;
  m_nextRxSn = 1;
  m_collecting = true;
  const uint8_t fill = m_opt.flowControlFill;
  // Block size 0 asks the tester to send every consecutive frame without waiting for another flow
  // control.
  const uint8_t fc[8] = {0x30, 0x00, m_opt.echoStmin ? m_stmin : uint8_t(0), fill, fill, fill, fill, fill};
  Send(fc, 8);
}

void CIsoTpServer::OnConsecutiveFrame(const CanFrameRecord& f) {
  if (!m_collecting) return;
  const uint8_t sn = f.data[0] & 0x0F;
  // After 15 the expected sequence number wraps to 0.
  if (sn != m_nextRxSn) {
    char line[96];
    std::snprintf(line, sizeof(line), "wrong sequence number %u (expected %u): request abandoned",
                  sn, m_nextRxSn);
    Abandon(line);
    return;
  }
  const size_t missing = m_expected - m_request_buf.size();
  const size_t take = std::min<size_t>(missing, 7);
  // Only the missing bytes are taken, and padding beyond them is ignored. Example: with 20
  // expected and 13 held, a frame needs at least 7 data bytes.
  if (static_cast<size_t>(f.dlc - 1) < take) {
    Abandon("consecutive frame too short: request abandoned");
    return;
  }
  m_request_buf.insert(m_request_buf.end(), f.data + 1, f.data + 1 + take);
  m_nextRxSn = static_cast<uint8_t>((m_nextRxSn + 1) & 0x0F);
  if (m_request_buf.size() < m_expected) return;
  std::vector<uint8_t> request;
  // The collection state is reset before the callback, so an answer sent from inside it starts
  // with no request in progress.
  request.swap(m_request_buf);
  m_collecting = false;
  m_expected = 0;
  if (m_request) m_request(request);
}

bool CIsoTpServer::SendAnswer(const uint8_t* data, size_t length) {
  // A rejected call leaves any pending answer as it is.
  if (data == nullptr || length == 0 || length > kMaxMessage) return false;
  m_answerPending = false;
  m_answer.clear();
  if (length <= 7) {
    uint8_t sf[8] = {0};
    sf[0] = static_cast<uint8_t>(length);
    std::memcpy(sf + 1, data, length);
    // Example: 4 bytes 62 F4 0D 55 go out as 04 62 F4 0D 55 with DLC 5.
    return Send(sf, static_cast<uint8_t>(length + 1));
  }
  uint8_t ff[8];
  // Example: 300 bytes give 11 2C.
  ff[0] = static_cast<uint8_t>(0x10 | ((length >> 8) & 0x0F));
  ff[1] = static_cast<uint8_t>(length & 0xFF);
  std::memcpy(ff + 2, data, 6);
  // If the first frame fails, nothing is pending.
  if (!Send(ff, 8)) return false;
  m_answer.assign(data, data + length);
  m_sent = 6;
  m_nextTxSn = 1;
  m_answerPending = true;
  return true;
}

void CIsoTpServer::OnFlowControl(const CanFrameRecord& f) {
  // The flow status, block size and STmin take 3 bytes. Stored values feed the echoed STmin and
  // the probe answer.
  if (!m_answerPending || f.dlc < 3) return;
  if (f.data[0] != 0x30) return;  // wait or overflow: nothing to do now
  m_blockSize = f.data[1];
  m_stmin = f.data[2];
  const uint32_t gap = StminMicroseconds(m_stmin);
  size_t inBlock = 0;
  while (m_sent < m_answer.size()) {
    // Example: with BS 4, four frames are sent and the answer stays pending. The next flow control
    // restarts the count at 0.
    if (m_blockSize != 0 && inBlock == m_blockSize) return;  // wait for the next flow control
    // No wait comes before the first frame of each block. A false wait ends the answer without a
    // log line.
    if (inBlock > 0 && gap > 0 && m_wait && !m_wait(gap)) {
      m_answerPending = false;
      m_answer.clear();
      return;
    }
    const size_t take = std::min<size_t>(m_answer.size() - m_sent, 7);
    uint8_t cf[8];
    cf[0] = static_cast<uint8_t>(0x20 | m_nextTxSn);
    std::memcpy(cf + 1, m_answer.data() + m_sent, take);
    // The last frame may be short: 10 bytes send 6 in the first frame and then one consecutive
    // frame with DLC 5.
    if (!Send(cf, static_cast<uint8_t>(take + 1))) {
      Log("consecutive frame not sent: answer dropped");
      m_answerPending = false;
      m_answer.clear();
      return;
    }
    m_sent += take;
    m_nextTxSn = static_cast<uint8_t>((m_nextTxSn + 1) & 0x0F);
    ++inBlock;
  }
  m_answerPending = false;
  m_answer.clear();
}
