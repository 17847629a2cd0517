// TCP sockets in place of Winsock 2 (see platform/net.h).
#include "platform/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace plat {
namespace net {

namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// poll() that resumes after signals, keeping the overall deadline.
int PollFor(pollfd* fds, nfds_t count, int timeoutMs) {
  // The deadline is fixed once, so a retry after EINTR waits only what is left: 1000 ms with a
  // signal at 300 ms polls again for about 700. A negative timeout waits without end and never
  // reads the deadline.
  const int64_t deadline = timeoutMs < 0 ? 0 : NowMs() + timeoutMs;
  for (;;) {
    int wait = timeoutMs;
    if (timeoutMs >= 0) {
      int64_t left = deadline - NowMs();
      wait = left < 0 ? 0 : static_cast<int>(left);
    }
    int r = ::poll(fds, count, wait);
    if (r >= 0 || errno != EINTR) return r;
  }
}

}  // namespace

// out is zeroed and given family and port even when resolving fails. A numeric IPv4 address is
// parsed first; otherwise getaddrinfo is asked for IPv4 only and the first AF_INET answer is
// taken. An empty host is false.
bool ResolveIPv4(const std::string& host, uint16_t port, sockaddr_in* out) {
  if (out == nullptr) return false;
  std::memset(out, 0, sizeof(*out));
  out->sin_family = AF_INET;
  out->sin_port = htons(port);
  if (host.empty()) return false;
  if (::inet_pton(AF_INET, host.c_str(), &out->sin_addr) == 1) return true;
  addrinfo hints;
  std::memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || result == nullptr) return false;
  bool found = false;
  for (addrinfo* ai = result; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
      out->sin_addr = reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr;
      found = true;
      break;
    }
  }
  ::freeaddrinfo(result);
  return found;
}

// SOCK_CLOEXEC keeps the socket out of programs started by exec.
SocketHandle CreateSocket(int type) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  return fd < 0 ? kInvalidSocket : fd;
}

bool SetNonBlocking(SocketHandle s, bool nonBlocking) {
  int flags = ::fcntl(s, F_GETFL, 0);
  if (flags < 0) return false;
  flags = nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return ::fcntl(s, F_SETFL, flags) == 0;
}

bool SetNoDelay(SocketHandle s) {
  int one = 1;
  return ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) == 0;
}

// With a 60000 ms bound: idle 20 s, interval 10 s, 6 probes, user timeout 60000 ms. With 2000 ms
// both idle and interval floor at 1 s.
bool SetDeadPeerBound(SocketHandle s, unsigned boundMs) {
  // Keep-alive probes begin after a third of the bound without traffic and
  // follow every sixth; TCP_USER_TIMEOUT ends the connection once the peer
  // has acknowledged nothing (probe or data) for the whole bound.
  const int idle = static_cast<int>(std::max(1u, boundMs / 3000));
  const int interval = static_cast<int>(std::max(1u, boundMs / 6000));
  const int count = 6;
  const int one = 1;
  const unsigned userTimeout = boundMs;
  return ::setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one)) == 0 &&
         ::setsockopt(s, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle)) == 0 &&
         ::setsockopt(s, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval)) == 0 &&
         ::setsockopt(s, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof(count)) == 0 &&
         ::setsockopt(s, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof(userTimeout)) == 0;
}

// The socket is left non-blocking. A connect in progress waits for writability or for the abort
// descriptor, and abort is checked first so it wins over a connect completing at the same moment;
// SO_ERROR then gives the outcome. A null abort polls fd -1, which poll ignores. Failures report
// EBADF, ECANCELED, ETIMEDOUT or the system error.
bool ConnectSocket(SocketHandle s, const sockaddr_in& address, unsigned timeoutMs, int* error,
                   const plat::Waker* abort) {
  int err = 0;
  if (s == kInvalidSocket || !SetNonBlocking(s, true)) {
    if (error) *error = EBADF;
    return false;
  }
  int r;
  do {
    r = ::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    if (errno != EINPROGRESS) {
      if (error) *error = errno;
      return false;
    }
    pollfd p[2] = {{s, POLLOUT, 0}, {abort ? abort->Fd() : -1, POLLIN, 0}};
    r = PollFor(p, 2, static_cast<int>(timeoutMs));
    if (r > 0 && (p[1].revents & POLLIN)) {
      if (error) *error = ECANCELED;
      return false;
    }
    if (r == 0) {
      if (error) *error = ETIMEDOUT;
      return false;
    }
    if (r < 0) {
      if (error) *error = errno;
      return false;
    }
    socklen_t len = sizeof(err);
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) {
      if (error) *error = err;
      return false;
    }
  }
  if (error) *error = 0;
  return true;
}

// The socket is closed on any failure; the returned one stays non-blocking, and a failure of
// TCP_NODELAY is ignored.
SocketHandle ConnectTcp(const sockaddr_in& address, unsigned timeoutMs, int* error,
                        const plat::Waker* abort) {
  SocketHandle s = CreateSocket(SOCK_STREAM);
  if (s == kInvalidSocket) {
    if (error) *error = errno;
    return kInvalidSocket;
  }
  if (!ConnectSocket(s, address, timeoutMs, error, abort)) {
    ::close(s);
    return kInvalidSocket;
  }
  SetNoDelay(s);
  return s;
}

