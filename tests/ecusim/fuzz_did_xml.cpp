// libFuzzer target: the loaders of the DID table's XML archives (whole
// table and one row) must never crash, throw or read out of bounds, and a
// table that loaded must save and load again to the same rows.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "ecusim/EcuSimDid.h"

namespace {

// The library's table class with its whole-table archive operations.
class FuzzTable : public CECU_Sim_DID_Use {
 public:
  bool Load(const std::string& text) { return CECU_Sim_DID::LoadXmlText(text); }
  bool SaveText(std::string* text) { return CECU_Sim_DID::SaveXmlText(text); }
};

bool SameRows(const std::map<std::string, CECU_Sim_0x22_DID_table>& a,
              const std::map<std::string, CECU_Sim_0x22_DID_table>& b) {
  if (a.size() != b.size()) return false;
  for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
    const auto& x = ia->second;
    const auto& y = ib->second;
    if (ia->first != ib->first || x.clsid != y.clsid || x.ecu_did_req != y.ecu_did_req ||
        x.ecu_did_resp != y.ecu_did_resp || x.ecu_did_name != y.ecu_did_name ||
        x.ecu_did_unit != y.ecu_did_unit || x.ecu_did_fomula != y.ecu_did_fomula ||
        x.ecu_did_notes != y.ecu_did_notes) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool setup = [] {
    setenv("TIDELINK_HOST_DIR", "/nonexistent/tidelink-fuzz", 1);
    setenv("TIDELINK_REGISTRY", "/nonexistent/tidelink-fuzz.reg", 1);
    return true;
  }();
  (void)setup;
  const std::string text(reinterpret_cast<const char*>(data), size);

  FuzzTable table;
  table.DisableSaveOnDestroy();
  if (table.Load(text)) {
    std::string saved;
    if (!table.SaveText(&saved)) abort();
    FuzzTable again;
    again.DisableSaveOnDestroy();
    if (!again.Load(saved) || !SameRows(table.Root().ECU_Sim_DID, again.Root().ECU_Sim_DID)) abort();
  }
  // Every row, loaded or partly loaded, fits the fixed-width record.
  std::map<std::string, DidRecord> records;
  table.GetRecords(records);

  CECU_Sim_0x22_DID_table row;
  if (ParseDidRowXml(text, row)) {
    DidRecord record;
    ecusim::RowToRecord(row, record);
    (void)ecusim::RecordToRow(record);
  }
  return 0;
}
