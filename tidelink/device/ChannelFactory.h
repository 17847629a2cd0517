// Creates the protocol channel objects of the ESP32-S3 device link, from
// the channel table (device/ChannelTable.h): a new channel class adds its
// row there; the device link needs no change.
#pragma once

#include <platform/winapi.h>

#include <memory>

#include "device/ChannelTable.h"

// The channel object of a ProtocolID, created on the device link with the build's
// CAN pins; nullptr when the ProtocolID has no channel class.
std::shared_ptr<CDeviceChannel> CreateDeviceChannel(DWORD protocolId, CDeviceLink* link, WORD canRx,
                                                    WORD canTx);

// The adapter port (router channel) a ProtocolID's channel configures, opens
// and closes: CAN, SAE J1939 and the ECU simulation all hold the CAN port
// (5), ISO 15765 its own port (6), ISO 9141 the K-line port (3); 0 for none.
// One port has one owner: the device link refuses a second channel on a
// port another channel holds (ERR_CHANNEL_IN_USE), so that no channel
// reconfigures or closes a port under another.
DWORD AdapterPortOf(DWORD protocolId);

// The name of a ProtocolID's channel in texts ("CAN", "SAE J1939", ...).
const char* ChannelName(DWORD protocolId);
