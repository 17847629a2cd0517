/*
 * Wraps a pass-thru vendor DLL that is found through the registry and loaded at run time.
 * EnumPassThruDevices lists the installed devices, and LoadJ2534Dll binds the DLL's fourteen
 * PassThru entry points into member function pointers. Every forwarding method checks m_hLibrary
 * first and returns ERR_DEVICE_NOT_CONNECTED while no library is loaded, so stale pointers are
 * never called. Device IDs that open successfully are kept in m_openDevices, so that unloading can
 * close them before the library is freed. The vendor text ioctls send their payload as base64 and
 * decode a base64 reply.
 */
#include "flintdesk/J2534Client.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/Base64.h"

namespace {

// The subkey of HKLM\Software whose child keys each describe one installed pass-thru device.
const char kPassThruKey[] = "PassThruSupport.04.04";

// A REG_SZ value of an open key; false (text empty) when it cannot be read.
bool ReadText(HKEY key, const char* name, std::string& out) {
  out.clear();
  DWORD type = 0;
  DWORD size = 0;
  // The first query passes no buffer and only learns the byte size; a missing value fails here.
  if (RegQueryValueExA(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return false;
  // The buffer has one spare byte, so the text ends in a NUL even when the stored data has none.
  std::vector<char> buffer(size_t(size) + 1, '\0');
  DWORD got = size;
  if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &got) !=
      ERROR_SUCCESS) {
    return false;
  }
  // got can differ from the first size; the min keeps the index inside the buffer of size+1 bytes.
  buffer[std::min<size_t>(got, size)] = '\0';
  out.assign(buffer.data());  // up to the first NUL
  return true;
}

}  // namespace

CJ2534Client* CJ2534Client::GetInstance() {
  // Created once, on the first call, by a thread-safe static initialization; every later call
  // returns the same pointer.
  static CJ2534Client* instance = new CJ2534Client();
  return instance;
}

// Unloading closes any devices that are still open before the library is freed.
CJ2534Client::~CJ2534Client() { UnloadJ2534Dll(); }

