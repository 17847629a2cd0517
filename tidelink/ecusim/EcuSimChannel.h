// The ECU-simulation channel object of the device link (ProtocolID 0xF002)
// on the device link.
#pragma once

#include <memory>

#include "device/DeviceChannel.h"

class CDeviceLink;

std::shared_ptr<CDeviceChannel> CreateEcuSimChannel(CDeviceLink* link);
