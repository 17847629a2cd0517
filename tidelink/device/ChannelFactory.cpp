#include "device/ChannelFactory.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "common/Util.h"
#include "device/DeviceProtocol.h"
#include "device/ESP32_S3_CAN.h"
#include "device/ESP32_S3_ISO9141.h"
#include "device/ESP32_S3_SAE_J1939.h"
#include "device/ESP32_S3_UDS.h"

namespace {

// Key UseUDSFilter of section UDS of Passthru.ini: a missing key is written
// back as "1" and reads as set.
bool ReadUseUdsFilter() {
  CUtil* util = CUtil::GetInstance();
  const std::string file = util->GetExeFolder() + "//Passthru.ini";
  const std::string value = util->ReadIni("UDS", "UseUDSFilter", file);
  if (value == "Error") {
    util->WriteIni("UDS", "UseUDSFilter", "1", file, std::string(), false);
    return true;
  }
  return std::strtol(value.c_str(), nullptr, 10) != 0;
}


// The built-in rows, in shutdown order: CAN, ISO 15765, J1939, ISO 9141
// (the ECU simulation's row, added when the library loads, comes between
// J1939 and ISO 9141).
std::vector<ChannelRow> BuiltInRows() {
  std::vector<ChannelRow> rows;
  auto add = [&rows](DWORD protocolId, const char* name, uint32_t routerChannel, DWORD port,
                     bool usesCanPins, bool listens, const tl::ReplyTextRule* replyTexts,
                     int rank, decltype(ChannelRow::create) create) {
    ChannelRow row;
    row.protocolId = protocolId;
    row.name = name;
    row.routerChannel = routerChannel;
    row.adapterPort = port;
    row.shutdownRank = rank;
    row.reportsLastError = true;
    row.usesCanPins = usesCanPins;
    row.listens = listens;
    row.replyTexts = replyTexts;
    row.create = std::move(create);
    rows.push_back(std::move(row));
  };
  // Each row states whether it runs on the CAN pins and whether it listens
  // on its router channel. The K-line channel does neither: the adapter
  // carries no K-line traffic.
  add(tl::kChannelCAN, "CAN", tl::kChannelCAN, tl::kChannelCAN, /*usesCanPins=*/true,
      /*listens=*/true, &tl::kCanReplyTexts,
      kCanShutdownRank,
      [](const ChannelRow& row, CDeviceLink* link, WORD rx, WORD tx) {
        return std::make_shared<CESP32_S3_CAN>(row, link, rx, tx);
      });
  add(tl::kChannelISO15765, "ISO 15765", tl::kChannelISO15765, tl::kChannelISO15765,
      /*usesCanPins=*/true, /*listens=*/true, &tl::kIsoReplyTexts, kIso15765ShutdownRank,
      [](const ChannelRow& row, CDeviceLink* link, WORD rx, WORD tx) {
        return std::make_shared<CESP32_S3_UDS>(row, link, rx, tx, ReadUseUdsFilter());
      });
  add(tl::kChannelJ1939, "SAE J1939", tl::kChannelCAN, tl::kChannelCAN, /*usesCanPins=*/true,
      /*listens=*/true, &tl::kJ1939ReplyTexts,
      kJ1939ShutdownRank, [](const ChannelRow& row, CDeviceLink* link, WORD rx, WORD tx) {
        return std::make_shared<CESP32_S3_SAE_J1939>(row, link, rx, tx);
      });
  add(tl::kChannelISO9141, "ISO 9141", tl::kChannelISO9141, tl::kChannelISO9141,
      /*usesCanPins=*/false, /*listens=*/false, &tl::kKlineReplyTexts, kIso9141ShutdownRank,
      [](const ChannelRow& row, CDeviceLink* link, WORD rx, WORD tx) {
        return std::make_shared<CESP32_S3_ISO9141>(row, link, rx, tx);
      });
  return rows;
}

struct Table {
  std::mutex mutex;
  std::vector<ChannelRow> rows = BuiltInRows();
  size_t builtIn = rows.size();
};

// Made on first use and never destroyed by the exit handlers: the device
// link walks the table when the library unloads, which at process exit is
// after those handlers have run. An unload that is not a process exit frees
// it (ReleaseChannelRows).
Table*& TablePointer() {
  static Table* table = nullptr;
  return table;
}

std::mutex& TablePointerMutex() {
  static std::mutex mutex;  // trivially destroyed: usable at any time
  return mutex;
}

Table& TheTable() {
  std::lock_guard<std::mutex> lock(TablePointerMutex());
  Table*& table = TablePointer();
  if (table == nullptr) table = new Table;
  return *table;
}

}  // namespace

void ReleaseChannelRows() {
  Table* table = nullptr;
  {
    std::lock_guard<std::mutex> lock(TablePointerMutex());
    std::swap(table, TablePointer());
  }
  delete table;
}

std::vector<ChannelRow> ChannelRows() {
  Table& t = TheTable();
  std::vector<ChannelRow> rows;
  {
    std::lock_guard<std::mutex> lock(t.mutex);
    rows = t.rows;
  }
  std::stable_sort(rows.begin(), rows.end(), [](const ChannelRow& a, const ChannelRow& b) {
    return a.shutdownRank < b.shutdownRank;
  });
  return rows;
}

bool FindChannelRow(DWORD protocolId, ChannelRow* row) {
  Table& t = TheTable();
  std::lock_guard<std::mutex> lock(t.mutex);
  for (const ChannelRow& r : t.rows) {
    if (r.protocolId != protocolId) continue;
    if (row) *row = r;
    return true;
  }
  return false;
}

bool AddChannelRow(const ChannelRow& row) {
  if (!row.create) return false;
  Table& t = TheTable();
  std::lock_guard<std::mutex> lock(t.mutex);
  for (const ChannelRow& r : t.rows)
    if (r.protocolId == row.protocolId) return false;
  t.rows.push_back(row);
  return true;
}

bool RemoveChannelRow(DWORD protocolId) {
  Table& t = TheTable();
  std::lock_guard<std::mutex> lock(t.mutex);
  // The built-in rows stay.
  for (size_t i = t.builtIn; i < t.rows.size(); ++i) {
    if (t.rows[i].protocolId != protocolId) continue;
    t.rows.erase(t.rows.begin() + static_cast<std::ptrdiff_t>(i));
    return true;
  }
  return false;
}

std::shared_ptr<CDeviceChannel> CreateDeviceChannel(DWORD protocolId, CDeviceLink* link, WORD canRx,
                                                    WORD canTx) {
  ChannelRow row;
  if (!FindChannelRow(protocolId, &row)) return nullptr;
  return row.create(row, link, canRx, canTx);
}

ChannelRow RowOf(DWORD protocolId) {
  ChannelRow row;
  if (!FindChannelRow(protocolId, &row)) row.protocolId = protocolId;
  return row;
}

std::vector<uint32_t> ServedRouterChannels() {
  std::vector<uint32_t> served = {tl::kChannelAdapter};
  for (const ChannelRow& row : ChannelRows()) {
    if (!row.listens) continue;
    if (std::find(served.begin(), served.end(), row.routerChannel) == served.end())
      served.push_back(row.routerChannel);
  }
  return served;
}

DWORD AdapterPortOf(DWORD protocolId) {
  ChannelRow row;
  return FindChannelRow(protocolId, &row) ? row.adapterPort : 0;
}

const char* ChannelName(DWORD protocolId) {
  ChannelRow row;
  return FindChannelRow(protocolId, &row) ? row.name : "unknown";
}
