// SAE J1939 channel: transmit dispatch, frame sending, receive thread, read,
// filters, ioctls.
#include "device/ESP32_S3_SAE_J1939.h"
#include "device/ReplyText.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "common/CrcUtil.h"
#include "common/FileLogMsg.h"

namespace {

#define J1939LOG(...) CFileLogMsg::GetInstance()->Log(CFileLogMsg::LEVEL_INFO, __VA_ARGS__)

// Prefix shared by the ProcessJ1939TxFrame log lines that name the PGN.
const char kTxPrefix[] = "\r\n CESP32_S3_SAE_J1939::ProcessJ1939TxFrame:";

// For these three IoctlIDs the input is base64-decoded into the payload, and a null input is
// refused.
bool VendorIoctlWithInput(DWORD id) { return id == 0xA004 || id == 0xA006 || id == 0xA103; }
// These three go out with no payload; any id in neither list gets ERR_INVALID_IOCTL_ID.
bool VendorIoctlWithoutInput(DWORD id) { return id == 0xA005 || id == 0xA101 || id == 0xA102; }

}  // namespace

// Delegates with the row of the J1939 channel and keeps the pins given.
CESP32_S3_SAE_J1939::CESP32_S3_SAE_J1939(CDeviceLink* link, WORD canRx, WORD canTx)
    : CESP32_S3_SAE_J1939(RowOf(tl::kChannelJ1939), link, canRx, canTx) {}

CESP32_S3_SAE_J1939::CESP32_S3_SAE_J1939(const ChannelRow& row, CDeviceLink* link, WORD canRx,
                                         WORD canTx)
    : CMessageChannel(row, link, true, kMaxReceived, "CESP32_S3_SAE_J1939"),
      m_config(CChannelConfig::J1939Parameters(), true),
      m_wCanRx(canRx),
      m_wCanTx(canTx) {
  // The lambda given to StartReceiving only writes a log line.
  StartReceiving([] { J1939LOG("CISO15765Channel::ProcessRxThread:%s", "RxThread Terminated"); });
}

CESP32_S3_SAE_J1939::~CESP32_S3_SAE_J1939() { Shutdown(); }

// ------------------------------------------------------------------ identifiers

j1939::IdFields CESP32_S3_SAE_J1939::ProcessJ1939(uint32_t id) {
  // DecodeId does the decoding; this method only logs the fields and returns them.
  const j1939::IdFields f = j1939::DecodeId(id);
  J1939LOG(f.extendedDataPage ? "\r\n CESP32_S3_SAE_J1939::ProcessJ1939: Extended Data Pager true"
                              : "\r\n CESP32_S3_SAE_J1939::ProcessJ1939: Extended Data Pager false");
  // A PDU format below 240 is PDU1, addressed to one destination; 240 and above is PDU2,
  // broadcast.
  if (f.pduFormat < 240) {
    J1939LOG("\r\n CESP32_S3_SAE_J1939::ProcessJ1939: PDU1(peer to peer communications)->PGN(%x),DA(%x)",
             f.pgn, f.da);
  } else {
    J1939LOG("\r\n CESP32_S3_SAE_J1939::ProcessJ1939: PDU2(broadcast communications)->PGN(%x),DA(%x)",
             f.pgn, f.da);
  }
  J1939LOG("\r\n CESP32_S3_SAE_J1939::ProcessJ1939: CANID(%X), Priority(%x),SA(%x),DA(%x),PGN(%x)",
           id, f.priority, f.sa, f.da, f.pgn);
  return f;
}

// ------------------------------------------------------------------ sending

long CESP32_S3_SAE_J1939::Call(const DeviceRequest& request, uint32_t timeoutMs, char* pOutput,
                               uint32_t altCommand) {
  DeviceReply reply;
  const long result = m_replies.Call(request, timeoutMs, &reply, altCommand);
  // Tag 0 means no reply arrived; the status is returned untouched, and neither pOutput nor the
  // last errors change.
  if (reply.tag == 0) return result;  // no reply: time-out, not sent or closed
  if (result == STATUS_NOERROR) {
    // On success the reply text, if any, goes to pOutput as base64; last errors are left alone.
    if (reply.hasText) tl::WriteBase64(pOutput, reply.text);
    return result;
  }
  // A CRC error status is returned without recording any reply text.
  if (result == tl::kStatusCrcError) return result;
  // On any other failure the adapter's text goes both to the last errors and to pOutput.
  if (reply.hasText) {
    m_lastErrors.Push(reply.text);
    tl::WriteBase64(pOutput, reply.text);
  }
  return result;
}

