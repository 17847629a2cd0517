// CAN channel: SET_CONFIG and GET_CONFIG, and the operations without a
// caller in the library.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

#include "common/FileLogMsg.h"
#include "device/ESP32_S3_CAN.h"

// CANLOG hands its format and arguments unchanged to the shared file logger at info level; the log
// calls in CAN_PROC and printFrame go through it.
#define CANLOG(...) CFileLogMsg::GetInstance()->Log(CFileLogMsg::LEVEL_INFO, __VA_ARGS__)

long CESP32_S3_CAN::SetConfig(const SCONFIG_LIST* list) {
  // A list with zero parameters may carry a null ConfigPtr; it passes both loops and returns
  // STATUS_NOERROR without changing anything.
  if (list->NumOfParams != 0 && list->ConfigPtr == nullptr) return ERR_NULL_PARAMETER;
  // Every parameter is checked before any is applied.
  // DATA_RATE can only be confirmed: the port keeps the connect's rate.
  // BIT_SAMPLE_POINT and SYNC_JUMP_WIDTH are kept for GET_CONFIG (the
  // adapter's port ignores them).
  for (unsigned long i = 0; i < list->NumOfParams; ++i) {
    const SCONFIG& item = list->ConfigPtr[i];
    if (item.Parameter == LOOPBACK || item.Parameter == BIT_SAMPLE_POINT ||
        item.Parameter == SYNC_JUMP_WIDTH) {
      continue;
    }
    // A DATA_RATE entry passes only when it equals m_dwBaudRate, the rate already in use; e.g.
    // with 500000 connected, asking for 250000 fails the whole call with ERR_NOT_SUPPORTED, and no
    // entry of the list is applied.
    if (item.Parameter == DATA_RATE && item.Value == m_dwBaudRate) continue;
    return ERR_NOT_SUPPORTED;
  }
  // This pass runs only when every entry passed the first, so a list is applied whole or not at
  // all. Repeated entries for one parameter are applied in order, so the last one wins. A
  // DATA_RATE entry matches none of the three tests and changes nothing.
  for (unsigned long i = 0; i < list->NumOfParams; ++i) {
    const SCONFIG& item = list->ConfigPtr[i];
    // Any nonzero Value turns loopback on; e.g. 2 is stored as true and GET_CONFIG reads it back
    // as 1.
    if (item.Parameter == LOOPBACK) m_bLoopback = item.Value != 0;
    if (item.Parameter == BIT_SAMPLE_POINT) m_dwBitSamplePoint = item.Value;
    if (item.Parameter == SYNC_JUMP_WIDTH) m_dwSyncJumpWidth = item.Value;
  }
  return STATUS_NOERROR;
}

long CESP32_S3_CAN::GetConfig(SCONFIG_LIST* list) {
  if (list->NumOfParams != 0 && list->ConfigPtr == nullptr) return ERR_NULL_PARAMETER;
  // Every entry is checked before any Value is written, so one unknown parameter leaves the whole
  // list untouched, including the entries before it.
  for (unsigned long i = 0; i < list->NumOfParams; ++i) {
    const unsigned long parameter = list->ConfigPtr[i].Parameter;
    if (parameter != LOOPBACK && parameter != DATA_RATE && parameter != BIT_SAMPLE_POINT &&
        parameter != SYNC_JUMP_WIDTH) {
      return ERR_NOT_SUPPORTED;
    }
  }
  for (unsigned long i = 0; i < list->NumOfParams; ++i) {
    SCONFIG& item = list->ConfigPtr[i];
    switch (item.Parameter) {
      case LOOPBACK: item.Value = m_bLoopback ? 1 : 0; break;
      case BIT_SAMPLE_POINT: item.Value = m_dwBitSamplePoint; break;
      case SYNC_JUMP_WIDTH: item.Value = m_dwSyncJumpWidth; break;
      // Only DATA_RATE reaches the default case, because the first loop already rejected every
      // other parameter.
      default: item.Value = m_dwBaudRate; break;
    }
  }
  return STATUS_NOERROR;
}

// ------------------------------------------------------------------ unused operations

bool CESP32_S3_CAN::OpenPort() {
  DeviceRequest request;
  request.command = tl::kCmdCanOpen;
  request.address = m_routerChannel;
  bool replied = false;
  // Waits up to 10000 ms. The result is the replied flag that DirectCommand fills, not
  // DirectCommand's return value.
  DirectCommand(request, CReplyPath::kNoCommand, 10000, nullptr, &replied);
  return replied;
}

