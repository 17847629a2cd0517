// The tools' J2534 client: finds the pass-thru libraries registered under
// HKLM\SOFTWARE\PassThruSupport.04.04, loads one as any J2534 application
// does (LoadLibraryA, the fourteen entry points bound by name) and calls it.
// The device tool and the simulator tool both use it; the adapter is reached
// only through these calls.
//
// Threads: one object per process (GetInstance), used from the tool's window
// thread only; nothing here locks. The library serialises its own calls.
//
// Lifetime rule: the library is never freed while a device opened through
// this client is still open. UnloadJ2534Dll (and a second LoadJ2534Dll)
// first closes every such device with PassThruClose, which stops the
// library's threads, and only then frees the library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "j2534.h"
#include "platform/winapi.h"

// The texts of one registered device key.
struct J2534DeviceEntry {
  std::string Vendor;
  std::string Name;
  std::string FunctionLibrary;  // path of the pass-thru library
  std::string ConfigApplication;

  // The device list is ordered and made unique by Name (byte-wise).
  bool operator<(const J2534DeviceEntry& other) const { return Name < other.Name; }
};

typedef std::set<J2534DeviceEntry> J2534DeviceList;

class CJ2534Client {
 public:
  // The client, created on the first call (never freed).
  static CJ2534Client* GetInstance();

  CJ2534Client() = default;
  ~CJ2534Client();
  CJ2534Client(const CJ2534Client&) = delete;
  CJ2534Client& operator=(const CJ2534Client&) = delete;

  // Clears the list and fills it from the registry: one entry per sub-key of
  // PassThruSupport.04.04 (Vendor, Name, FunctionLibrary, ConfigApplication;
  // a missing value is an empty text). Of two keys with the same Name only
  // the first enumerated is kept. Missing keys leave the list empty.
  void EnumPassThruDevices(J2534DeviceList& devices);

  // Loads the library and binds the fourteen entry points. False with
  // GetLastLoadError() "error loading J2534 DLL" when the file cannot be
  // loaded, "error loading J2534 DLL function pointers" when a name is
  // missing (the library is then freed again), and GetLastLoadReason()
  // saying why: the loader's reason, or the names missing. A library
  // already held is unloaded first (see the lifetime rule above).
  bool LoadJ2534Dll(const char* path);
  bool IsLoaded() const { return m_hLibrary != nullptr; }
  // Closes the devices still open through this client, then frees the
  // library. Idempotent.
  void UnloadJ2534Dll();
  const std::string& GetLastLoadError() const { return m_strLastLoadError; }
  // Why the last load failed: "the loader says: <dlerror's text>" or
  // "these functions are missing: PassThruIoctl, ..." ("" after a load
  // that succeeded).
  const std::string& GetLastLoadReason() const { return m_strLastLoadReason; }
  // Whether the reason of a PassThruOpen that returned ERR_NOT_SUPPORTED
  // says that no adapter answered (none, the library's "No adapter
  // found...", or its "Cannot open <port>: it does not exist" of a port
  // that went with its adapter): only then is the cable the likely cause;
  // otherwise an adapter answered and refused (another firmware, the
  // handshake) or the port could not be opened (its rights, another program).
  static bool NoAdapterAnswered(const std::string& reason);

  // Why a connect failed, for the tools' alerts.
  struct ConnectFailure {
    std::string head;        // the tools' own words
    std::string reason;      // from the loader or the library: shown bounded and escaped
    bool noAdapter = false;  // no adapter answered: the cable is the likely cause
  };
  // Loads the library at path and opens the device name: true with
  // *deviceID. False with *failure, the library unloaded: a failed load
  // (head GetLastLoadError(), reason the path and GetLastLoadReason());
  // ERR_NOT_SUPPORTED ("Please connect device to USB.", reason the
  // library's PassThruGetLastError text, noAdapter by NoAdapterAnswered);
  // another status ("The adapter could not be opened (status 0x..).").
  bool LoadAndOpen(const std::string& path, const std::string& name, unsigned long* deviceID,
                   ConnectFailure* failure);
  // A PassThruConnect that returned status (not 0), just now on this
  // thread: "The adapter's channel could not be connected (status 0x..)."
  // with the library's reason.
  ConnectFailure ChannelFailure(long status);

  // The J2534 calls; ERR_DEVICE_NOT_CONNECTED (8) when no library is loaded.
  long Open(const char* name, unsigned long* pDeviceID);
  long Close(unsigned long deviceID);
  long Connect(unsigned long deviceID, unsigned long protocolID, unsigned long flags,
               unsigned long baudRate, unsigned long* pChannelID);
  long Ioctl(unsigned long channelID, unsigned long ioctlID, void* pInput, void* pOutput);
  // PassThruWriteMsgs (the simulator tool's table upload).
  long WriteMsgs(unsigned long channelID, PASSTHRU_MSG* pMsg, unsigned long* pNumMsgs,
                 unsigned long timeout);
  // PassThruGetLastError's text ("" without a library).
  std::string GetLastError();

