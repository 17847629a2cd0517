// The ECU-simulation channel object of the device link (ProtocolID 0xF002)
// on the device link, and its row in the device link's channel table.
#pragma once

#include <memory>

#include "device/DeviceChannel.h"

class CDeviceLink;

struct ChannelRow;

std::shared_ptr<CDeviceChannel> CreateEcuSimChannel(CDeviceLink* link);

// The ECU-simulation channel's row: ProtocolID 0xF002, the CAN port and
// router channel 5 (it plays an ECU on the CAN bus), its reply texts,
// shutdown between J1939 and ISO 9141. The one place its facts are stated.
ChannelRow EcuSimChannelRow();

// Adds the ECU-simulation channel's row (EcuSimChannelRow) to the channel
// table (device/ChannelTable.h), so that PassThruConnect reaches the
// channel. The library calls it when it loads; tests of the table call it
// themselves. Thread-safe; a second call changes nothing. True when the
// table holds the row afterwards.
bool AddEcuSimChannelRow();