long CESP32_S3_CAN::AddLocalFilter(DWORD FilterType, const PASSTHRU_MSG* pMask,
                                   const PASSTHRU_MSG* pPattern, const PASSTHRU_MSG* pFlowControl,
                                   DWORD* pNumber) {
  // With the J2534 values PASS_FILTER 1, BLOCK_FILTER 2 and FLOW_CONTROL_FILTER 3 this is one
  // range test; any other type is refused before a filter number is taken.
  if (FilterType < PASS_FILTER || FilterType > FLOW_CONTROL_FILTER) return ERR_INVALID_FLAGS;
  LocalFilter entry;
  entry.type = FilterType;
  // Mask, pattern and flow-control message are copied into buffers owned by the entry, so the
  // caller may free its messages after the call; a null pointer leaves that part empty.
  if (pMask) entry.mask.reset(new PASSTHRU_MSG(*pMask));
  if (pPattern) entry.pattern.reset(new PASSTHRU_MSG(*pPattern));
  if (pFlowControl) entry.flowControl.reset(new PASSTHRU_MSG(*pFlowControl));
  // The lock covers only the counter and the map; the copies above are made before it is taken.
  std::lock_guard<std::mutex> lock(m_localFilterMutex);
  // Numbers come from a counter that only rises, so a removed number is not handed out again until
  // the counter wraps.
  const DWORD number = m_dwNextLocalFilter++;
  m_localFilters[number] = std::move(entry);
  if (pNumber) *pNumber = number;
  return STATUS_NOERROR;
}

long CESP32_S3_CAN::RemoveLocalFilter(DWORD number) {
  std::lock_guard<std::mutex> lock(m_localFilterMutex);
  // erase returns the count removed, 0 for a number never given or already removed.
  if (m_localFilters.erase(number) == 0) return ERR_INVALID_FILTER_ID;
  return STATUS_NOERROR;
}

void CESP32_S3_CAN::CAN_PROC(const PASSTHRU_MSG& msg) {
  std::lock_guard<std::mutex> lock(m_localFilterMutex);
  for (const auto& item : m_localFilters) {
    const LocalFilter& f = item.second;
    // A filter without both a mask and a pattern never matches.
    if (!f.mask || !f.pattern) continue;
    const size_t length = std::min<size_t>(f.pattern->DataSize, PASSTHRU_MSG_DATA_SIZE);
    size_t counted = 0;
    // The loop also stops at the end of the message or the mask. A message shorter than the
    // pattern therefore counts fewer bytes than length and does not match; e.g. a 4-byte pattern
    // and a 3-byte message give counted at most 3.
    for (size_t i = 0; i < length && i < msg.DataSize && i < f.mask->DataSize; ++i) {
      const bool equal = (msg.Data[i] & f.mask->Data[i]) == f.pattern->Data[i];
      // For a block filter a byte counts when it differs from the pattern, so a block filter
      // matches only when every compared byte differs.
      if (f.type == BLOCK_FILTER ? !equal : equal) ++counted;
    }
    if (counted != length) continue;
    // Both branches only log; nothing is sent from here.
    if (f.type == FLOW_CONTROL_FILTER && msg.DataSize > 4 && msg.Data[4] == 0x10) {
      CANLOG("CAN_PROC %s", "Sending flow control back to ECU");
    }
    if (msg.DataSize > 4) CANLOG("CAN_PROC, Invalid CAN Response byte: %02X", msg.Data[4]);
  }
}

void CESP32_S3_CAN::printFrame(const uint8_t* record, bool transmitted) {
  const uint32_t flags = tl::GetU32(record);
  const uint32_t id = tl::GetU32(record + 4);
  // The length byte at offset 8 is capped at 8, so at most bytes 9 to 16 of the record are read.
  const unsigned length = std::min<unsigned>(record[8], 8);
  char piece[64];
  std::snprintf(piece, sizeof(piece), "%s(%d)->", transmitted ? "TxFrame" : "RxFrame",
                static_cast<int>(transmitted ? ++m_uTxFrames : ++m_uRxFrames));
  std::string text = piece;
  // Bit 0 of flags chooses the uppercase T, the same bit the receive path turns into CAN_29BIT_ID;
  // e.g. a received id 0x123 with data 01 02 and flags 0 gives RxFrame(1)->t00000123,2,<tick in
  // hex>,0102.
  std::snprintf(piece, sizeof(piece), (flags & 1) ? "T%08X,%d,%X," : "t%08X,%d,%X,", id,
                static_cast<int>(length), GetTickCount());
  text += piece;
  for (unsigned i = 0; i < length; ++i) {
    std::snprintf(piece, sizeof(piece), "%02X", record[9 + i]);
    text += piece;
  }
  CANLOG("CESP32_S3_CAN::printFrame:{%s}", text.c_str());
}
