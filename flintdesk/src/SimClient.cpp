// The J2534 client's commands for the simulator tool on the adapter
// channel: the SET_SIM_* vendor commands and the table upload.
#include <cstdio>
#include <cstring>

#include "flintdesk/J2534Client.h"

// Sends the baud text as it is, with its byte count as the length.
long CJ2534Client::SetSimCanBaud(unsigned long channelID, const std::string& text, std::string* reply) {
  return IoctlText(channelID, SET_SIM_BAUD, uint16_t(text.size()), text.c_str(), reply);
}

namespace {
// Formats the value as decimal text and sends it with its length; a pin of 5 becomes "5" with
// length 1. Twenty-four bytes hold any long, including its sign and terminator.
long SendNumber(CJ2534Client* client, unsigned long channelID, unsigned long ioctlID, long value,
                std::string* reply) {
  char text[24];
  snprintf(text, sizeof(text), "%ld", value);
  return client->IoctlText(channelID, ioctlID, uint16_t(strlen(text)), text, reply);
}
}  // namespace

long CJ2534Client::SetSimCanTxPin(unsigned long c, uint8_t pin, std::string* r) {
  return SendNumber(this, c, SET_SIM_CAN_TX_PIN, long(pin), r);
}
long CJ2534Client::SetSimCanRxPin(unsigned long c, uint8_t pin, std::string* r) {
  return SendNumber(this, c, SET_SIM_CAN_RX_PIN, long(pin), r);
}
// Any nonzero on sends "1", and zero sends "0".
long CJ2534Client::SetSimIso15765Log(unsigned long c, uint8_t on, std::string* r) {
  return SendNumber(this, c, SET_SIM_ISO15765_LOG, on != 0 ? 1 : 0, r);
}
long CJ2534Client::SetSimIso14229Log(unsigned long c, uint8_t on, std::string* r) {
  return SendNumber(this, c, SET_SIM_ISO14229_LOG, on != 0 ? 1 : 0, r);
}
long CJ2534Client::SetSimTxId(unsigned long c, int32_t id, std::string* r) {
  return SendNumber(this, c, SET_SIM_TX_ID, long(id), r);
}
long CJ2534Client::SetSimRxId(unsigned long c, int32_t id, std::string* r) {
  return SendNumber(this, c, SET_SIM_RX_ID, long(id), r);
}

// Sends one simulator table entry as a single message: the sid goes in TxFlags and the did as four
// bytes, most significant first (did 0xF190 gives 00 00 F1 90), followed by the value.
long CJ2534Client::WriteEcuEntry(unsigned long channelID, uint8_t sid, uint32_t did, size_t length,
                                 const void* value) {
  if (!IsLoaded()) return ERR_DEVICE_NOT_CONNECTED;
  // The cap leaves room for the four-byte did in front of the value.
  if (length > PASSTHRU_MSG_DATA_SIZE - 4 || (length > 0 && value == nullptr)) return ERR_INVALID_MSG;
  PASSTHRU_MSG msg;
  memset(&msg, 0, sizeof(msg));
  msg.ProtocolID = TL_PROTOCOL_SIM_TABLE;
  msg.TxFlags = sid;
  msg.DataSize = 4 + length;
  msg.Data[0] = uint8_t(did >> 24);
  msg.Data[1] = uint8_t(did >> 16);
  msg.Data[2] = uint8_t(did >> 8);
  msg.Data[3] = uint8_t(did);
  if (length > 0) memcpy(msg.Data + 4, value, length);
  unsigned long count = 1;
  return WriteMsgs(channelID, &msg, &count, 1000);
}
