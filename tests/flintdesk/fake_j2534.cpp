// A recording stand-in for a pass-thru library, for the failure cases of the
// tool tests. Every call is appended to $FAKE_J2534_LOG as one line; the
// library's load and unload are recorded too ("LOAD", "UNLOAD", and
// "UNLOAD WITH OPEN DEVICE" when a device was never closed).
// Behaviour from the environment:
//   FAKE_J2534_OPEN=<status>      result of PassThruOpen (default 0)
//   FAKE_J2534_CONNECT=<status>   result of PassThruConnect (default 0)
//   FAKE_J2534_FAIL=<hex id>:<status>:<n>   PassThruIoctl of that id answers
//                                 status from its (n+1)-th call on; status 7
//                                 comes with the failure text "Flash Write Error"
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "j2534.h"

namespace {

bool g_open = false;
std::map<unsigned long, int> g_calls;

void Log(const std::string& line) {
  const char* path = getenv("FAKE_J2534_LOG");
  if (path == nullptr) return;
  FILE* f = fopen(path, "a");
  if (f == nullptr) return;
  fprintf(f, "%s\n", line.c_str());
  fclose(f);
}

long EnvStatus(const char* name) {
  const char* v = getenv(name);
  return v != nullptr ? strtol(v, nullptr, 0) : 0;
}

[[maybe_unused]] std::string Decode(const char* text) {
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned value = 0;
  int bits = 0;
  for (const char* p = text; p != nullptr && *p != '\0'; ++p) {
    const size_t pos = kAlphabet.find(*p);
    if (pos == std::string::npos) break;
    value = (value << 6) | unsigned(pos);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char((value >> bits) & 0xFF);
    }
  }
  return out;
}

__attribute__((constructor)) void Loaded() { Log("LOAD"); }
__attribute__((destructor)) void Unloaded() { Log(g_open ? "UNLOAD WITH OPEN DEVICE" : "UNLOAD"); }

}  // namespace

extern "C" {

PTEXPORT long PTAPI PassThruOpen(void* pName, unsigned long* pDeviceID) {
  Log(std::string("Open ") + (pName != nullptr ? static_cast<const char*>(pName) : "(null)"));
  const long status = EnvStatus("FAKE_J2534_OPEN");
  if (status == 0) {
    *pDeviceID = 0xF002;
    g_open = true;
  }
  return status;
}

PTEXPORT long PTAPI PassThruClose(unsigned long DeviceID) {
  Log("Close " + std::to_string(DeviceID));
  g_open = false;
  return 0;
}

PTEXPORT long PTAPI PassThruConnect(unsigned long DeviceID, unsigned long ProtocolID, unsigned long, unsigned long,
                                    unsigned long* pChannelID) {
  char line[64];
  snprintf(line, sizeof(line), "Connect %lu %lX", DeviceID, ProtocolID);
  Log(line);
  const long status = EnvStatus("FAKE_J2534_CONNECT");
  if (status == 0) *pChannelID = 0xF002F001;
  return status;
}

PTEXPORT long PTAPI PassThruDisconnect(unsigned long) { Log("Disconnect"); return 0; }
PTEXPORT long PTAPI PassThruReadMsgs(unsigned long, PASSTHRU_MSG*, unsigned long*, unsigned long) { return ERR_BUFFER_EMPTY; }
PTEXPORT long PTAPI PassThruWriteMsgs(unsigned long, PASSTHRU_MSG*, unsigned long*, unsigned long) { return 0; }
PTEXPORT long PTAPI PassThruStartPeriodicMsg(unsigned long, PASSTHRU_MSG*, unsigned long*, unsigned long) { return 0; }
PTEXPORT long PTAPI PassThruStopPeriodicMsg(unsigned long, unsigned long) { return 0; }
PTEXPORT long PTAPI PassThruStartMsgFilter(unsigned long, unsigned long, PASSTHRU_MSG*, PASSTHRU_MSG*, PASSTHRU_MSG*,
                                           unsigned long*) { return 0; }
PTEXPORT long PTAPI PassThruStopMsgFilter(unsigned long, unsigned long) { return 0; }
PTEXPORT long PTAPI PassThruSetProgrammingVoltage(unsigned long, unsigned long, unsigned long) { return 0; }
PTEXPORT long PTAPI PassThruReadVersion(unsigned long, char*, char*, char*) { return 0; }
PTEXPORT long PTAPI PassThruGetLastError(char* text) {
  if (text != nullptr) strcpy(text, "fake");
  return 0;
}

#ifndef FAKE_WITHOUT_IOCTL
PTEXPORT long PTAPI PassThruIoctl(unsigned long ChannelID, unsigned long IoctlID, void* pInput, void* pOutput) {
  char line[64];
  snprintf(line, sizeof(line), "Ioctl %lX ", IoctlID);
  Log(line + Decode(static_cast<const char*>(pInput)));
  const int n = g_calls[IoctlID]++;
  const char* fail = getenv("FAKE_J2534_FAIL");
  if (fail != nullptr) {
    unsigned long id = 0;
    long status = 0;
    int skip = 0;
    if (sscanf(fail, "%lx:%ld:%d", &id, &status, &skip) == 3 && id == IoctlID && n >= skip) {
      // base64 of "Flash Write Error"
      if (status == ERR_FAILED && pOutput != nullptr) strcpy(static_cast<char*>(pOutput), "Rmxhc2ggV3JpdGUgRXJyb3I=");
      return status;
    }
  }
  if (IoctlID == READ_DEVICE_INFO && pOutput != nullptr) {
    // {"version":"SAE J2534 fake"}
    strcpy(static_cast<char*>(pOutput), "eyJ2ZXJzaW9uIjoiU0FFIEoyNTM0IGZha2UifQ==");
  } else if (pOutput != nullptr) {
    static_cast<char*>(pOutput)[0] = '\0';
  }
  (void)ChannelID;
  return 0;
}
#endif
}
