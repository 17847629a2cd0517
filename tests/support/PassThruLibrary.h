// One pass-thru library file loaded as an application loads it: dlopen and
// the fourteen entry points bound by name. Shared by the tests and the
// benchmarks (no test framework here).
#pragma once

#include <dlfcn.h>

#include <string>

#include "j2534.h"

namespace tlsupport {

struct PassThruLibrary {
  void* handle = nullptr;
  PTOPEN Open = nullptr;
  PTCLOSE Close = nullptr;
  PTCONNECT Connect = nullptr;
  PTDISCONNECT Disconnect = nullptr;
  PTREADMSGS ReadMsgs = nullptr;
  PTWRITEMSGS WriteMsgs = nullptr;
  PTSTARTPERIODICMSG StartPeriodicMsg = nullptr;
  PTSTOPPERIODICMSG StopPeriodicMsg = nullptr;
  PTSTARTMSGFILTER StartMsgFilter = nullptr;
  PTSTOPMSGFILTER StopMsgFilter = nullptr;
  PTSETPROGRAMMINGVOLTAGE SetProgrammingVoltage = nullptr;
  PTREADVERSION ReadVersion = nullptr;
  PTGETLASTERROR GetLastError = nullptr;
  PTIOCTL Ioctl = nullptr;

  // dlopen(path) and bind every entry point by name; false (with the reason
  // in error) when anything is missing.
  bool Load(const std::string& path, std::string& error) {
    handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      error = dlerror();
      return false;
    }
    struct Entry {
      const char* name;
      void** slot;
    };
    const Entry entries[] = {
        {"PassThruOpen", reinterpret_cast<void**>(&Open)},
        {"PassThruClose", reinterpret_cast<void**>(&Close)},
        {"PassThruConnect", reinterpret_cast<void**>(&Connect)},
        {"PassThruDisconnect", reinterpret_cast<void**>(&Disconnect)},
        {"PassThruReadMsgs", reinterpret_cast<void**>(&ReadMsgs)},
        {"PassThruWriteMsgs", reinterpret_cast<void**>(&WriteMsgs)},
        {"PassThruStartPeriodicMsg", reinterpret_cast<void**>(&StartPeriodicMsg)},
        {"PassThruStopPeriodicMsg", reinterpret_cast<void**>(&StopPeriodicMsg)},
        {"PassThruStartMsgFilter", reinterpret_cast<void**>(&StartMsgFilter)},
        {"PassThruStopMsgFilter", reinterpret_cast<void**>(&StopMsgFilter)},
        {"PassThruSetProgrammingVoltage", reinterpret_cast<void**>(&SetProgrammingVoltage)},
        {"PassThruReadVersion", reinterpret_cast<void**>(&ReadVersion)},
        {"PassThruGetLastError", reinterpret_cast<void**>(&GetLastError)},
        {"PassThruIoctl", reinterpret_cast<void**>(&Ioctl)},
    };
    for (const Entry& e : entries) {
      *e.slot = dlsym(handle, e.name);
      if (*e.slot == nullptr) {
        error = std::string("missing export ") + e.name;
        return false;
      }
    }
    return true;
  }
};

}  // namespace tlsupport
