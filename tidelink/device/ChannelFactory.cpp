#include "device/ChannelFactory.h"

#include <cstdlib>

#include "common/Util.h"
#include "device/DeviceProtocol.h"
#include "device/ESP32_S3_CAN.h"
#include "ecusim/EcuSimChannel.h"
#include "device/ESP32_S3_ISO9141.h"
#include "device/ESP32_S3_SAE_J1939.h"
#include "device/ESP32_S3_UDS.h"

namespace {

// Key UseUDSFilter of section UDS of Passthru.ini: a missing key is written
// back as "1" and reads as set.
bool ReadUseUdsFilter() {
  CUtil* util = CUtil::GetInstance();
  const std::string file = util->GetExeFolder() + "//Passthru.ini";
  const std::string value = util->ReadIni("UDS", "UseUDSFilter", file);
  if (value == "Error") {
    util->WriteIni("UDS", "UseUDSFilter", "1", file, std::string(), false);
    return true;
  }
  return std::strtol(value.c_str(), nullptr, 10) != 0;
}

}  // namespace

std::shared_ptr<CDeviceChannel> CreateDeviceChannel(DWORD protocolId, CDeviceLink* link, WORD canRx,
                                                    WORD canTx) {
  switch (protocolId) {
    case tl::kChannelCAN:
      return std::make_shared<CESP32_S3_CAN>(link, canRx, canTx);
    case tl::kChannelEcuSim:
      return CreateEcuSimChannel(link);
    case tl::kChannelISO9141:
      return std::make_shared<CESP32_S3_ISO9141>(link, canRx, canTx);
    case tl::kChannelISO15765:
      return std::make_shared<CESP32_S3_UDS>(link, canRx, canTx, ReadUseUdsFilter());
    case tl::kChannelJ1939:
      return std::make_shared<CESP32_S3_SAE_J1939>(link, canRx, canTx);
    default:
      return nullptr;
  }
}

DWORD AdapterPortOf(DWORD protocolId) {
  switch (protocolId) {
    case tl::kChannelCAN:
    case tl::kChannelJ1939:
    case tl::kChannelEcuSim:
      return tl::kChannelCAN;
    case tl::kChannelISO15765:
      return tl::kChannelISO15765;
    case tl::kChannelISO9141:
      return tl::kChannelISO9141;
    default:
      return 0;
  }
}

const char* ChannelName(DWORD protocolId) {
  switch (protocolId) {
    case tl::kChannelCAN: return "CAN";
    case tl::kChannelJ1939: return "SAE J1939";
    case tl::kChannelEcuSim: return "ECU simulation";
    case tl::kChannelISO15765: return "ISO 15765";
    case tl::kChannelISO9141: return "ISO 9141";
    default: return "unknown";
  }
}
