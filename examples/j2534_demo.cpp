// j2534_demo: a small J2534 application.
//
// It finds the pass-thru library the way J2534 applications do: it looks up
// the device entry in the registry (HKLM\SOFTWARE\PassThruSupport.04.04,
// value FunctionLibrary), loads that file with dlopen and binds the fourteen
// entry points by name. Then it opens the adapter (the library performs the
// seed/key handshake), connects CAN, sets a pass filter, sends requests to the
// ECU, reads the answers, runs a periodic message, reads the adapter's
// device information through the vendor ioctl and closes, printing every
// call, its result and the traffic.
//
//   j2534_demo [DEVICE_NAME]     (default VRX_USB_J2534)
//   j2534_demo --help | --version
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <platform/winapi.h>

#include "j2534.h"
#include "tidelink/version.h"

namespace {

// Entry points of the loaded library, filled by Bind in main; each member is only usable after
// every Bind call has succeeded.
struct Api {
  PTOPEN Open;
  PTCLOSE Close;
  PTCONNECT Connect;
  PTDISCONNECT Disconnect;
  PTREADMSGS ReadMsgs;
  PTWRITEMSGS WriteMsgs;
  PTSTARTPERIODICMSG StartPeriodicMsg;
  PTSTOPPERIODICMSG StopPeriodicMsg;
  PTSTARTMSGFILTER StartMsgFilter;
  PTSTOPMSGFILTER StopMsgFilter;
  PTSETPROGRAMMINGVOLTAGE SetProgrammingVoltage;
  PTREADVERSION ReadVersion;
  PTGETLASTERROR GetLastError;
  PTIOCTL Ioctl;
};

// Only the listed codes get a name; any other value prints as "ERR_?" with its number.
const char* StatusName(long status) {
  switch (status) {
    case STATUS_NOERROR: return "STATUS_NOERROR";
    case ERR_NOT_SUPPORTED: return "ERR_NOT_SUPPORTED";
    case ERR_INVALID_CHANNEL_ID: return "ERR_INVALID_CHANNEL_ID";
    case ERR_NULL_PARAMETER: return "ERR_NULL_PARAMETER";
    case ERR_FAILED: return "ERR_FAILED";
    case ERR_TIMEOUT: return "ERR_TIMEOUT";
    case ERR_INVALID_MSG: return "ERR_INVALID_MSG";
    case ERR_BUFFER_EMPTY: return "ERR_BUFFER_EMPTY";
    case ERR_INVALID_DEVICE_ID: return "ERR_INVALID_DEVICE_ID";
    case TL_DEVICE_CRC_ERROR: return "DATA_FRAME_CRC_ERROR";
    default: return "ERR_?";
  }
}

// Returns the status unchanged, so a call can be printed and tested in one expression.
long Show(const char* call, long status) {
  std::printf("%-44s -> %s (0x%lX)\n", call, StatusName(status), status);
  return status;
}

// Each byte becomes two hex digits and a blank; the blank after the last byte is removed, so
// {0x02, 0x10} gives "02 10" and an empty input gives "".
std::string Hex(const unsigned char* data, unsigned long size) {
  std::string out;
  // Four bytes hold the two digits, the blank and the terminating zero.
  char piece[4];
  for (unsigned long i = 0; i < size; ++i) {
    std::snprintf(piece, sizeof(piece), "%02X ", data[i]);
    out += piece;
  }
  if (!out.empty()) out.pop_back();
  return out;
}

void ShowMsg(const char* direction, const PASSTHRU_MSG& m) {
  // Without a full four-byte identifier the message is shown only as raw bytes.
  if (m.DataSize < 4) {
    std::printf("    %s (%lu bytes) %s\n", direction, m.DataSize, Hex(m.Data, m.DataSize).c_str());
    return;
  }
  // The first four data bytes hold the identifier, most significant first, as CanMsg writes them.
  const unsigned long id = (static_cast<unsigned long>(m.Data[0]) << 24) |
                           (static_cast<unsigned long>(m.Data[1]) << 16) |
                           (static_cast<unsigned long>(m.Data[2]) << 8) | m.Data[3];
  // Direction texts starting with 'T' ("TX", "TX periodic") show TxFlags; every other text shows
  // the receive status and time stamp.
  if (direction[0] == 'T') {
    std::printf("    %s id %03lX  data [%s]  TxFlags 0x%lX\n", direction, id,
                Hex(m.Data + 4, m.DataSize - 4).c_str(), m.TxFlags);
  } else {
    std::printf("    %s id %03lX  data [%s]  RxStatus 0x%lX  t=%lu ms\n", direction, id,
                Hex(m.Data + 4, m.DataSize - 4).c_str(), m.RxStatus, m.Timestamp);
  }
}

// Builds a CAN message whose data starts with the identifier in four big-endian bytes, followed by
// the payload; id 0x7E0 with {0x02, 0x10, 0x03} gives 00 00 07 E0 02 10 03 and DataSize 7.
PASSTHRU_MSG CanMsg(unsigned long id, std::initializer_list<unsigned char> data) {
  PASSTHRU_MSG m;
  // Zeroing first leaves every flag, status and time field at 0.
  std::memset(&m, 0, sizeof(m));
  m.ProtocolID = CAN;
  m.Data[0] = static_cast<unsigned char>(id >> 24);
  m.Data[1] = static_cast<unsigned char>(id >> 16);
  m.Data[2] = static_cast<unsigned char>(id >> 8);
  m.Data[3] = static_cast<unsigned char>(id);
  unsigned long n = 4;
  for (unsigned char b : data) m.Data[n++] = b;
  m.DataSize = n;
  return m;
}

// Every alphabet character adds 6 bits and each full 8 bits yields one byte; decoding stops at the
// first character outside the alphabet, such as '='. "TWE=" yields 0x4D then 0x61 ("Ma").
std::string Base64Decode(const char* text) {
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned value = 0;
  int bits = 0;
  for (const char* p = text; *p; ++p) {
    const size_t pos = alphabet.find(*p);
    if (pos == std::string::npos) break;
    value = (value << 6) | static_cast<unsigned>(pos);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((value >> bits) & 0xFF));
    }
  }
  return out;
}