long CESP32_S3_SAE_J1939::CAN_Send_Message(uint32_t id, size_t length, const uint8_t* data) {
  // One CAN frame carries at most 8 data bytes; nothing longer is cut down.
  if (length > j1939::kMaxFrameData) return ERR_INVALID_MSG;
  DeviceRequest r;
  r.command = tl::kCmdCanSendOne;
  r.argument = 0;
  r.address = m_routerChannel;
  // The payload is the identifier, most significant byte first, then the data; e.g. id 0x18EAFF00
  // with data 00 EE 00 gives the 7 bytes 18 EA FF 00 00 EE 00.
  r.payload.push_back(static_cast<char>(id >> 24));
  r.payload.push_back(static_cast<char>(id >> 16));
  r.payload.push_back(static_cast<char>(id >> 8));
  r.payload.push_back(static_cast<char>(id));
  r.payload.append(reinterpret_cast<const char*>(data), length);

  char head[32];
  std::snprintf(head, sizeof(head), "CAN ID:%X  ", id);
  const std::string frameText = head + j1939::HexBytes(data, length);
  J1939LOG("\r\n CESP32_S3_SAE_J1939::CAN_Send_Message{%s}", frameText.c_str());

  DeviceReply reply;
  // Waits up to kFrameWaitMs for the adapter to answer this one frame.
  const long result = m_replies.Call(r, kFrameWaitMs, &reply);
  if (result == STATUS_NOERROR) {
    std::snprintf(head, sizeof(head), "Send OK");
    J1939LOG("\r\n CESP32_S3_SAE_J1939::CAN_Send_Message{%s}", head);
  } else if (reply.tag == tl::kTagFail) {
    J1939LOG("\r\n CESP32_S3_SAE_J1939::CAN_Send_Message Send Not OK{%s}", reply.text.c_str());
    if (result != tl::kStatusCrcError && reply.hasText) m_lastErrors.Push(reply.text);
  }
  return result;
}

long CESP32_S3_SAE_J1939::SendTransportSession(uint32_t id, const uint8_t* data, size_t size) {
  // The session is opened before the frame goes out, so it exists even when the send fails.
  m_j1939.OpenTransmitSession(id, data, size);
  return CAN_Send_Message(id, size, data);
}

long CESP32_S3_SAE_J1939::SAE_J1939_Send_Request_DM14(const j1939::IdFields& f,
                                                      const uint8_t* data, size_t size) {
  // The fields are parsed from the caller's bytes and rebuilt by BuildDm14; the frame that goes
  // out is the rebuilt one, not the caller's bytes.
  const j1939::Dm14Fields d = j1939::ParseDm14(data, size);
  J1939LOG("\r\n CESP32_S3_SAE_J1939::SAE_J1939_Send_Request_DM14: Memory Length(%d), Pointer Type(%d), Command(%X), SAE Reserved(%d),Memory Pointer(%X),Pointer Extension(%X),Key-User Leve(%X)",
           d.length, d.pointerType, d.command, d.reserved, d.pointer, d.extension, d.key);
  const std::vector<uint8_t> frame = j1939::BuildDm14(d);
  // The identifier comes from Dm14Id with the destination and source of the original identifier.
  return CAN_Send_Message(j1939::Dm14Id(f.da, f.sa), frame.size(), frame.data());
}

