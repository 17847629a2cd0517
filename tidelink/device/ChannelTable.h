// The channel table of the ESP32-S3 device link: one row per ProtocolID
// that has a channel class. The factory (device/ChannelFactory.h), the port
// ownership check, the device link's Shutdown order and its
// PassThruGetLastError collection all walk these rows; none of them names a
// channel.
//
// Adding a channel: its class (two files) and one row (AddChannelRow, or a
// line in the built-in rows of ChannelFactory.cpp). The router serves the
// router channels the rows name (ServedRouterChannels): the device link
// hands them to it before it creates a channel.
//
// Threads: the table is guarded; rows are read as copies, so a row added
// while a device link walks the table is seen by the next walk.
#pragma once

#include <platform/winapi.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "device/DeviceChannel.h"
#include "device/ReplyText.h"

class CDeviceLink;

struct ChannelRow {
  DWORD protocolId = 0;
  // Name in texts ("CAN", "SAE J1939", ...).
  const char* name = "unknown";
  // The router channel the channel's receive side listens on and its
  // requests are addressed to; the class takes it from here. The device
  // link has the router serve it when `listens` (a registration on a
  // channel nobody serves is counted, logged and stops a debug build).
  uint32_t routerChannel = 0;
  // Whether the channel's receive side registers on its router channel:
  // false for a channel the adapter carries no traffic for (ISO 9141),
  // whose router channel is then neither served nor registered.
  bool listens = true;
  // The adapter port the channel configures, opens and closes; one port has
  // one owner (0: none).
  DWORD adapterPort = 0;
  // Whether the channel drives the adapter's CAN pins (every such channel
  // runs at one rate: the adapter has one CAN controller on them).
  bool usesCanPins = false;
  // Shutdown and last-error order: lower ranks first.
  int shutdownRank = 0;
  // Whether PassThruGetLastError asks this channel for its text.
  bool reportsLastError = true;
  // The rule its reply path turns the adapter's OKAY and FAIL into reply
  // texts with (device/ReplyText.h); null for a channel with none. The class
  // takes it from here.
  const tl::ReplyTextRule* replyTexts = nullptr;
  // Creates the channel object from this row on the device link with the
  // build's CAN pins.
  std::function<std::shared_ptr<CDeviceChannel>(const ChannelRow& row, CDeviceLink* link,
                                                WORD canRx, WORD canTx)>
      create;
};

// Shutdown ranks of the built-in rows (device/ChannelFactory.cpp) and of the
// ECU-simulation channel's row, which the library adds when it loads
// (ecusim/channel/EcuSimChannel.h): CAN, ISO 15765, J1939, ECU simulation,
// ISO 9141.
constexpr int kCanShutdownRank = 0;
constexpr int kIso15765ShutdownRank = 10;
constexpr int kJ1939ShutdownRank = 20;
constexpr int kEcuSimShutdownRank = 30;
constexpr int kIso9141ShutdownRank = 40;

// Every row, ordered by shutdown rank (rows of equal rank in the order they
// were added).
std::vector<ChannelRow> ChannelRows();
// The row of a ProtocolID; false when there is none (row unchanged).
bool FindChannelRow(DWORD protocolId, ChannelRow* row);
// The row of a built-in ProtocolID (CAN, ISO 15765, J1939, ISO 9141), for a
// channel object made without the factory (tests); a ProtocolID without a
// row gives a row of that ProtocolID alone.
ChannelRow RowOf(DWORD protocolId);
// The router channels the device link has the router serve: the adapter
// channel and the router channel of every row that listens, each once.
std::vector<uint32_t> ServedRouterChannels();
// Adds a row for a channel class outside the built-in rows. False (and
// nothing added) when the ProtocolID already has a row or the row has no
// factory.
bool AddChannelRow(const ChannelRow& row);
// Removes a row added by AddChannelRow; false when there is none.
bool RemoveChannelRow(DWORD protocolId);
// Frees the table (the library's unload when the process goes on; never at
// process exit, where the table outlives every thread that walks it). The
// next use makes the built-in rows again. Only with no device link alive.
void ReleaseChannelRows();