// The FunctionLibrary of the device entry named `name`.
bool FindLibrary(const std::string& name, std::string& path) {
  // Device entries are the subkeys of this key; without it no device can be found.
  HKEY root = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\WOW6432Node\\PassThruSupport.04.04", 0,
                    KEY_READ, &root) != ERROR_SUCCESS) {
    return false;
  }
  bool found = false;
  // Subkeys are enumerated by index until the enumeration call fails; the first entry whose Name
  // equals the requested name wins.
  for (DWORD i = 0;; ++i) {
    char key[256];
    DWORD keyLen = sizeof(key);
    if (RegEnumKeyExA(root, i, key, &keyLen, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
      break;
    }
    HKEY device = nullptr;
    // A subkey that cannot be opened is skipped, not treated as an error.
    if (RegOpenKeyExA(root, key, 0, KEY_READ, &device) != ERROR_SUCCESS) continue;
    char value[1024] = {0};
    // One byte of the zero-filled buffer is held back, so the read string is always terminated.
    DWORD type = REG_SZ, size = sizeof(value) - 1;
    const bool named = RegQueryValueExA(device, "Name", nullptr, &type,
                                        reinterpret_cast<BYTE*>(value), &size) == ERROR_SUCCESS &&
                       name == value;
    if (named) {
      char lib[1024] = {0};
      type = REG_SZ;
      size = sizeof(lib) - 1;
      if (RegQueryValueExA(device, "FunctionLibrary", nullptr, &type,
                           reinterpret_cast<BYTE*>(lib), &size) == ERROR_SUCCESS) {
        path = lib;
        found = true;
      }
    }
    RegCloseKey(device);
    // The device key is closed before leaving the loop.
    if (found) break;
  }
  RegCloseKey(root);
  return found;
}

// Looks up one symbol and stores it in fn; a missing symbol is reported by name on stderr and
// returns false.
template <typename T>
bool Bind(void* lib, const char* name, T& fn) {
  fn = reinterpret_cast<T>(dlsym(lib, name));
  if (fn == nullptr) std::fprintf(stderr, "j2534_demo: %s missing in the library\n", name);
  return fn != nullptr;
}