long CESP32_S3_SAE_J1939::ProcessJ1939TxFrame(uint32_t id, const uint8_t* data, size_t size,
                                              bool sendTpCm) {
  const j1939::IdFields f = j1939::DecodeId(id);
  J1939LOG("\r\n CESP32_S3_SAE_J1939::ProcessJ1939TxFrame: Priority(%X), PGN(%X), DA(%X), SA(%X),yLen(%d),Data{%s}",
           f.priority, f.pgn, f.da, f.sa, static_cast<int>(size), j1939::HexBytes(data, size).c_str());
  // One write is one frame: over 8 data bytes it is refused, nothing sent.
  if (size > j1939::kMaxFrameData) {
    J1939LOG("%s%d data bytes do not fit one frame", kTxPrefix, static_cast<int>(size));
    // Refused before the PGN switch, so an oversized write neither records its source address nor
    // opens a session.
    return ERR_INVALID_MSG;
  }
  const char* name = nullptr;
  switch (f.pgn) {
    // For TP.CM the source address is recorded before anything is sent; with sendTpCm false only
    // the session is opened.
    case j1939::kPgnTpCm:
      J1939LOG("%sPGN_TP_CM", kTxPrefix);
      m_j1939.AddOwnAddress(f.sa);
      if (!sendTpCm) {
        m_j1939.OpenTransmitSession(id, data, size);
        return STATUS_NOERROR;
      }
      return SendTransportSession(id, data, size);
    case j1939::kPgnDm14:
      J1939LOG("%sPGN_DM14", kTxPrefix);
      m_j1939.AddOwnAddress(f.sa);
      return SAE_J1939_Send_Request_DM14(f, data, size);
    // These PGNs only choose the name for the log; all of them go out below as one unchanged
    // frame.
    case j1939::kPgnAck: name = "PGN_ACKNOWLEDGEMENT"; break;
    case j1939::kPgnDm16: name = "PGN_DM16"; break;
    case j1939::kPgnDm15: name = "PGN_DM15"; break;
    case j1939::kPgnRequest: name = "PGN_REQUEST"; break;
    case j1939::kPgnTpDt: name = "PGN_TP_DT"; break;
    case j1939::kPgnDm1: name = "PGN_DM1"; break;
    case j1939::kPgnDm2: name = "PGN_DM2"; break;
    case j1939::kPgnSoftwareId: name = "PGN_SOFTWARE_IDENTIFICATION"; break;
    case j1939::kPgnAddressClaimed: name = "PGN_ADDRESS_CLAIMED"; break;
    case j1939::kPgnProprietaryA: name = "PGN_PROPRIETARY_A"; break;
    // Any other PGN is refused: nothing is sent and the source address is not recorded.
    default:
      J1939LOG("%sUNKNOWN", kTxPrefix);
      return ERR_NOT_SUPPORTED;
  }
  J1939LOG("%s%s", kTxPrefix, name);
  // Sent as it is, one frame; transfers to the source address are
  // collected from now on.
  m_j1939.AddOwnAddress(f.sa);
  // With sendTpCm false the source address is still recorded, but nothing is sent.
  if (!sendTpCm) return STATUS_NOERROR;
  return CAN_Send_Message(id, size, data);
}

long CESP32_S3_SAE_J1939::SendpassthruMsg(const PASSTHRU_MSG* pMsg, DWORD NumMsgs, DWORD,
                                          DWORD* pAccepted) {
  if (pAccepted) *pAccepted = 0;
  if (pMsg == nullptr) return ERR_NULL_PARAMETER;
  // DataSize must hold at least the 4-byte identifier. Only pMsg[0] is processed, whatever NumMsgs
  // is, so pAccepted is at most 1.
  if (NumMsgs == 0 || pMsg->DataSize < 4 || pMsg->DataSize > tl::kMaxPayload) return ERR_INVALID_MSG;
  const uint32_t id = j1939::IdFromData(pMsg->Data);
  ProcessJ1939(id);
  // The identifier is the first four data bytes; everything after it is the frame data, e.g.
  // DataSize 11 gives 7 data bytes.
  const long result = ProcessJ1939TxFrame(id, pMsg->Data + 4, pMsg->DataSize - 4, true);
  if (result == STATUS_NOERROR && pAccepted) *pAccepted = 1;
  return result;
}

// ------------------------------------------------------------------ receiving