void CJ2534Client::EnumPassThruDevices(J2534DeviceList& devices) {
  devices.clear();
  HKEY software = nullptr;
  // Any failure to open a key leaves the list empty. Software is closed as soon as the subkey is
  // opened.
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software", 0, KEY_READ, &software) != ERROR_SUCCESS) return;
  HKEY passThru = nullptr;
  LONG rc = RegOpenKeyExA(software, kPassThruKey, 0, KEY_READ, &passThru);
  RegCloseKey(software);
  if (rc != ERROR_SUCCESS) return;

  char name[256];  // registry key names have at most 255 characters
  // Subkeys are read by index until RegEnumKeyExA fails, which ends the walk for
  // ERROR_NO_MORE_ITEMS and for any other error.
  for (DWORD index = 0;; ++index) {
    // The length is reset on each pass because RegEnumKeyExA overwrites it with the length of the
    // name it read.
    DWORD length = sizeof(name);
    if (RegEnumKeyExA(passThru, index, name, &length, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS) {
      break;
    }
    name[std::min<size_t>(length, sizeof(name) - 1)] = '\0';
    HKEY device = nullptr;
    // A device key that cannot be opened is skipped; values that cannot be read stay empty in the
    // entry.
    if (RegOpenKeyExA(passThru, name, 0, KEY_READ, &device) != ERROR_SUCCESS) continue;
    J2534DeviceEntry entry;
    ReadText(device, "Vendor", entry.Vendor);
    ReadText(device, "Name", entry.Name);
    ReadText(device, "FunctionLibrary", entry.FunctionLibrary);
    ReadText(device, "ConfigApplication", entry.ConfigApplication);
    RegCloseKey(device);
    devices.insert(entry);  // a Name already listed keeps its first entry
  }
  RegCloseKey(passThru);
}

bool CJ2534Client::LoadJ2534Dll(const char* path) {
  // A previously loaded library is unloaded first, which closes its open devices.
  UnloadJ2534Dll();
  m_hLibrary = path != nullptr ? LoadLibraryA(path) : nullptr;
  m_strLastLoadReason.clear();
  if (m_hLibrary == nullptr) {
    m_strLastLoadError = "error loading J2534 DLL";
    // The reason is the loader's message, or a note when no path was given.
    m_strLastLoadReason = "the loader says: " + (path != nullptr ? plat::LastLoadFailure() : "no file name given");
    return false;
  }
  // Pairs each exported name with the address of the member pointer it fills.
  struct Binding {
    const char* name;
    void** slot;
  };
  const Binding bindings[] = {
      {"PassThruOpen", reinterpret_cast<void**>(&m_pOpen)},
      {"PassThruClose", reinterpret_cast<void**>(&m_pClose)},
      {"PassThruConnect", reinterpret_cast<void**>(&m_pConnect)},
      {"PassThruDisconnect", reinterpret_cast<void**>(&m_pDisconnect)},
      {"PassThruReadMsgs", reinterpret_cast<void**>(&m_pReadMsgs)},
      {"PassThruWriteMsgs", reinterpret_cast<void**>(&m_pWriteMsgs)},
      {"PassThruStartPeriodicMsg", reinterpret_cast<void**>(&m_pStartPeriodicMsg)},
      {"PassThruStopPeriodicMsg", reinterpret_cast<void**>(&m_pStopPeriodicMsg)},
      {"PassThruStartMsgFilter", reinterpret_cast<void**>(&m_pStartMsgFilter)},
      {"PassThruStopMsgFilter", reinterpret_cast<void**>(&m_pStopMsgFilter)},
      {"PassThruSetProgrammingVoltage", reinterpret_cast<void**>(&m_pSetProgrammingVoltage)},
      {"PassThruReadVersion", reinterpret_cast<void**>(&m_pReadVersion)},
      {"PassThruGetLastError", reinterpret_cast<void**>(&m_pGetLastError)},
      {"PassThruIoctl", reinterpret_cast<void**>(&m_pIoctl)},
  };
  std::string missing;
  // Every name is looked up, so missing lists all absent functions; for example
  // "PassThruReadVersion, PassThruIoctl" when only those two are absent. Slots are filled even
  // with null.
  for (const Binding& b : bindings) {
    FARPROC proc = GetProcAddress(m_hLibrary, b.name);
    if (proc == nullptr) missing += (missing.empty() ? "" : ", ") + std::string(b.name);
    *b.slot = reinterpret_cast<void*>(proc);
  }
  if (!missing.empty()) {
    // No device can have been opened through this library yet, so only the handle is freed.
    FreeHandle();
    m_strLastLoadError = "error loading J2534 DLL function pointers";
    m_strLastLoadReason = "these functions are missing: " + missing;
    return false;
  }
  return true;
}

bool CJ2534Client::LoadAndOpen(const std::string& path, const std::string& name, unsigned long* deviceID,
                               ConnectFailure* failure) {
  *failure = ConnectFailure();
  // A load failure gives a head ending in ':' and a reason such as "vendor.dll (these functions
  // are missing: PassThruIoctl)".
  if (!LoadJ2534Dll(path.c_str())) {
    failure->head = m_strLastLoadError + ":";
    failure->reason = path + " (" + m_strLastLoadReason + ")";
    return false;
  }
  // On success the library stays loaded and the device ID is recorded for a later unload.
  const long status = Open(name.c_str(), deviceID);
  if (status == STATUS_NOERROR) return true;
  // Read before the library goes.
  failure->reason = GetLastError();
  UnloadJ2534Dll();
  // ERR_NOT_SUPPORTED is reported as no adapter plugged in, and the vendor's error text decides
  // noAdapter.
  if (status == ERR_NOT_SUPPORTED) {
    failure->head = "Please connect device to USB.";
    failure->noAdapter = NoAdapterAnswered(failure->reason);
  } else {
    char head[96];
    // The status is printed in hex; status 8 gives "(status 0x8)".
    snprintf(head, sizeof(head), "The adapter could not be opened (status 0x%lX).", status);
    failure->head = head;
  }
  return false;
}

// Builds the failure for a Connect that did not succeed. It must be called while the library is
// loaded, or the reason stays empty; noAdapter keeps its default.
CJ2534Client::ConnectFailure CJ2534Client::ChannelFailure(long status) {
  ConnectFailure failure;
  char head[96];
  snprintf(head, sizeof(head), "The adapter's channel could not be connected (status 0x%lX).", status);
  failure.head = head;
  failure.reason = GetLastError();
  return failure;
}

// True for an empty reason, for text that starts with "No adapter found", or for "Cannot open
// COM3: it does not exist". "Cannot open COM3: access denied" gives false.
bool CJ2534Client::NoAdapterAnswered(const std::string& reason) {
  static const std::string kGone = ": it does not exist";
  const bool portGone = reason.compare(0, 12, "Cannot open ") == 0 && reason.size() > kGone.size() &&
                        reason.compare(reason.size() - kGone.size(), kGone.size(), kGone) == 0;
  return reason.empty() || reason.compare(0, 16, "No adapter found") == 0 || portGone;
}

void CJ2534Client::UnloadJ2534Dll() {
  if (m_hLibrary == nullptr) return;
  // The library's threads must stop before its code goes away.
  const std::set<unsigned long> open = m_openDevices;
  // Iterates over a copy, because each Close erases its ID from m_openDevices.
  for (unsigned long id : open) Close(id);
  m_openDevices.clear();
  FreeHandle();
}

void CJ2534Client::FreeHandle() {
  // With the handle nulled, every forwarding method returns ERR_DEVICE_NOT_CONNECTED.
  if (m_hLibrary != nullptr) FreeLibrary(m_hLibrary);
  m_hLibrary = nullptr;
}

long CJ2534Client::Open(const char* name, unsigned long* pDeviceID) {
  if (m_hLibrary == nullptr) return ERR_DEVICE_NOT_CONNECTED;
  unsigned long id = 0;
  // The entry point takes a non-const name pointer. The ID is passed back even on failure, but
  // only successful IDs are tracked.
  const long status = m_pOpen(const_cast<char*>(name), &id);
  if (pDeviceID != nullptr) *pDeviceID = id;
  if (status == STATUS_NOERROR) m_openDevices.insert(id);
  return status;
}

long CJ2534Client::Close(unsigned long deviceID) {
  if (m_hLibrary == nullptr) return ERR_DEVICE_NOT_CONNECTED;
  const long status = m_pClose(deviceID);
  // The ID is dropped whatever the status, so an unload never closes it a second time.
  m_openDevices.erase(deviceID);
  return status;
}

long CJ2534Client::Connect(unsigned long deviceID, unsigned long protocolID, unsigned long flags,
                           unsigned long baudRate, unsigned long* pChannelID) {
  if (m_hLibrary == nullptr) return ERR_DEVICE_NOT_CONNECTED;
  // Channel IDs are not tracked; only device IDs are closed on unload.
  return m_pConnect(deviceID, protocolID, flags, baudRate, pChannelID);
}

long CJ2534Client::Ioctl(unsigned long channelID, unsigned long ioctlID, void* pInput, void* pOutput) {
  if (m_hLibrary == nullptr) return ERR_DEVICE_NOT_CONNECTED;
  return m_pIoctl(channelID, ioctlID, pInput, pOutput);
}

long CJ2534Client::WriteMsgs(unsigned long channelID, PASSTHRU_MSG* pMsg, unsigned long* pNumMsgs,
                             unsigned long timeout) {
  if (m_hLibrary == nullptr) return ERR_DEVICE_NOT_CONNECTED;
  return m_pWriteMsgs(channelID, pMsg, pNumMsgs, timeout);
}

std::string CJ2534Client::GetLastError() {
  if (m_hLibrary == nullptr) return std::string();
  // The buffer is zeroed and one byte longer than the text size, so the result always ends in a
  // NUL, even if the DLL fills every byte.
  char text[TL_J2534_TEXT_SIZE + 1] = {0};
  m_pGetLastError(text);
  text[TL_J2534_TEXT_SIZE] = '\0';
  return text;
}

long CJ2534Client::IoctlText(unsigned long channelID, unsigned long ioctlID, uint16_t count,
                             const void* data, std::string* reply) {
  // Null data succeeds without any call, even when no library is loaded.
  if (data == nullptr) return STATUS_NOERROR;
  if (m_hLibrary == nullptr) return ERR_DEVICE_NOT_CONNECTED;
  const std::string text = base64_encode(static_cast<const unsigned char*>(data), count);
  // Zero-filled input holding the text and its NUL (also for an empty
  // payload); the output has the room every vendor reply needs.
  std::vector<char> input(std::max<size_t>(size_t(count) * 200, text.size() + 1), '\0');
  std::memcpy(input.data(), text.data(), text.size());
  // With count 3, the four base64 characters sit in a 600-byte input, and the output gets at least
  // TL_VENDOR_IOCTL_OUTPUT_SIZE bytes.
  std::vector<char> output(std::max<size_t>(size_t(count) * 200, TL_VENDOR_IOCTL_OUTPUT_SIZE), '\0');
  const long status = m_pIoctl(channelID, ioctlID, input.data(), output.data());
  // Forcing the last byte to NUL keeps the decode inside the buffer.
  output.back() = '\0';
  // The reply is decoded whatever the status.
  if (reply != nullptr) *reply = base64_decode(output.data());
  return status;
}

long CJ2534Client::IoctlTextById(unsigned long channelID, unsigned long ioctlID, uint16_t count,
                                 const void* data, std::string* reply) {
  return IoctlText(channelID, ioctlID, count, data, reply);
}

long CJ2534Client::SetWifiSsid(unsigned long c, uint16_t n, const void* t, std::string* r) {
  // Each setter fixes the ioctl ID and sends n bytes of t through IoctlText.
  return IoctlText(c, SET_WIFI_SSID, n, t, r);
}
long CJ2534Client::SetWifiPassword(unsigned long c, uint16_t n, const void* t, std::string* r) {
  return IoctlText(c, SET_WIFI_PASSWORD, n, t, r);
}
long CJ2534Client::SetStaticIp(unsigned long c, uint16_t n, const void* t, std::string* r) {
  return IoctlText(c, SET_STATIC_IP, n, t, r);
}
long CJ2534Client::SetGateway(unsigned long c, uint16_t n, const void* t, std::string* r) {
  return IoctlText(c, SET_GATEWAY, n, t, r);
}
long CJ2534Client::SetSubnet(unsigned long c, uint16_t n, const void* t, std::string* r) {
  return IoctlText(c, SET_SUBNET, n, t, r);
}

long CJ2534Client::SetNetworkMode(unsigned long channelID, uint8_t mode, std::string* reply) {
  char text[8];
  // The mode is sent as three zero-padded digits without the NUL; mode 7 sends "007" and mode 255
  // sends "255".
  snprintf(text, sizeof(text), "%03d", int(mode));
  return IoctlText(channelID, SET_NETWORK_MODE, 3, text, reply);
}

bool CJ2534Client::SendFwChunk(unsigned long channelID, uint16_t count, const void* chunk, long* status) {
  long rc = ERR_DEVICE_NOT_CONNECTED;
  // A null chunk gives ERR_NULL_PARAMETER whatever the library state; a chunk with no library
  // loaded gives ERR_DEVICE_NOT_CONNECTED.
  if (m_hLibrary != nullptr && chunk != nullptr) {
    const std::string text = base64_encode(static_cast<const unsigned char*>(chunk), count);
    std::vector<char> input(std::max<size_t>(size_t(count) * 200, text.size() + 1), '\0');
    std::memcpy(input.data(), text.data(), text.size());
    // No output buffer is passed, so firmware chunks return only a status.
    rc = m_pIoctl(channelID, FW_CHUNK, input.data(), nullptr);
  } else if (chunk == nullptr) {
    rc = ERR_NULL_PARAMETER;
  }
  if (status != nullptr) *status = rc;
  return rc == STATUS_NOERROR;
}

bool CJ2534Client::SendFwCommand(unsigned long channelID, uint16_t count, const void* data, long* status) {
  long rc = ERR_DEVICE_NOT_CONNECTED;
  if (m_hLibrary != nullptr) {
    // Null data sends an empty string; &text[0] then points at the string's terminating NUL.
    std::string text =
        data != nullptr ? base64_encode(static_cast<const unsigned char*>(data), count) : std::string();
    rc = m_pIoctl(channelID, FW_COMMAND, &text[0], nullptr);
  }
  if (status != nullptr) *status = rc;
  return rc == STATUS_NOERROR;
}

long CJ2534Client::ReadDeviceInfo(unsigned long channelID, char* dest, size_t destSize) {
  if (m_hLibrary == nullptr) return ERR_DEVICE_NOT_CONNECTED;
  // Cleared, so a call that writes nothing reads as an empty reply.
  std::vector<char> reply(4096 * 200, '\0');
  const long status = m_pIoctl(channelID, READ_DEVICE_INFO, nullptr, reply.data());
  reply.back() = '\0';
  const std::string decoded = base64_decode(reply.data());
  // dest is left untouched when the reply decodes to nothing.
  if (!decoded.empty() && dest != nullptr && destSize > 0) {
    // Longer text is cut to fit; with destSize 16, a 20-byte reply copies 15 bytes and then a NUL.
    const size_t n = std::min(decoded.size(), destSize - 1);
    std::memcpy(dest, decoded.data(), n);
    dest[n] = '\0';
  }
  return status;
}
