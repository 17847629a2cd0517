// A minimal host for the adapter model tests: opens the emulator's
// pseudo-terminal, writes requests and collects the adapter's messages.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <functional>
#include <string>

#include "emulator/Wire.h"

namespace tltest {

using tlemu::Bytes;
using tlemu::Message;

class HostPort {
 public:
  explicit HostPort(const std::string& path) {
    fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd_ >= 0) {
      termios t{};
      tcgetattr(fd_, &t);
      cfmakeraw(&t);
      tcsetattr(fd_, TCSANOW, &t);
    }
  }
  ~HostPort() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  // A request as the host library sends it: WRTE, address = channel number.
  static Message Request(uint32_t command, uint32_t argument, uint32_t address,
                         const Bytes& payload = {}) {
    Message m;
    m.tag = tlemu::kTagWrte;
    m.command = command;
    m.argument = argument;
    m.address = address;
    m.payload = payload;
    return m;
  }

  bool Send(const Message& m) {
    const Bytes b = tlemu::SlipEncode(tlemu::Serialize(m));
    size_t off = 0;
    while (off < b.size()) {
      const ssize_t n = write(fd_, b.data() + off, b.size() - off);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

  // Next message from the adapter (oldest first), or false after timeoutMs.
  bool Receive(Message& out, int timeoutMs) {
    return ReceiveIf([](const Message&) { return true; }, out, timeoutMs);
  }

  // Next message satisfying pred; other messages stay queued in order.
  bool ReceiveIf(const std::function<bool(const Message&)>& pred, Message& out, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      for (auto it = queue_.begin(); it != queue_.end(); ++it) {
        if (pred(*it)) {
          out = *it;
          queue_.erase(it);
          return true;
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      uint8_t buf[8192];
      const ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) continue;
      Bytes frame;
      for (ssize_t i = 0; i < n; ++i) {
        if (decoder_.Feed(buf[i], frame)) {
          tlemu::ParsedFrame pf = tlemu::ParseFrame(frame);
          if (pf.ok) queue_.push_back(pf.msg);
          else ++damaged_;
          frame.clear();
        }
      }
    }
  }

  // The reply to a request: the next OKAY or FAIL.
  bool Reply(Message& out, int timeoutMs = 2000) {
    return ReceiveIf(
        [](const Message& m) { return m.tag == tlemu::kTagOkay || m.tag == tlemu::kTagFail; }, out,
        timeoutMs);
  }

  // Sends a request and returns its reply.
  bool Call(const Message& req, Message& reply, int timeoutMs = 2000) {
    return Send(req) && Reply(reply, timeoutMs);
  }

  size_t Damaged() const { return damaged_; }
  void Drop() { queue_.clear(); }

 private:
  int fd_ = -1;
  tlemu::SlipDecoder decoder_{16384};
  std::deque<Message> queue_;
  size_t damaged_ = 0;
};

}  // namespace tltest
