/*
 * Serves the simulated ECU's read-data-by-identifier (0x22) answers from a file-backed table. The
 * table is loaded on first use and seeded with two default rows when empty. RebuildSnapshotLocked
 * copies its records into m_snapshot and reapplies the responses set through the channel, kept in
 * m_responses, so they survive reloads. Lookups first reload the file if it changed, then scan the
 * snapshot for a row whose request text starts with the DID. Public methods take the recursive
 * m_mutex, and the Locked helpers expect it held.
 */
#include "ecusim/SimDidTable.h"

#include <cstring>

#include <platform/winapi.h>

#include "common/FileLogMsg.h"

namespace {

SimDidTable* g_table = nullptr;
std::mutex g_tableMutex;

constexpr uint32_t kSidReadDataByIdentifier = 0x22;
constexpr uint32_t kAddRow = 1;
constexpr uint32_t kSetResponse = 2;
// Each byte takes two hex characters, and one character is kept for the terminator: a field of N
// characters holds (N-1)/2 bytes.
constexpr size_t kMaxResponseBytes = (sizeof(DidRecord::ecu_did_resp) - 1) / 2;

// The row's DID: the first two bytes of its decoded request text; false
// when the text is empty, not hexadecimal or shorter than two bytes.
bool RowDid(const DidRecord& record, uint32_t& did) {
  const std::string req = ecusim::GetField(record.ecu_did_req, sizeof(record.ecu_did_req));
  if (req.empty()) return false;
  std::string bytes;
  if (!ecusim::DecodeHex(req, bytes) || bytes.size() < 2) return false;
  // Example: "F40D" decodes to F4 0D, giving DID 0xF40D, and bytes after the first two are
  // ignored.
  did = (static_cast<uint32_t>(static_cast<uint8_t>(bytes[0])) << 8) |
        static_cast<uint8_t>(bytes[1]);
  return true;
}

CECU_Sim_0x22_DID_table DefaultRow(const char* req, const char* resp, const char* name,
                                   const char* unit) {
  CECU_Sim_0x22_DID_table row;
  row.ecu_did_req = req;
  row.ecu_did_resp = resp;
  row.ecu_did_name = name;
  row.ecu_did_unit = unit;
  row.ecu_did_fomula = "None";
  row.ecu_did_notes = "None";
  return row;
}

// The two rows an empty table gets, under new keys.
void AddDefaultRows(CECU_Sim_DIDUsr& table) {
  // Each row is a copy, so each gets its own freshly made key.
  for (CECU_Sim_0x22_DID_table row :
       {DefaultRow("F190", "57304C3030303034334D42353431333236", "Vin", "None"),
        DefaultRow("F40D", "55", "Vehicle Speed", "km/h")}) {
    row.clsid = plat::NewUuidText();
    table.ECU_Sim_DID[row.clsid] = row;
  }
}

}  // namespace

SimDidTable* SimDidTable::GetInstance() {
  std::lock_guard<std::mutex> lock(g_tableMutex);
  if (g_table == nullptr) g_table = new SimDidTable();
  return g_table;
}

void SimDidTable::ReleaseInstance() {
  std::lock_guard<std::mutex> lock(g_tableMutex);
  delete g_table;
  g_table = nullptr;
}

CECU_Sim_DID_Use* SimDidTable::Table() {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  LoadDefaultsLocked();
  return m_pTable.get();
}

void SimDidTable::LoadDefaults() {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  LoadDefaultsLocked();
}

void SimDidTable::LoadDefaultsLocked() {
  // Once m_pTable is set, later calls return at once. If constructing it throws, it stays null and
  // the next call tries again.
  if (m_pTable) return;
  try {
    m_pTable.reset(new CECU_Sim_DID_Use());
    m_pTable->DisableSaveOnDestroy();
    if (m_pTable->Root().ECU_Sim_DID.empty()) {
      // The default rows go to the file under its one rule; a table that
      // another process filled meanwhile is taken as it is.
      std::string why;
      const bool saved = m_pTable->UpdateFile(
          m_pTable->FilePath(),
          [](CECU_Sim_DIDUsr& table, std::string*) {
            if (table.ECU_Sim_DID.empty()) AddDefaultRows(table);
            return true;
          },
          &why);
      if (!saved) {
        CFileLogMsg::GetInstance()->Log(CFileLogMsg::LEVEL_INFO,
                                        "SimDidTable::LoadDefaults:the default rows serve from memory: %s",
                                        why.c_str());
        // The file keeps its empty table, but lookups still answer the default DIDs from memory.
        AddDefaultRows(m_pTable->MutableRoot());
      }
    }
    RebuildSnapshotLocked();
  } catch (const std::exception& e) {
    // The exception stops here. The snapshot may then be empty, and lookups find nothing.
    CFileLogMsg::GetInstance()->Log(CFileLogMsg::LEVEL_INFO, "SimDidTable::LoadDefaults:%s", e.what());
  }
}

