#include "device/ChannelFactory.h"

#include "device/DeviceProtocol.h"
#include "device/ESP32_S3_CAN.h"

std::shared_ptr<CDeviceChannel> CreateDeviceChannel(DWORD protocolId, CDeviceLink* link, WORD canRx,
                                                    WORD canTx) {
  switch (protocolId) {
    case tl::kChannelCAN:
      return std::make_shared<CESP32_S3_CAN>(link, canRx, canTx);
    default:
      return nullptr;
  }
}
