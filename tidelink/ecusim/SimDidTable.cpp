#include "ecusim/SimDidTable.h"

#include <cstring>

#include "common/FileLogMsg.h"

namespace {

SimDidTable* g_instance = nullptr;
std::mutex g_instanceMutex;

constexpr uint32_t kSidReadDataByIdentifier = 0x22;
constexpr uint32_t kAddRow = 1;
constexpr uint32_t kSetResponse = 2;
constexpr size_t kMaxResponseBytes = (sizeof(DidRecord::ecu_did_resp) - 1) / 2;

// The row's DID: the first two bytes of its decoded request text; false
// when the text is empty, not hexadecimal or shorter than two bytes.
bool RowDid(const DidRecord& record, uint32_t& did) {
  const std::string req = ecusim::GetField(record.ecu_did_req, sizeof(record.ecu_did_req));
  if (req.empty()) return false;
  std::string bytes;
  if (!ecusim::DecodeHex(req, bytes) || bytes.size() < 2) return false;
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

}  // namespace

SimDidTable* SimDidTable::GetInstance() {
  std::lock_guard<std::mutex> lock(g_instanceMutex);
  if (g_instance == nullptr) g_instance = new SimDidTable();
  return g_instance;
}

void SimDidTable::ReleaseInstance() {
  std::lock_guard<std::mutex> lock(g_instanceMutex);
  delete g_instance;
  g_instance = nullptr;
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
  if (m_pTable) return;
  try {
    m_pTable.reset(new CECU_Sim_DID_Use());
    m_pTable->DisableSaveOnDestroy();
    m_pTable->GetRecords(m_snapshot);
    if (m_pTable->Root().ECU_Sim_DID.empty()) {
      m_pTable->AddRow(DefaultRow("F190", "57304C3030303034334D42353431333236", "Vin", "None"));
      m_pTable->AddRow(DefaultRow("F40D", "55", "Vehicle Speed", "km/h"));
      m_pTable->Save();
      m_pTable->GetRecords(m_snapshot);
    }
  } catch (const std::exception& e) {
    CFileLogMsg::GetInstance()->Log(CFileLogMsg::LEVEL_INFO, "SimDidTable::LoadDefaults:%s", e.what());
  }
}

bool SimDidTable::LookupLocked(uint32_t did, std::string& response) {
  for (const auto& item : m_snapshot) {
    uint32_t rowDid = 0;
    if (!RowDid(item.second, rowDid) || rowDid != did) continue;
    const std::string text =
        ecusim::GetField(item.second.ecu_did_resp, sizeof(item.second.ecu_did_resp));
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
  LoadDefaultsLocked();
  return LookupLocked(did, response);
}

bool SimDidTable::ReadDid(uint32_t sid, uint32_t did, unsigned long* dataSize, uint8_t* data,
                          size_t dataCapacity) {
  if ((sid & 0xFF) != kSidReadDataByIdentifier || dataSize == nullptr || data == nullptr) {
    return false;
  }
  std::string response;
  if (!LookupDid(did, response)) return false;
  const size_t n = response.size() < dataCapacity ? response.size() : dataCapacity;
  std::memcpy(data, response.data(), n);
  *dataSize = static_cast<unsigned long>(n);
  return true;
}

bool SimDidTable::SetDidResponse(uint32_t did, const std::string& hexText) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  LoadDefaultsLocked();
  if (hexText.size() > sizeof(DidRecord::ecu_did_resp) - 1) return false;
  for (auto& item : m_snapshot) {
    uint32_t rowDid = 0;
    if (!RowDid(item.second, rowDid) || rowDid != did) continue;
    ecusim::PutField(item.second.ecu_did_resp, sizeof(item.second.ecu_did_resp), hexText);
    return true;
  }
  return false;
}

bool SimDidTable::WriteMsg(uint32_t sid, uint32_t did, uint32_t rxStatus, unsigned long dataSize,
                           const uint8_t* data, bool* saveFailed) {
  if (saveFailed != nullptr) *saveFailed = false;
  if ((sid & 0xFFFF) != kSidReadDataByIdentifier) return false;
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  LoadDefaultsLocked();
  if (!m_pTable) return false;
  if (rxStatus == kAddRow) {
    if (data == nullptr || dataSize < sizeof(DidRecord)) return false;
    DidRecord record;
    std::memcpy(&record, data, sizeof(record));
    const std::string key = m_pTable->AddRow(ecusim::RecordToRow(record));
    DidRecord stored;
    std::memset(&stored, 0, sizeof(stored));
    m_pTable->GetRecord(key, &stored);
    m_snapshot[key] = stored;
    if (m_pTable->Save() != 0) {
      // Not saved: the row is not added (the file keeps the old table).
      m_pTable->DeleteRecord(key);
      m_snapshot.erase(key);
      if (saveFailed != nullptr) *saveFailed = true;
      return false;
    }
    return true;
  }
  if (rxStatus == kSetResponse) {
    if (data == nullptr && dataSize > 0) return false;
    if (dataSize > kMaxResponseBytes) return false;
    return SetDidResponse(did, ecusim::EncodeHex(data, dataSize));
  }
  return false;
}