// A host that does not resolve reports ENOENT; this connect cannot be aborted.
SocketHandle ConnectTcp(const std::string& host, uint16_t port, unsigned timeoutMs, int* error) {
  sockaddr_in address;
  if (!ResolveIPv4(host, port, &address)) {
    if (error) *error = ENOENT;
    return kInvalidSocket;
  }
  return ConnectTcp(address, timeoutMs, error);
}

// MSG_DONTWAIT keeps each send from blocking in either socket mode, and MSG_NOSIGNAL gives EPIPE
// in place of SIGPIPE. When the buffer is full it polls for the time left to one overall deadline,
// or until abort is signalled (ECANCELED). Success returns length.
long SendAll(SocketHandle s, const void* data, size_t length, unsigned timeoutMs,
             const plat::Waker* abort) {
  if (s == kInvalidSocket) {
    errno = EBADF;
    return -1;
  }
  const uint8_t* p = static_cast<const uint8_t*>(data);
  size_t sent = 0;
  const int64_t deadline = NowMs() + timeoutMs;
  while (sent < length) {
    ssize_t n = ::send(s, p + sent, length - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      int64_t left = deadline - NowMs();
      if (left <= 0) {
        errno = ETIMEDOUT;
        return -1;
      }
      pollfd pfd[2] = {{s, POLLOUT, 0}, {abort ? abort->Fd() : -1, POLLIN, 0}};
      int r = PollFor(pfd, 2, static_cast<int>(left));
      if (r < 0) return -1;
      if (r > 0 && (pfd[1].revents & POLLIN)) {
        errno = ECANCELED;
        return -1;
      }
      continue;
    }
    return -1;
  }
  return static_cast<long>(sent);
}

long RecvSome(SocketHandle s, void* buffer, size_t length) {
  for (;;) {
    ssize_t n = ::recv(s, buffer, length, MSG_DONTWAIT);
    if (n > 0) return static_cast<long>(n);
    // recv returns 0 for a zero-length buffer too, so a peer close is reported only when length is
    // above 0.
    if (n == 0) return length == 0 ? kRecvWouldBlock : kRecvClosed;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return kRecvWouldBlock;
    return kRecvError;
  }
}

// The waker is optional; when both are ready, the waker wins over data.
WaitResult WaitReadable(SocketHandle s, const Waker* waker, int timeoutMs) {
  pollfd fds[2];
  nfds_t count = 0;
  fds[count++] = pollfd{s, POLLIN, 0};
  if (waker != nullptr && waker->Valid()) fds[count++] = pollfd{waker->Fd(), POLLIN, 0};
  int r = PollFor(fds, count, timeoutMs);
  if (r < 0) return kWaitFailed;
  if (r == 0) return kWaitTimeout;
  if (count == 2 && (fds[1].revents & POLLIN)) return kWaitWoken;
  // POLLNVAL means s is not an open descriptor.
  if (fds[0].revents & POLLNVAL) return kWaitFailed;
  // A hang-up or error is reported as readable: the receive tells which.
  if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) return kWaitReadable;
  return kWaitTimeout;
}

// alsoReadable adds POLLIN; writability, error or hang-up count as writable before readability is
// reported.
WaitResult WaitWritable(SocketHandle s, int timeoutMs, bool alsoReadable) {
  pollfd p{s, static_cast<short>(POLLOUT | (alsoReadable ? POLLIN : 0)), 0};
  int r = PollFor(&p, 1, timeoutMs);
  if (r < 0) return kWaitFailed;
  if (r == 0) return kWaitTimeout;
  if (p.revents & POLLNVAL) return kWaitFailed;
  if (p.revents & (POLLOUT | POLLERR | POLLHUP)) return kWaitWritable;
  return kWaitReadable;
}

void ShutdownRead(SocketHandle s) {
  if (s != kInvalidSocket) ::shutdown(s, SHUT_RD);
}

void ShutdownBoth(SocketHandle s) {
  if (s != kInvalidSocket) ::shutdown(s, SHUT_RDWR);
}

void CloseSocket(SocketHandle s) {
  if (s != kInvalidSocket) ::close(s);
}

// False unless the socket's local address is IPv4.
bool LocalAddress(SocketHandle s, sockaddr_in* out) {
  if (s == kInvalidSocket || out == nullptr) return false;
  socklen_t len = sizeof(*out);
  if (::getsockname(s, reinterpret_cast<sockaddr*>(out), &len) != 0) return false;
  return out->sin_family == AF_INET;
}

// NI_NAMEREQD makes a lookup with no name fail instead of giving the numeric form.
bool HostNameOf(const sockaddr_in& address, std::string* name) {
  char host[NI_MAXHOST];
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&address), sizeof(address), host,
                    sizeof(host), nullptr, 0, NI_NAMEREQD) != 0) {
    return false;
  }
  if (name) *name = host;
  return true;
}

// The zeroed buffer yields an empty string if inet_ntop fails.
std::string AddressText(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN] = {0};
  ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof(text));
  return text;
}

}  // namespace net
}  // namespace plat
