// The pass-thru library's lifetime: what its load registers and what its
// unload frees.
#include <pthread.h>

#include <atomic>

#include "api/KeyCalculatorLib.h"
#include "api/PassThruApi.h"
#include "common/Cipher.h"
#include "common/FileLogMsg.h"
#include "common/LastError.h"
#include "common/Util.h"
#include "device/ChannelTable.h"
#include "ecusim/Iso15765.h"
#include "ecusim/channel/EcuSimChannel.h"
#include "ecusim/SimDidTable.h"
#include "src/socketclient/TlsSession.h"
#include "transport/wire/SlipCodec.h"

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
// channel sits above the device library, which does not name it) and
// initialises OpenSSL without its exit handler (see the unload below).
__attribute__((constructor)) static void TidelinkLoad() {
  AddEcuSimChannelRow();
  CTlsSession::PrepareProcess();
  __cxa_atexit([](void*) { MarkProcessExiting(); }, nullptr, &__dso_handle);
  // A child forked while the device is open leaves it to the parent. (Like
  // atexit, pthread_atfork from a shared library goes away with it.)
  pthread_atfork(nullptr, nullptr, [] { CPassThruApi::MarkForkedChild(); });
}

// The library's unload notification ends the manager's work: an open
// device is closed as PassThruClose closes it (calls in progress end, the
// channels drain and close their ports, every thread stops, the link
// closes). At process exit this runs after the exit handlers, which have
// destroyed the static objects of every library: so nothing the device,
// its links or their threads use is such an object (the process-wide
// codec, the channel table, the socket's BIO method, the threads' failure
// reasons and the singletons
// below are made on the heap and only freed here), and the manager itself
// stays, closed, for a call another thread may still be making. When the
// application unloads the library, the manager and those objects are freed.
//
// In a child forked while the device was open (CPassThruApi::InheritedDevice)
// the unload releases nothing: the objects are copies of the parent's, whose
// threads do not exist here (a join, or a condition variable with waiters,
// would never end), and the link belongs to the parent, which goes on using
// it. They stay, reachable from the manager, until the process ends.
__attribute__((destructor)) static void TidelinkUnload() {
  if (CPassThruApi::InheritedDevice()) return;
  CPassThruApi::DeleteInstance(!g_processExiting);
  if (!g_processExiting) {
    ReleaseChannelRows();
    CSlipCodec::ReleaseInstance();
    CTlsSession::ReleaseProcessObjects();
    CKeyCalculatorLib::DeleteInstance();
    tl::lasterror::Release();
    CIso15765::ReleaseInstance();
    SimDidTable::ReleaseInstance();
    CFileLogMsg::ReleaseInstance();
    CUtil::ReleaseInstance();
    Cipher::ReleaseInstance();
  }
}
