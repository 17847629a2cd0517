// The adapter as an MQTT client, bridged to the emulator's TCP listener.
#include "emulator/MqttRole.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "emulator/Emulator.h"

namespace tlemu {

namespace {

using Buf = std::vector<uint8_t>;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Resolves the name for IPv4 only and uses the first address. Any failure returns -1. TCP_NODELAY
// keeps small MQTT packets from being delayed.
int ConnectTo(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return -1;
  sockaddr_in a = *reinterpret_cast<sockaddr_in*>(res->ai_addr);
  freeaddrinfo(res);
  a.sin_port = htons(port);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Repeats send until every byte is out, retrying EINTR. MSG_NOSIGNAL keeps a closed peer from
// raising SIGPIPE.
bool SendAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Reads exactly n bytes, waiting at most ms in all.
bool RecvExact(int fd, uint8_t* p, size_t n, int ms) {
  // One deadline covers all the reads, and a poll timeout just loops back to recheck it.
  int64_t end = NowMs() + ms;
  while (n > 0) {
    int left = static_cast<int>(end - NowMs());
    if (left <= 0) return false;
    pollfd q{fd, POLLIN, 0};
    if (poll(&q, 1, left) <= 0) continue;
    ssize_t r = recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// MQTT remaining length: 7 bits per byte, low group first, with the high bit marking that more
// bytes follow. For example, 200 is written as C8 01.
void PutLength(Buf& b, size_t n) {
  do {
    uint8_t d = n & 0x7F;
    n >>= 7;
    if (n) d |= 0x80;
    b.push_back(d);
  } while (n);
}

// An MQTT string: a two-byte big-endian length, then the bytes.
void PutText(Buf& b, const std::string& s) {
  b.push_back(static_cast<uint8_t>(s.size() >> 8));
  b.push_back(static_cast<uint8_t>(s.size()));
  b.insert(b.end(), s.begin(), s.end());
}

Buf MakePacket(uint8_t header, const Buf& body) {
  Buf p{header};
  PutLength(p, body.size());
  p.insert(p.end(), body.begin(), body.end());
  return p;
}

// One packet from the broker, read synchronously (handshake only).
bool ReadPacket(int fd, uint8_t* header, Buf* body, int ms) {
  if (!RecvExact(fd, header, 1, ms)) return false;
  size_t len = 0, shift = 0;
  for (int i = 0;; ++i) {
    uint8_t d;
    // At most four length bytes are allowed, and a fifth makes the read fail.
    if (i == 4 || !RecvExact(fd, &d, 1, ms)) return false;
    len |= size_t(d & 0x7F) << shift;
    shift += 7;
    if (!(d & 0x80)) break;
  }
  body->assign(len, 0);
  return len == 0 || RecvExact(fd, body->data(), len, ms);
}

}  // namespace

struct MqttRole::Impl {
  MqttRoleOptions opt;
  std::string subTopic;  // what the host publishes: we subscribe
  std::string pubTopic;  // what we publish
  int broker = -1;
  int link = -1;         // our connection to the emulator's TCP listener
  int wake = -1;
  std::thread thread;
  std::atomic<bool> run{false};
  std::atomic<bool> up{false};
  std::atomic<uint64_t> published{0};
  std::atomic<uint64_t> received{0};
  // Also guards lastOut, which both writers and Loop's keep-alive check read.
  std::mutex writeMu;    // one packet to the broker at a time
  int64_t lastOut = 0;
  Buf in;                // broker bytes not yet parsed

  // Stamps lastOut on every write, which resets the ping timer in Loop.
  bool WriteBroker(const Buf& p) {
    std::lock_guard<std::mutex> lk(writeMu);
    lastOut = NowMs();
    return broker >= 0 && SendAll(broker, p.data(), p.size());
  }

  bool PublishStream(const uint8_t* data, size_t n) {
    // The stream is cut into QoS 0 PUBLISH packets of at most maxPublish bytes, or one packet when
    // maxPublish is 0. For example, 10 bytes with maxPublish 4 become 4, 4 and 2.
    size_t step = opt.maxPublish ? opt.maxPublish : n;
    for (size_t pos = 0; pos < n; pos += step) {
      size_t k = n - pos < step ? n - pos : step;
      Buf body;
      PutText(body, pubTopic);
      body.insert(body.end(), data + pos, data + pos + k);
      if (!WriteBroker(MakePacket(0x30, body))) return false;
      ++published;
    }
    return true;
  }

  // Parses whole packets out of `in`; false on a protocol error.
  bool HandleBrokerBytes() {
    for (;;) {
      if (in.size() < 2) return true;
      size_t len = 0, shift = 0, pos = 1;
      for (;;) {
        if (pos >= in.size()) return true;  // length not complete yet
        // Reaching index 5 means four length bytes all had the continuation bit set.
        if (pos == 5) return false;
        uint8_t d = in[pos++];
        len |= size_t(d & 0x7F) << shift;
        shift += 7;
        if (!(d & 0x80)) break;
      }
      if (in.size() < pos + len) return true;
      uint8_t header = in[0];
      const uint8_t* body = in.data() + pos;
      // For a PUBLISH, the payload starts after the topic, plus a 2-byte packet id when QoS is
      // above 0. With tl = 12 and QoS 1, at = 16. The payload goes to the emulator unchanged, and
      // QoS 1 is acknowledged with a PUBACK echoing the packet id.
      if ((header >> 4) == 3) {
        if (len < 2) return false;
        size_t tl = (size_t(body[0]) << 8) | body[1];
        size_t at = 2 + tl;
        int qos = (header >> 1) & 3;
        if (qos) at += 2;
        if (at > len) return false;
        ++received;
        if (at < len && link >= 0) SendAll(link, body + at, len - at);
        if (qos == 1) {
          Buf ack{0x40, 0x02, body[2 + tl], body[3 + tl]};
          WriteBroker(ack);
        }
      } else if ((header >> 4) == 12) {
        WriteBroker(Buf{0xD0, 0x00});
      }
      // Only the parsed packet is removed, so a partial packet stays buffered for the next recv.
      in.erase(in.begin(), in.begin() + static_cast<long>(pos + len));
    }
  }

  void Loop() {
    uint8_t buf[4096];
    // Pings are sent after half the keep-alive time without output; a 60 s keep-alive pings after
    // 30 s.
    const int64_t pingEvery = opt.keepAliveSec * 500;
    while (run) {
      pollfd fds[3] = {{broker, POLLIN, 0}, {link, POLLIN, 0}, {wake, POLLIN, 0}};
      // The 100 ms timeout lets the idle check run even when no traffic arrives.
      int r = poll(fds, 3, 100);
      if (r < 0 && errno != EINTR) break;
      // Stop writes the eventfd to end the loop.
      if (fds[2].revents & POLLIN) break;
      if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t n = recv(broker, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
        if (n > 0) {
          in.insert(in.end(), buf, buf + n);
          if (!HandleBrokerBytes()) break;
        }
      }
      if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t n = recv(link, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
        if (n > 0 && !PublishStream(buf, static_cast<size_t>(n))) break;
      }
      bool idle;
      {
        std::lock_guard<std::mutex> lk(writeMu);
        idle = NowMs() - lastOut >= pingEvery;
      }
      if (idle) WriteBroker(Buf{0xC0, 0x00});
    }
    up = false;
    // Either side gone: the other side sees the link end too.
    if (broker >= 0) shutdown(broker, SHUT_RDWR);
    // The sockets are only shut down here; closing happens in CloseAll, under writeMu, after the
    // thread is joined.
    if (link >= 0) shutdown(link, SHUT_RDWR);
  }

  void CloseAll() {
    std::lock_guard<std::mutex> lk(writeMu);
    if (broker >= 0) close(broker);
    if (link >= 0) close(link);
    broker = link = -1;
  }
};

// One eventfd serves every Start/Stop cycle of this object.
MqttRole::MqttRole() : d_(new Impl) { d_->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

MqttRole::~MqttRole() {
  Stop();
  if (d_->wake >= 0) close(d_->wake);
}

std::string MqttRole::TopicId(const std::string& deviceId) {
  // A bitwise CRC over each character, least significant bit first, using the reflected CRC-32
  // polynomial. The complemented result is printed as 8 uppercase hex digits, so one deviceId
  // always maps to the same topic suffix.
  uint32_t crc = 0xDEADBEEFu;
  for (unsigned char c : deviceId) {
    for (int bit = 0; bit < 8; ++bit) {
      uint32_t mix = (crc ^ (c >> bit)) & 1u;
      crc >>= 1;
      if (mix) crc ^= 0xEDB88320u;
    }
  }
  char text[16];
  std::snprintf(text, sizeof text, "%08X", ~crc);
  return text;
}

bool MqttRole::Start(Emulator& emu, const MqttRoleOptions& options) {
  // Stop first lets Start be called again on a running role.
  Stop();
  Impl& d = *d_;
  d.opt = options;
  const std::string id = TopicId(options.deviceId);
  d.subTopic = "j2435/Sub_" + id;
  d.pubTopic = "j2435/Pub_" + id;
  d.in.clear();

  d.broker = ConnectTo(options.host, options.port);
  if (d.broker < 0) return false;
  // MQTT 3.1.1 CONNECT (protocol level 4) with the clean-session flag 0x02. The user name and
  // password flags are added when a user is given.
  Buf body{0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0x02,
           static_cast<uint8_t>(options.keepAliveSec >> 8),
           static_cast<uint8_t>(options.keepAliveSec & 0xFF)};
  PutText(body, options.clientId);
  if (!options.user.empty()) {
    body[7] |= 0xC0;
    PutText(body, options.user);
    PutText(body, options.password);
  }
  uint8_t header;
  Buf reply;
  // The connection counts only when CONNACK 0x20 arrives within 5 s with return code 0.
  bool ok = d.WriteBroker(MakePacket(0x10, body)) && ReadPacket(d.broker, &header, &reply, 5000) &&
            header == 0x20 && reply.size() == 2 && reply[1] == 0;
  if (ok) {
    Buf sub{0x00, 0x01};
    PutText(sub, d.subTopic);
    sub.push_back(0x00);
    // SUBSCRIBE with packet id 1 and QoS 0. It succeeds only if the SUBACK grants QoS 0.
    ok = d.WriteBroker(MakePacket(0x82, sub)) && ReadPacket(d.broker, &header, &reply, 5000) &&
         header == 0x90 && reply.size() == 3 && reply[2] == 0;
  }
  if (ok) {
    // The bridge connects to the emulator's own TCP listener, which therefore has to be serving.
    d.link = ConnectTo("127.0.0.1", emu.TcpPort());
    ok = d.link >= 0;
  }
  if (!ok) {
    d.CloseAll();
    return false;
  }
  uint64_t v;
  // Any wake-up left from an earlier Stop is drained; otherwise the new Loop would exit on its
  // first poll.
  while (read(d.wake, &v, sizeof v) > 0) {
  }
  d.run = true;
  d.up = true;
  d.thread = std::thread([this] { d_->Loop(); });
  return true;
}

void MqttRole::Stop() {
  Impl& d = *d_;
  if (d.thread.joinable()) {
    d.run = false;
    uint64_t one = 1;
    // The eventfd write wakes Loop's poll at once instead of waiting out its 100 ms timeout.
    ssize_t r = write(d.wake, &one, sizeof one);
    (void)r;
    d.thread.join();
  }
  // DISCONNECT is attempted only after the thread has ended, and then both sockets are closed. A
  // later call finds no thread and no sockets.
  if (d.broker >= 0) d.WriteBroker(Buf{0xE0, 0x00});
  d.CloseAll();
  d.up = false;
}

// The status and counters are atomics, read without taking the lock.
bool MqttRole::Connected() const { return d_->up; }
uint64_t MqttRole::PublishCount() const { return d_->published; }
uint64_t MqttRole::ReceivedCount() const { return d_->received; }

}  // namespace tlemu
