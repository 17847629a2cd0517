#include "ecusim/channel/EcuSimChannel.h"

#include "device/ChannelTable.h"
#include "device/DeviceProtocol.h"
#include "ecusim/channel/ISO15765Process.h"

std::shared_ptr<CDeviceChannel> CreateEcuSimChannel(CDeviceLink* link) {
  return std::make_shared<CISO15765Process>(link);
}

bool AddEcuSimChannelRow() {
  ChannelRow row;
  row.protocolId = tl::kChannelEcuSim;
  row.name = "ECU simulation";
  row.routerChannel = tl::kChannelEcuSim;
  row.adapterPort = tl::kChannelCAN;
  row.shutdownRank = kEcuSimShutdownRank;
  row.reportsLastError = true;
  row.usesCanPins = true;
  row.replyTexts = &tl::kEcuSimReplyTexts;
  row.create = [](CDeviceLink* link, WORD, WORD) { return CreateEcuSimChannel(link); };
  AddChannelRow(row);
  return FindChannelRow(tl::kChannelEcuSim, nullptr);
}