CReceivedMessages::Message CESP32_S3_SAE_J1939::DeliveredMessage(const uint8_t* idBytes,
                                                                 uint64_t timestamp,
                                                                 const std::vector<uint8_t>& data) {
  CReceivedMessages::Message msg;
  msg.protocolId = J1939_PS;
  // param64 is cut to 32 bits for the timestamp.
  msg.timestamp = static_cast<uint32_t>(timestamp);
  // Four identifier bytes, then the data; rxStatus and extraDataIndex keep their defaults.
  msg.data.assign(reinterpret_cast<const char*>(idBytes), 4);
  msg.data.append(reinterpret_cast<const char*>(data.data()), data.size());
  return msg;
}

void CESP32_S3_SAE_J1939::HandleMessage(const RoutedMessage& m) {
  const uint32_t length = std::min<uint32_t>(m.length, tl::kMaxPayload);
  if (m.tag == tl::kTagOkay || m.tag == tl::kTagFail) {
    // Replies go to the waiting caller and are not queued for reading.
    m_replies.OfferMessage(m);
    return;
  }
  if (m.tag != tl::kTagWrte) return;
  J1939LOG("CESP32_S3_SAE_J1939::SendpassthruMsg:WRTE Msg Event(%X)", m.command);
  // Only the CAN frames event yields messages; any other event is logged above and then dropped.
  if (m.command != tl::kCmdCanFrames) return;
  // One frame: [identifier][data]; a frame without a whole identifier is
  // ignored.
  if (length >= 4) {
    const uint32_t id = j1939::IdFromData(m.payload);
    ProcessJ1939(id);
    std::vector<uint8_t> delivered;
    uint32_t deliveredId = id;
    // OnFrame decides whether this frame yields a message to deliver and fills its bytes.
    // deliveredId starts as the frame's own identifier and OnFrame may change it; nothing is
    // queued when it returns false.
    if (m_j1939.OnFrame(id, m.payload + 4, length - 4, delivered, &deliveredId)) {
      const uint8_t idBytes[4] = {static_cast<uint8_t>(deliveredId >> 24),
                                  static_cast<uint8_t>(deliveredId >> 16),
                                  static_cast<uint8_t>(deliveredId >> 8),
                                  static_cast<uint8_t>(deliveredId)};
      CReceivedMessages::Message msg = DeliveredMessage(idBytes, m.param64, delivered);
      J1939LOG("\r\n CESP32_S3_SAE_J1939::ProcessESP32_S3RxThread: Length (%d), {%s} \r\n ",
               static_cast<int>(msg.data.size()),
               j1939::HexBytes(delivered.data(), delivered.size()).c_str());
      m_received.Push(std::move(msg));
    }
  }
  // Logs the queue size after every CAN frames event with at least 4 bytes or fewer, whether or
  // not a message was queued.
  J1939LOG("\r\n CESP32_S3_SAE_J1939::ProcessESP32_S3RxThread: CANMSGRxFifo %d \r\n ",
           static_cast<int>(m_received.Size()));
}

long CESP32_S3_SAE_J1939::ReceivepassthruMsg(PASSTHRU_MSG* pMsg, DWORD* requested, DWORD* count,
                                             DWORD Timeout) {
  if (pMsg == nullptr || requested == nullptr || count == nullptr) return ERR_NULL_PARAMETER;
  // Expiry runs on each read, so a transfer that stalls is timed out even when no further frame
  // arrives.
  m_j1939.ExpireSessions();  // time-outs are logged even when no frame comes
  J1939LOG("CESP32_S3_SAE_J1939::ReceivepassthruMsg Count(%ld),Q(%ld), wait(%ld)",
           static_cast<long>(*requested), static_cast<long>(m_received.Size()),
           static_cast<long>(Timeout));
  // With a Timeout of 0 the read returns what is queued without waiting.
  return m_received.Read(pMsg, *requested, count, Timeout, CReceivedMessages::WakeRule::kAll);
}

// ------------------------------------------------------------------ port, filters, ioctls

