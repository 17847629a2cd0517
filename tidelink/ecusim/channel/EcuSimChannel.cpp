/*
 * Gives the ECU-simulation channel its factory and its entry in the device link's channel table;
 * both construct a CISO15765Process on the given link. EcuSimChannelRow fills in the row's facts,
 * and AddEcuSimChannelRow registers the row and then confirms it by looking it up.
 */
#include "ecusim/channel/EcuSimChannel.h"

#include "device/ChannelTable.h"
#include "device/DeviceProtocol.h"
#include "ecusim/channel/ISO15765Process.h"

std::shared_ptr<CDeviceChannel> CreateEcuSimChannel(CDeviceLink* link) {
  return std::make_shared<CISO15765Process>(link);
}

ChannelRow EcuSimChannelRow() {
  ChannelRow row;
  row.protocolId = tl::kChannelEcuSim;
  row.name = "ECU simulation";
  row.routerChannel = tl::kChannelCAN;
  row.adapterPort = tl::kChannelCAN;
  row.shutdownRank = kEcuSimShutdownRank;
  row.reportsLastError = true;
  row.usesCanPins = true;
  row.replyTexts = &tl::kEcuSimReplyTexts;
  row.create = [](const ChannelRow& self, CDeviceLink* link, WORD, WORD) {
    return std::make_shared<CISO15765Process>(self, link, CISO15765Process::Options());
  };
  return row;
}

bool AddEcuSimChannelRow() {
  AddChannelRow(EcuSimChannelRow());
  // Success is judged by this lookup, so a row left by an earlier call still gives true.
  return FindChannelRow(tl::kChannelEcuSim, nullptr);
}
