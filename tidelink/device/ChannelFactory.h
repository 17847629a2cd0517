// Creates the protocol channel objects of the ESP32-S3 device link.
//
// Each channel class adds its ProtocolID to CreateDeviceChannel (one case in
// ChannelFactory.cpp); the device link needs no change for a new class.
#pragma once

#include <platform/winapi.h>

#include <memory>

#include "device/DeviceChannel.h"

class CDeviceLink;

// The channel object of a ProtocolID, created on the device link with the build's
// CAN pins; nullptr when the ProtocolID has no channel class.
std::shared_ptr<CDeviceChannel> CreateDeviceChannel(DWORD protocolId, CDeviceLink* link, WORD canRx,
                                                    WORD canTx);