long CESP32_S3_SAE_J1939::PassThruConnect(DWORD BaudRate, DWORD Flags, WORD, WORD) {
  // The data rate is stored before the port is configured, so GET_CONFIG reports it even when
  // configure fails.
  m_config.SetDataRate(BaudRate);
  DeviceRequest configure;
  configure.command = tl::kCmdCanConfigure;
  configure.address = m_routerChannel;
  // Same payload layout as the K-line configure: the pins kept at construction, then the baud rate
  // and the flags; the pins passed to this call are ignored.
  tl::PutU16(configure.payload, m_wCanRx);
  tl::PutU16(configure.payload, m_wCanTx);
  tl::PutU32(configure.payload, static_cast<uint32_t>(BaudRate));
  tl::PutU32(configure.payload, static_cast<uint32_t>(Flags));
  const long result = Call(configure, kPortWaitMs);
  // The port is opened only after configure succeeds; a failed configure is returned and open is
  // not sent.
  if (result != STATUS_NOERROR) return result;
  return OpenPort();
}

long CESP32_S3_SAE_J1939::OpenPort() {
  DeviceRequest open;
  open.command = tl::kCmdCanOpen;
  open.address = m_routerChannel;
  return Call(open, kPortWaitMs);
}

long CESP32_S3_SAE_J1939::PassThruDisconnect(DWORD timeoutMs) {
  DeviceRequest close;
  close.command = tl::kCmdCanClose;
  close.address = m_routerChannel;
  // The close waits for a reply up to the caller's timeout, unlike the ISO 9141 channel, which
  // returns at once.
  return Call(close, timeoutMs);
}

long CESP32_S3_SAE_J1939::PassThruStartMsgFilter(DWORD FilterType, const PASSTHRU_MSG* pMaskMsg,
                                                 const PASSTHRU_MSG* pPatternMsg,
                                                 const PASSTHRU_MSG*, DWORD* pFilterID) {
  // A null mask or pattern gives ERR_FAILED before the type is looked at.
  if (pMaskMsg == nullptr || pPatternMsg == nullptr) return ERR_FAILED;
  if (FilterType != PASS_FILTER && FilterType != BLOCK_FILTER && FilterType != FLOW_CONTROL_FILTER) {
    return STATUS_NOERROR;
  }
  // The identifiers are the first four data bytes of mask and pattern.
  if (pMaskMsg->DataSize < 4 || pPatternMsg->DataSize < 4) return ERR_INVALID_MSG;
  DeviceRequest r;
  r.command = tl::kCmdCanFilter;
  r.argument = PASS_FILTER;
  r.address = m_routerChannel;
  // The caller's *pFilterID is the number sent to the adapter (0 when pFilterID is null); it is
  // read, not written back.
  r.param1 = pFilterID ? static_cast<uint32_t>(*pFilterID) : 0;
  r.payload = j1939::BuildFilterPayload(pMaskMsg->Data, pPatternMsg->Data);
  const DWORD filterId = static_cast<DWORD>(r.param1);
  const long result = Call(r, kFilterWaitMs);
  if (result == STATUS_NOERROR) {
    // The id is recorded only after the adapter accepts it, so CLEAR_MSG_FILTERS stops only
    // filters the adapter took.
    m_filterIds.Add(filterId);
  } else if (result == ERR_TIMEOUT) {
    // The adapter may still accept it: remove it again, so that nothing
    // filters that the application does not know of; kept until that
    // removal is answered, so that CLEAR_MSG_FILTERS stops it.
    m_filterIds.Add(filterId);
    // If the stop fails outright the id is forgotten. A successful stop already forgot it, and any
    // other result keeps it for CLEAR_MSG_FILTERS.
    if (PassThruStopMsgFilter(filterId) == ERR_FAILED) m_filterIds.Forget(filterId);
  }
  return result;
}

long CESP32_S3_SAE_J1939::PassThruStopMsgFilter(DWORD FilterID) {
  DeviceRequest r;
  r.command = tl::kCmdCanFilterRemove;
  r.argument = static_cast<uint32_t>(FilterID);
  r.address = m_routerChannel;
  const long result = Call(r, kFilterWaitMs);
  // Only a successful stop drops the id, so a failed or timed-out stop leaves it for a later
  // CLEAR_MSG_FILTERS.
  if (result == STATUS_NOERROR) m_filterIds.Forget(FilterID);
  return result;
}

