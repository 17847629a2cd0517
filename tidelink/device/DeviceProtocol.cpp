#include "device/DeviceProtocol.h"

#include "transport/USBTin.h"

namespace tl {

void PackPassThruMsg(uint16_t protocol, uint8_t kind, const PASSTHRU_MSG& msg, std::string& out) {
  PassThruMsgDesc desc;
  desc.dataSize = static_cast<uint32_t>(msg.DataSize);
  desc.ProtocolID = static_cast<uint32_t>(msg.ProtocolID);
  desc.RxStatus = static_cast<uint32_t>(msg.RxStatus);
  desc.TxFlags = static_cast<uint32_t>(msg.TxFlags);
  desc.Timestamp = static_cast<uint32_t>(msg.Timestamp);
  desc.DataSize = static_cast<uint32_t>(msg.DataSize);
  desc.ExtraDataIndex = static_cast<uint32_t>(msg.ExtraDataIndex);
  desc.data = msg.Data;
  CUSBTin::PackPassThruMsg(protocol, kind, desc, out);
}

}  // namespace tl