  // Vendor command with a payload of count bytes, passed as base64 text.
  // Returns the status of PassThruIoctl. reply (optional) receives the
  // decoded reply text, or the adapter's failure text when it refused.
  // A null data pointer sends nothing and returns 0.
  long IoctlText(unsigned long channelID, unsigned long ioctlID, uint16_t count, const void* data,
                 std::string* reply = nullptr);
  long IoctlTextById(unsigned long channelID, unsigned long ioctlID, uint16_t count,
                     const void* data, std::string* reply = nullptr);

  long SetWifiSsid(unsigned long channelID, uint16_t count, const void* text, std::string* reply = nullptr);
  long SetWifiPassword(unsigned long channelID, uint16_t count, const void* text, std::string* reply = nullptr);
  long SetStaticIp(unsigned long channelID, uint16_t count, const void* text, std::string* reply = nullptr);
  long SetGateway(unsigned long channelID, uint16_t count, const void* text, std::string* reply = nullptr);
  long SetSubnet(unsigned long channelID, uint16_t count, const void* text, std::string* reply = nullptr);
  // Sends the mode as three decimal digits ("%03d").
  long SetNetworkMode(unsigned long channelID, uint8_t mode, std::string* reply = nullptr);

  // One firmware chunk (FW_CHUNK). True only when the library answered 0;
  // status (optional) receives its status. False without a library.
  bool SendFwChunk(unsigned long channelID, uint16_t count, const void* chunk, long* status = nullptr);
  // The closing command (FW_COMMAND) with count payload bytes; true when
  // the library answered 0.
  bool SendFwCommand(unsigned long channelID, uint16_t count, const void* data, long* status = nullptr);

  // READ_DEVICE_INFO: the decoded reply is copied into dest, at most
  // destSize - 1 bytes, followed by a NUL. An empty or undecodable reply
  // leaves dest untouched. Returns the library's status.
  long ReadDeviceInfo(unsigned long channelID, char* dest, size_t destSize);

  // ---- the simulator tool's commands (SimClient.cpp)
  // Each sends one SET_SIM_* vendor command with its payload text and
  // returns the status of PassThruIoctl (8 without a library); reply
  // (optional) receives the adapter's reply or failure text.
  long SetSimCanBaud(unsigned long channelID, const std::string& text, std::string* reply = nullptr);
  long SetSimCanTxPin(unsigned long channelID, uint8_t pin, std::string* reply = nullptr);   // "%d"
  long SetSimCanRxPin(unsigned long channelID, uint8_t pin, std::string* reply = nullptr);   // "%d"
  long SetSimIso15765Log(unsigned long channelID, uint8_t on, std::string* reply = nullptr); // "1"/"0"
  long SetSimIso14229Log(unsigned long channelID, uint8_t on, std::string* reply = nullptr); // "1"/"0"
  long SetSimTxId(unsigned long channelID, int32_t id, std::string* reply = nullptr);        // "%ld"
  long SetSimRxId(unsigned long channelID, int32_t id, std::string* reply = nullptr);        // "%ld"
  // One table entry: PassThruWriteMsgs of a ProtocolID 0x1F message (TxFlags
  // the SID, Data the DID big-endian and the value bytes), time-out 1000 ms.
  // Its status; 8 without a library; ERR_INVALID_MSG, nothing sent, for a
  // value longer than the message holds (4124 bytes).
  long WriteEcuEntry(unsigned long channelID, uint8_t sid, uint32_t did, size_t length, const void* value);

  // Devices opened through this client and not yet closed.
  const std::set<unsigned long>& OpenDevices() const { return m_openDevices; }

 private:
  void FreeHandle();

  std::string m_strLastLoadError;
  std::string m_strLastLoadReason;
  HMODULE m_hLibrary = nullptr;
  std::set<unsigned long> m_openDevices;

  PTOPEN m_pOpen = nullptr;
  PTCLOSE m_pClose = nullptr;
  PTCONNECT m_pConnect = nullptr;
  PTDISCONNECT m_pDisconnect = nullptr;
  PTREADMSGS m_pReadMsgs = nullptr;
  PTWRITEMSGS m_pWriteMsgs = nullptr;
  PTSTARTPERIODICMSG m_pStartPeriodicMsg = nullptr;
  PTSTOPPERIODICMSG m_pStopPeriodicMsg = nullptr;
  PTSTARTMSGFILTER m_pStartMsgFilter = nullptr;
  PTSTOPMSGFILTER m_pStopMsgFilter = nullptr;
  PTSETPROGRAMMINGVOLTAGE m_pSetProgrammingVoltage = nullptr;
  PTREADVERSION m_pReadVersion = nullptr;
  PTGETLASTERROR m_pGetLastError = nullptr;
  PTIOCTL m_pIoctl = nullptr;
};