bool CESP32_S3_SAE_J1939::HoldsFilter(DWORD FilterID) {
  return m_filterIds.Holds(FilterID);
}

long CESP32_S3_SAE_J1939::PassThruIoctl(DWORD IoctlID, void* pInput, void* pOutput, DWORD) {
  char* output = static_cast<char*>(pOutput);
  long common = STATUS_NOERROR;
  // Common IoctlIDs are answered here and never reach the switch.
  if (tl::CommonIoctlResult(IoctlID, &common)) return common;
  switch (IoctlID) {
    case GET_CONFIG:
      return m_config.Get(static_cast<SCONFIG_LIST*>(pInput));
    case SET_CONFIG:
      return m_config.Set(static_cast<const SCONFIG_LIST*>(pInput));
    case CLEAR_TX_BUFFER:      // frames go out at once
    case CLEAR_PERIODIC_MSGS:  // no periodic message runs
      return STATUS_NOERROR;
    case CLEAR_MSG_FILTERS:
      // StopEach calls PassThruStopMsgFilter for each held id and returns what StopEach makes of
      // those results.
      return m_filterIds.StopEach([this](DWORD id) { return PassThruStopMsgFilter(id); });
    default:
      break;
  }
  // CLEAR_RX_BUFFER is handled after the switch with the same effect a case would have; it also
  // logs the queue size.
  if (IoctlID == CLEAR_RX_BUFFER) {
    J1939LOG("CESP32_S3_SAE_J1939::PassThruIoctl:clear fifo Avilable(%ld)",
             static_cast<long>(m_received.Size()));
    m_received.Clear();
    return STATUS_NOERROR;
  }
  DeviceRequest r;
  // Vendor ioctls go out as command 0 to address 0, with the IoctlID as argument, not to the
  // channel's router address.
  r.command = 0;
  r.argument = static_cast<uint32_t>(IoctlID);
  r.address = 0;
  if (VendorIoctlWithInput(IoctlID)) {
    if (pInput == nullptr) return ERR_NULL_PARAMETER;
    r.payload = CrcUtil::GetInstance()->base64_decode(static_cast<const char*>(pInput));
    // A decoded input longer than kMaxPayload is refused before anything is sent.
    if (r.payload.size() > tl::kMaxPayload) return ERR_INVALID_MSG;
  } else if (!VendorIoctlWithoutInput(IoctlID)) {
    return ERR_INVALID_IOCTL_ID;
  }
  // The adapter answers with command 0 and the IoctlID as argument.
  return Call(r, kIoctlWaitMs, output);
}

// ------------------------------------------------------------------ unused operations

long CESP32_S3_SAE_J1939::ProcessJ1939TxFrameNoSend(uint32_t id, const uint8_t* data, size_t size) {
  // The same checks and the address recording as a write, with sendTpCm false, so no frame is
  // sent.
  return ProcessJ1939TxFrame(id, data, size, false);
}

long CESP32_S3_SAE_J1939::SAE_J1939_Send_Response_DM15(uint8_t da, uint8_t sa,
                                                       const j1939::Dm15Fields& f) {
  const std::vector<uint8_t> frame = j1939::BuildDm15(f);
  // The frame is built from the given fields and sent with the identifier from Dm15Id, destination
  // and source as given.
  return CAN_Send_Message(j1939::Dm15Id(da, sa), frame.size(), frame.data());
}

long CESP32_S3_SAE_J1939::SendTransportRecord(uint8_t da, const j1939::TpSession& s) {
  const std::vector<uint8_t> frame = j1939::BuildTpCm(s);
  // The destination goes into bits 8 to 15 and the session's address into bits 0 to 7; e.g. da
  // 0x25 with address 0x00 gives 0x1CEC2500.
  const uint32_t id = 0x1CEC0000u | (static_cast<uint32_t>(da) << 8) | s.address;
  return CAN_Send_Message(id, frame.size(), frame.data());
}
