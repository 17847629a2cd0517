// The ECU-simulation channel object of the device link (ProtocolID 0xF002)
// on a transport hub.
#pragma once

#include <memory>

#include "device/DeviceChannel.h"

class CUSBTin;

std::shared_ptr<CDeviceChannel> CreateEcuSimChannel(CUSBTin* hub);
