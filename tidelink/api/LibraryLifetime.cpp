// The pass-thru library's lifetime: what its load registers and what its
// unload frees.
#include <atomic>

#include "api/KeyCalculatorLib.h"
#include "api/PassThruApi.h"
#include "common/Cipher.h"
#include "common/FileLogMsg.h"
#include "common/LastError.h"
#include "common/Util.h"
#include "ecusim/Iso15765.h"
#include "ecusim/channel/EcuSimChannel.h"
#include "ecusim/SimDidTable.h"

namespace {

// Set by the process's exit handlers, which run before the library's unload
// notification when the process ends (and after it when the application
// unloads the library).
std::atomic<bool> g_processExiting{false};

void MarkProcessExiting() { g_processExiting = true; }

}  // namespace

extern "C" int __cxa_atexit(void (*func)(void*), void* arg, void* dso);
extern void* __dso_handle;  // as the compiler itself declares it

// Registered against this library's own handle (as atexit from a shared
// library is), so the handler goes away with the library when it is unloaded
// and is never called into unmapped code. The load also adds the
// ECU-simulation channel's row to the device link's channel table (the
// channel sits above the device library, which does not name it).
__attribute__((constructor)) static void TidelinkLoad() {
  AddEcuSimChannelRow();
  __cxa_atexit([](void*) { MarkProcessExiting(); }, nullptr, &__dso_handle);
}

// The library's unload notification deletes the manager (its threads stop
// and the adapter link closes). When the application unloads the library,
// the key calculator loader goes too; at process exit the remaining
// process-wide objects simply stay.
__attribute__((destructor)) static void TidelinkUnload() {
  CPassThruApi::DeleteInstance();
  if (!g_processExiting) {
    CKeyCalculatorLib::DeleteInstance();
    tl::lasterror::Reset();
    CIso15765::ReleaseInstance();
    SimDidTable::ReleaseInstance();
    CFileLogMsg::ReleaseInstance();
    CUtil::ReleaseInstance();
    Cipher::ReleaseInstance();
  }
}
