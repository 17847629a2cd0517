// TCP sockets for the host software, in place of Winsock 2.
//
// Small POSIX wrappers with the behaviour the links rely on: connects that
// give up after a time-out, sends that never raise SIGPIPE, receives that
// never block, and a wake-up object so that a thread waiting on a socket can
// be told to stop (the part that WSAEventSelect with a second event played).
#pragma once

#include "platform/waker.h"

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace plat {
namespace net {

typedef int SocketHandle;
constexpr SocketHandle kInvalidSocket = -1;

// Resolves an IPv4 host name or dotted address text into *out with the
// given port. False when the name does not resolve to an IPv4 address.
bool ResolveIPv4(const std::string& host, uint16_t port, sockaddr_in* out);

// Creates a socket of the given type (SOCK_STREAM or SOCK_DGRAM), close-on-exec.
SocketHandle CreateSocket(int type);

// Connects a TCP socket to the address, waiting at most timeoutMs. On
// success the socket is non-blocking and has TCP_NODELAY set. On failure
// kInvalidSocket is returned and *error (when given) holds the errno value
// (ETIMEDOUT for a connect that did not finish in time). With abort given,
// a wake-up of it ends the wait for the connection (ECANCELED).
SocketHandle ConnectTcp(const sockaddr_in& address, unsigned timeoutMs, int* error = nullptr,
                        const plat::Waker* abort = nullptr);
// Resolves host and connects as above; a name that does not resolve gives
// kInvalidSocket with *error ENOENT.
SocketHandle ConnectTcp(const std::string& host, uint16_t port, unsigned timeoutMs,
                        int* error = nullptr);
// Connects an existing socket (blocking or not) with a time-out; on success
// the socket is left non-blocking. False with *error set otherwise.
bool ConnectSocket(SocketHandle s, const sockaddr_in& address, unsigned timeoutMs,
                   int* error = nullptr, const plat::Waker* abort = nullptr);

bool SetNonBlocking(SocketHandle s, bool nonBlocking);
bool SetNoDelay(SocketHandle s);
// Has a connected TCP socket notice a peer that vanished without closing
// (power lost, network gone) within about boundMs: keep-alive probes while
// the connection is idle and TCP_USER_TIMEOUT for probes and data alike.
// The connection then fails with ETIMEDOUT (a receive returns kRecvError).
// False when an option cannot be set.
bool SetDeadPeerBound(SocketHandle s, unsigned boundMs);

// Sends every byte (MSG_NOSIGNAL). While the send buffer is full it waits
// for room, at most timeoutMs in all. Returns the count, or -1 when a send
// failed or the time ran out (errno tells which). With abort given, a wait
// for room ends at once when it is woken (-1, errno ECANCELED); bytes that
// fit without waiting still go out.
long SendAll(SocketHandle s, const void* data, size_t length, unsigned timeoutMs,
             const plat::Waker* abort = nullptr);

enum RecvStatus : long {
  kRecvClosed = 0,       // the peer closed the connection
  kRecvError = -1,       // the connection failed (reset, ...)
  kRecvWouldBlock = -2,  // nothing to read now
};
// One receive without waiting: the byte count (> 0) or a RecvStatus.
long RecvSome(SocketHandle s, void* buffer, size_t length);

// A wake-up descriptor for a thread that waits in poll.
using Waker = plat::Waker;

enum WaitResult {
  kWaitReadable,  // data (or the peer's close) can be read
  kWaitWritable,  // room in the send buffer (WaitWritable only)
  kWaitWoken,     // the waker was set
  kWaitTimeout,
  kWaitFailed,
};
// Waits until the socket can be read or the waker is set (the waker wins
// when both are ready). timeoutMs < 0 waits without limit.
WaitResult WaitReadable(SocketHandle s, const Waker* waker, int timeoutMs);
// Waits until the socket can be read (kWaitReadable) or written (kWaitWritable).
WaitResult WaitWritable(SocketHandle s, int timeoutMs, bool alsoReadable = false);

// Shuts down the receiving side (WSARecvDisconnect), or both sides.
void ShutdownRead(SocketHandle s);
void ShutdownBoth(SocketHandle s);
// Closes the descriptor; kInvalidSocket is ignored.
void CloseSocket(SocketHandle s);

// The local address of a socket; false when it has none.
bool LocalAddress(SocketHandle s, sockaddr_in* out);
// The host name of an address (reverse lookup), or false.
bool HostNameOf(const sockaddr_in& address, std::string* name);
// "a.b.c.d" of an address.
std::string AddressText(const sockaddr_in& address);

}  // namespace net
}  // namespace plat