void SimDidTable::RebuildSnapshotLocked() {
  m_snapshot.clear();
  m_pTable->GetRecords(m_snapshot);
  // Responses changed through the channel stay for their rows.
  for (const auto& item : m_responses) {
    auto it = m_snapshot.find(item.first);
    if (it != m_snapshot.end()) {
      // A row dropped from the file keeps its m_responses entry, which applies again only if that
      // key comes back.
      ecusim::PutField(it->second.ecu_did_resp, sizeof(it->second.ecu_did_resp), item.second);
    }
  }
}

void SimDidTable::RefreshLocked() {
  LoadDefaultsLocked();
  // The snapshot is rebuilt only when the file actually changed.
  if (m_pTable && m_pTable->ReloadIfChanged(m_pTable->FilePath())) RebuildSnapshotLocked();
}

bool SimDidTable::LookupLocked(uint32_t did, std::string& response) {
  for (const auto& item : m_snapshot) {
    uint32_t rowDid = 0;
    if (!RowDid(item.second, rowDid) || rowDid != did) continue;
    const std::string text =
        ecusim::GetField(item.second.ecu_did_resp, sizeof(item.second.ecu_did_resp));
    // Rows whose response is empty or does not decode are skipped, so a later row with the same
    // DID can answer.
    if (text.empty()) continue;
    std::string bytes;
    if (!ecusim::DecodeHex(text, bytes)) continue;  // a damaged row never answers
    response = bytes;
    return true;
  }
  return false;
}

bool SimDidTable::LookupDid(uint32_t did, std::string& response) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  RefreshLocked();
  return LookupLocked(did, response);
}

bool SimDidTable::ReadDid(uint32_t sid, uint32_t did, unsigned long* dataSize, uint8_t* data,
                          size_t dataCapacity) {
  // Only the low byte is compared: for example, sid 0x122 is taken as 0x22.
  if ((sid & 0xFF) != kSidReadDataByIdentifier || dataSize == nullptr || data == nullptr) {
    return false;
  }
  std::string response;
  if (!LookupDid(did, response)) return false;
  // The answer is cut to dataCapacity, and dataSize reports the bytes copied.
  const size_t n = response.size() < dataCapacity ? response.size() : dataCapacity;
  std::memcpy(data, response.data(), n);
  *dataSize = static_cast<unsigned long>(n);
  return true;
}

bool SimDidTable::SetDidResponse(uint32_t did, const std::string& hexText) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  RefreshLocked();
  // The text is limited to the field size minus its terminator and is not checked for hex here.
  if (hexText.size() > sizeof(DidRecord::ecu_did_resp) - 1) return false;
  for (auto& item : m_snapshot) {
    uint32_t rowDid = 0;
    if (!RowDid(item.second, rowDid) || rowDid != did) continue;
    // Only the first matching row changes, and only in memory. m_responses keeps the change across
    // rebuilds, and the file is never written.
    ecusim::PutField(item.second.ecu_did_resp, sizeof(item.second.ecu_did_resp), hexText);
    m_responses[item.first] = hexText;
    return true;
  }
  return false;
}

bool SimDidTable::WriteMsg(uint32_t sid, uint32_t did, uint32_t rxStatus, unsigned long dataSize,
                           const uint8_t* data, bool* saveFailed, std::string* why) {
  if (saveFailed != nullptr) *saveFailed = false;
  // Here the low 16 bits must equal 0x22, stricter than ReadDid's low byte.
  if ((sid & 0xFFFF) != kSidReadDataByIdentifier) return false;
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  LoadDefaultsLocked();
  if (!m_pTable) return false;
  if (rxStatus == kAddRow) {
    // data must hold a whole DidRecord, which is copied byte for byte.
    if (data == nullptr || dataSize < sizeof(DidRecord)) return false;
    DidRecord record;
    std::memcpy(&record, data, sizeof(record));
    CECU_Sim_0x22_DID_table row = ecusim::RecordToRow(record);
    // A fresh key each time, so adding the same record twice gives two rows.
    row.clsid = plat::NewUuidText();
    std::string reason;
    const bool saved = m_pTable->UpdateFile(
        m_pTable->FilePath(),
        [&row](CECU_Sim_DIDUsr& table, std::string*) {
          table.ECU_Sim_DID[row.clsid] = row;
          return true;
        },
        &reason);
    if (!saved) {
      // Not saved: the row is not added (the file keeps its table).
      CFileLogMsg::GetInstance()->Log(CFileLogMsg::LEVEL_INFO, "SimDidTable::WriteMsg:row not added: %s",
                                      reason.c_str());
      if (saveFailed != nullptr) *saveFailed = true;
      if (why != nullptr) *why = reason;
      return false;
    }
    // The rebuild lets the new row answer at once.
    RebuildSnapshotLocked();
    return true;
  }
  if (rxStatus == kSetResponse) {
    // Null data is accepted only with a size of 0.
    if (data == nullptr && dataSize > 0) return false;
    // This keeps the hex text, two characters per byte, within what SetDidResponse accepts.
    if (dataSize > kMaxResponseBytes) return false;
    return SetDidResponse(did, ecusim::EncodeHex(data, dataSize));
  }
  return false;
}