// num goes in as the capacity and comes back as the count the library read; only that many
// messages are printed.
void ReadAnswers(const Api& api, unsigned long channel, unsigned long wanted, unsigned long timeoutMs) {
  std::vector<PASSTHRU_MSG> msgs(wanted);
  unsigned long num = wanted;
  char call[64];
  const long status = api.ReadMsgs(channel, msgs.data(), &num, timeoutMs);
  std::snprintf(call, sizeof(call), "PassThruReadMsgs(%lu, %lu ms): %lu msg", wanted, timeoutMs, num);
  Show(call, status);
  for (unsigned long i = 0; i < num; ++i) ShowMsg("RX", msgs[i]);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string usage = std::string("usage: j2534_demo [DEVICE_NAME]   (default ") +
                            TL_DEVICE_USB +
                            ")\n"
                            "       j2534_demo --help | --version\n"
                            "Loads the FunctionLibrary registered for DEVICE_NAME (registry store " +
                            plat::RegistryStorePath() +
                            "),\n"
                            "opens the adapter, talks CAN with the ECU and closes.\n";
  // A handled --help or --version ends the program with status 0 before any device is touched.
  if (tl::AnswerHelpOrVersion(argc, argv, "j2534_demo", usage.c_str())) return 0;
  // More than one argument, or one starting with '-', is a usage error with exit code 2.
  if (argc > 2 || (argc == 2 && argv[1][0] == '-')) {
    std::fprintf(stderr, "usage: j2534_demo [DEVICE_NAME] | --help | --version\n");
    return 2;
  }
  const std::string deviceName = argc > 1 ? argv[1] : TL_DEVICE_USB;
  std::string libraryPath;
  if (!FindLibrary(deviceName, libraryPath)) {
    std::fprintf(stderr, "j2534_demo: no registered J2534 device named %s (registry store %s)\n",
                 deviceName.c_str(), plat::RegistryStorePath().c_str());
    return 1;
  }
  std::printf("FunctionLibrary of %s: %s\n", deviceName.c_str(), libraryPath.c_str());
  // RTLD_NOW resolves every symbol at load, so unresolved dependencies fail here rather than in a
  // later call.
  void* lib = dlopen(libraryPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    std::fprintf(stderr, "j2534_demo: %s\n", dlerror());
    return 1;
  }
  Api api;
  // The chain stops at the first missing entry point, whose name Bind has already printed.
  if (!Bind(lib, "PassThruOpen", api.Open) || !Bind(lib, "PassThruClose", api.Close) ||
      !Bind(lib, "PassThruConnect", api.Connect) || !Bind(lib, "PassThruDisconnect", api.Disconnect) ||
      !Bind(lib, "PassThruReadMsgs", api.ReadMsgs) || !Bind(lib, "PassThruWriteMsgs", api.WriteMsgs) ||
      !Bind(lib, "PassThruStartPeriodicMsg", api.StartPeriodicMsg) ||
      !Bind(lib, "PassThruStopPeriodicMsg", api.StopPeriodicMsg) ||
      !Bind(lib, "PassThruStartMsgFilter", api.StartMsgFilter) ||
      !Bind(lib, "PassThruStopMsgFilter", api.StopMsgFilter) ||
      !Bind(lib, "PassThruSetProgrammingVoltage", api.SetProgrammingVoltage) ||
      !Bind(lib, "PassThruReadVersion", api.ReadVersion) ||
      !Bind(lib, "PassThruGetLastError", api.GetLastError) || !Bind(lib, "PassThruIoctl", api.Ioctl)) {
    return 1;
  }

  int exitCode = 0;
  unsigned long deviceId = 0;
  if (Show("PassThruOpen(\"VRX_USB_J2534\")", api.Open(const_cast<char*>(TL_DEVICE_USB), &deviceId)) !=
      STATUS_NOERROR) {
    // The buffer starts empty, so the message line stays blank if GetLastError writes nothing.
    char error[TL_J2534_TEXT_SIZE];
    error[0] = '\0';
    api.GetLastError(error);
    std::printf("    the adapter did not open: %s\n", error);
    dlclose(lib);
    return 1;
  }
  std::printf("    DeviceID 0x%lX\n", deviceId);

  char firmware[TL_J2534_TEXT_SIZE], dll[TL_J2534_TEXT_SIZE], apiVersion[TL_J2534_TEXT_SIZE];
  Show("PassThruReadVersion", api.ReadVersion(deviceId, firmware, dll, apiVersion));
  std::printf("    firmware \"%s\", library \"%s\", API \"%s\"\n", firmware, dll, apiVersion);

  unsigned long can = 0;
  // Connect flags are 0 and the rate is 500000; the returned ChannelID is used by every call up to
  // Disconnect.
  if (Show("PassThruConnect(CAN, 500000 baud)", api.Connect(deviceId, CAN, 0, 500000, &can)) ==
      STATUS_NOERROR) {
    std::printf("    ChannelID 0x%lX\n", can);

    // Pass only the engine ECU's answers (identifier 7E8).
    PASSTHRU_MSG mask = CanMsg(0xFFFFFFFF, {});
    PASSTHRU_MSG pattern = CanMsg(0x7E8, {});
    unsigned long filterId = 0;
    Show("PassThruStartMsgFilter(PASS, 7E8)",
         api.StartMsgFilter(can, PASS_FILTER, &mask, &pattern, nullptr, &filterId));
    std::printf("    FilterID 0x%lX\n", filterId);

    // One request on its own, then two in one call.
    PASSTHRU_MSG session = CanMsg(0x7E0, {0x02, 0x10, 0x03});
    // num is in and out: the count offered, then the count the library accepted.
    unsigned long num = 1;
    ShowMsg("TX", session);
    // The write waits at most 100 ms.
    Show("PassThruWriteMsgs(1 msg)", api.WriteMsgs(can, &session, &num, 100));
    ReadAnswers(api, can, 1, 1000);

    PASSTHRU_MSG requests[2] = {CanMsg(0x7DF, {0x02, 0x01, 0x0C}), CanMsg(0x7DF, {0x02, 0x01, 0x0D})};
    num = 2;
    ShowMsg("TX", requests[0]);
    ShowMsg("TX", requests[1]);
    Show("PassThruWriteMsgs(2 msgs)", api.WriteMsgs(can, requests, &num, 100));
    ReadAnswers(api, can, 2, 1000);

    // Tester present every 200 ms, repeated by the adapter.
    PASSTHRU_MSG tester = CanMsg(0x7E0, {0x02, 0x3E, 0x00});
    unsigned long periodicId = 0;
    ShowMsg("TX periodic", tester);
    Show("PassThruStartPeriodicMsg(200 ms)", api.StartPeriodicMsg(can, &tester, &periodicId, 200));
    std::printf("    MsgID 0x%lX\n", periodicId);
    // Up to three answers within 700 ms, time for the adapter to send the periodic request several
    // times.
    ReadAnswers(api, can, 3, 700);
    // The periodic message is stopped before its filter and the channel.
    Show("PassThruStopPeriodicMsg", api.StopPeriodicMsg(can, periodicId));

    Show("PassThruStopMsgFilter", api.StopMsgFilter(can, filterId));
    char error[TL_J2534_TEXT_SIZE] = {0};
    Show("PassThruGetLastError", api.GetLastError(error));
    std::printf("    \"%s\"\n", error);
    Show("PassThruDisconnect(CAN)", api.Disconnect(can));
  } else {
    // A failed CAN connect sets the exit code but still goes on to the adapter channel and the
    // close.
    exitCode = 1;
  }

  // The adapter's own channel: device information through the vendor ioctl.
  unsigned long adapter = 0;
  // This channel is opened with flags and rate 0; a failed connect here leaves the exit code
  // unchanged.
  if (Show("PassThruConnect(0xF001 adapter channel)",
           api.Connect(deviceId, TL_PROTOCOL_ADAPTER, 0, 0, &adapter)) == STATUS_NOERROR) {
    // The zero-filled buffer keeps the output terminated when the ioctl writes less than its size.
    std::vector<char> output(TL_VENDOR_IOCTL_OUTPUT_SIZE, 0);
    if (Show("PassThruIoctl(READ_DEVICE_INFO)",
             api.Ioctl(adapter, READ_DEVICE_INFO, nullptr, output.data())) == STATUS_NOERROR) {
      // The ioctl output is treated as base64 text and printed decoded.
      std::printf("    %s\n", Base64Decode(output.data()).c_str());
    } else {
      exitCode = 1;
    }
  }

  // The device is closed before the library is unloaded, because the entry points live in that
  // library.
  Show("PassThruClose", api.Close(deviceId));
  dlclose(lib);
  return exitCode;
}
