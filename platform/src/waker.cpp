/*
 * Wraps a nonblocking eventfd counter: Wake adds one, making the descriptor readable, and Clear
 * drains it back to zero; both do nothing when creation failed.
 */
#include "platform/waker.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace plat {

Waker::Waker() : m_fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

Waker::~Waker() {
  if (m_fd >= 0) ::close(m_fd);
}

void Waker::Wake() {
  if (m_fd < 0) return;
  uint64_t one = 1;
  ssize_t r;
  do {
    r = ::write(m_fd, &one, sizeof one);
  } while (r < 0 && errno == EINTR);
}

void Waker::Clear() {
  if (m_fd < 0) return;
  uint64_t value;
  ssize_t r;
  // The loop ends only when a read fails with something other than EINTR, normally EAGAIN once the
  // count is zero.
  do {
    r = ::read(m_fd, &value, sizeof value);
  } while (r > 0 || (r < 0 && errno == EINTR));
}

}  // namespace plat
