// The library's process-wide DID table: the table object (CECU_Sim_DID_Use,
// file ECU_Sim_DID.xml beside the host program) and the lookup snapshot of
// its rows, used by the ECU-simulation channel and the built-in UDS server.
//
// The table is loaded at the first lookup; an empty table gets the two
// default rows (F190 sample identification number, F40D vehicle speed),
// saved under the table's one rule for writes (CECU_Sim_DID::UpdateFile: a
// damaged table is first kept as "<file>.bad"; when the rows cannot be
// saved, the defaults serve from memory only and the file stays as it was).
// Every lookup first reads the file again when another process or a hand
// edit changed it since (CECU_Sim_DID::ReloadIfChanged), so rows others
// added are seen at the next read. A row added through WriteMsg is added to
// the file as it is on disk then, under the writer's lock (nobody's row is
// lost), and only when the saved table stays within DidTableMaxSize; a
// response replaced through SetDidResponse is seen by later reads (also
// after a reload, while its row is there) but not saved.
//
// Thread-safety: every operation takes the table's own lock, so the
// ECU-simulation channel (application threads) and the UDS server's thread
// may use it together. Nothing here throws.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "ecusim/EcuSimDid.h"

class SimDidTable {
 public:
  static SimDidTable* GetInstance();
  // Frees the process-wide object; only for the library's unload.
  static void ReleaseInstance();

  // Service 0x22 only (low byte of sid): copies the DID's response bytes to
  // data (at most dataCapacity) and their number to *dataSize; true when
  // found. Otherwise false and nothing written.
  bool ReadDid(uint32_t sid, uint32_t did, unsigned long* dataSize, uint8_t* data,
               size_t dataCapacity);
  // Table change through the channel's write: low 16 bits of sid 0x22 with
  // rxStatus 1: data holds a DidRecord (dataSize at least 2,343, else
  // nothing is added), added as a new row to the file as it is now and
  // saved (CECU_Sim_DID::UpdateFile); with rxStatus 2: the dataSize bytes
  // become the DID's response (at most 256 bytes, 512 hexadecimal digits).
  // Returns true when the table changed. A row that cannot be saved (the
  // file writer failed, the file is protected or cannot be read whole, or
  // the table would pass DidTableMaxSize) is not added: false, *saveFailed
  // (when given) becomes true and *why (when given) the reason; the file
  // keeps its table.
  bool WriteMsg(uint32_t sid, uint32_t did, uint32_t rxStatus, unsigned long dataSize,
                const uint8_t* data, bool* saveFailed = nullptr, std::string* why = nullptr);
  // The DID's response bytes; false when no row answers.
  bool LookupDid(uint32_t did, std::string& response);
  // Gives the first row of the DID the response text (snapshot only). False
  // when no row has the DID or the text is longer than 512 characters.
  bool SetDidResponse(uint32_t did, const std::string& hexText);
  // Loads the table at the first use (and adds the default rows).
  void LoadDefaults();

  // The table object (created by LoadDefaults); for tests and tools.
  CECU_Sim_DID_Use* Table();

 private:
  SimDidTable() = default;
  void LoadDefaultsLocked();
  // Loads at the first use, then reads the file again when it changed.
  void RefreshLocked();
  // The snapshot from the table object, with the changed responses.
  void RebuildSnapshotLocked();
  bool LookupLocked(uint32_t did, std::string& response);

  std::recursive_mutex m_mutex;
  std::map<std::string, DidRecord> m_snapshot;
  // Responses changed through SetDidResponse, by row key (not saved).
  std::map<std::string, std::string> m_responses;
  std::unique_ptr<CECU_Sim_DID_Use> m_pTable;
};
