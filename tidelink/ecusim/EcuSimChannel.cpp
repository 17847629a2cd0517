/*
 * Makes the device link's ECU-simulation channel, a CISO15765Process over that link.
 */
#include "ecusim/EcuSimChannel.h"

#include "ecusim/ISO15765Process.h"

std::shared_ptr<CDeviceChannel> CreateEcuSimChannel(CDeviceLink* link) {
  return std::make_shared<CISO15765Process>(link);
}
