// Test-side network helpers: a loopback TCP peer, a tiny MQTT packet codec
// of the tests' own, a raw MQTT client and a runner for a private mosquitto
// broker. Written with plain POSIX calls, independent of the code under test.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace nettest {

typedef std::vector<uint8_t> Bytes;

inline int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Polls cond every 5 ms for at most ms; true once it held.
template <typename F>
bool WaitUntil(F cond, int ms) {
  int64_t end = NowMs() + ms;
  while (NowMs() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // polls the condition
  }
  return cond();
}

// Waits until a non-blocking connect on fd has completed (writable, no
// error); false when it failed or timeoutMs passed.
inline bool WaitConnected(int fd, int timeoutMs) {
  pollfd p{fd, POLLOUT, 0};
  if (::poll(&p, 1, timeoutMs) != 1) return false;
  int error = 0;
  socklen_t len = sizeof(error);
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
}

inline std::string Hex(const Bytes& b) {
  std::string s;
  char t[4];
  for (uint8_t v : b) {
    std::snprintf(t, sizeof(t), "%02X", v);
    s += t;
  }
  return s;
}

inline Bytes FromText(const std::string& s) { return Bytes(s.begin(), s.end()); }

// ---------------------------------------------------------------- TCP peer

// One accepted connection, with blocking helpers bounded by time-outs.
class Conn {
 public:
  explicit Conn(int fd = -1) : m_fd(fd) {}
  ~Conn() { Close(); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  Conn(Conn&& o) noexcept : m_fd(o.m_fd) { o.m_fd = -1; }
  Conn& operator=(Conn&& o) noexcept {
    Close();
    m_fd = o.m_fd;
    o.m_fd = -1;
    return *this;
  }

  bool Valid() const { return m_fd >= 0; }
  int Fd() const { return m_fd; }

  bool Send(const Bytes& b) { return Send(b.data(), b.size()); }
  bool Send(const void* data, size_t n) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    while (n > 0) {
      ssize_t r = ::send(m_fd, p, n, MSG_NOSIGNAL);
      if (r <= 0) {
        if (r < 0 && errno == EINTR) continue;
        return false;
      }
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }

  // Reads exactly n bytes within ms; false on time-out or close.
  bool ReadExact(uint8_t* out, size_t n, int ms) {
    int64_t end = NowMs() + ms;
    size_t got = 0;
    while (got < n) {
      int left = static_cast<int>(end - NowMs());
      if (left <= 0) return false;
      pollfd p{m_fd, POLLIN, 0};
      int r = ::poll(&p, 1, left);
      if (r <= 0) continue;
      ssize_t k = ::recv(m_fd, out + got, n - got, 0);
      if (k <= 0) return false;
      got += static_cast<size_t>(k);
    }
    return true;
  }
  Bytes Read(size_t n, int ms) {
    Bytes b(n);
    if (!ReadExact(b.data(), n, ms)) b.clear();
    return b;
  }
  // Everything that arrives until nothing came for quietMs (or maxMs passed).
  Bytes ReadAvailable(int quietMs, int maxMs = 5000) {
    Bytes out;
    int64_t end = NowMs() + maxMs;
    while (NowMs() < end) {
      pollfd p{m_fd, POLLIN, 0};
      if (::poll(&p, 1, quietMs) <= 0) break;
      uint8_t buf[4096];
      ssize_t k = ::recv(m_fd, buf, sizeof(buf), 0);
      if (k <= 0) break;
      out.insert(out.end(), buf, buf + k);
    }
    return out;
  }
  // True when the peer closed (EOF or reset) within ms.
  bool WaitClosed(int ms) {
    int64_t end = NowMs() + ms;
    while (NowMs() < end) {
      pollfd p{m_fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      uint8_t buf[4096];
      ssize_t k = ::recv(m_fd, buf, sizeof(buf), MSG_DONTWAIT);
      if (k == 0) return true;
      if (k < 0 && errno != EAGAIN && errno != EINTR) return true;
    }
    return false;
  }
  void Close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }
  // Closes with a reset instead of an orderly FIN.
  void Reset() {
    if (m_fd < 0) return;
    linger l{1, 0};
    ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    Close();
  }

 private:
  int m_fd;
};

// Listening socket on 127.0.0.1 (port 0: a free one).
class Listener {
 public:
  explicit Listener(uint16_t port = 0) {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(m_fd, 16) != 0) {
      throw std::runtime_error("listen failed");
    }
    socklen_t len = sizeof(a);
    ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
    m_port = ntohs(a.sin_port);
  }
  ~Listener() { Close(); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  uint16_t Port() const { return m_port; }
  Conn Accept(int ms) {
    pollfd p{m_fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return Conn();
    return Conn(::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC));
  }
  void Close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }

 private:
  int m_fd;
  uint16_t m_port;
};

// A port on 127.0.0.1 that nothing listens on right now.
inline uint16_t FreePort() {
  Listener l;
  return l.Port();
}

// ---------------------------------------------------------------- MQTT wire (tests' own)

inline Bytes MqttLength(uint32_t n) {
  Bytes b;
  do {
    uint8_t d = n % 128;
    n /= 128;
    if (n > 0) d |= 0x80;
    b.push_back(d);
  } while (n > 0);
  return b;
}

inline void PutString(Bytes& b, const std::string& s) {
  b.push_back(static_cast<uint8_t>(s.size() >> 8));
  b.push_back(static_cast<uint8_t>(s.size() & 0xFF));
  b.insert(b.end(), s.begin(), s.end());
}

inline Bytes Packet(uint8_t header, const Bytes& body) {
  Bytes p{header};
  Bytes l = MqttLength(static_cast<uint32_t>(body.size()));
  p.insert(p.end(), l.begin(), l.end());
  p.insert(p.end(), body.begin(), body.end());
  return p;
}

inline Bytes PublishPacket(const std::string& topic, const Bytes& payload, int qos = 0,
                           uint16_t id = 0) {
  Bytes body;
  PutString(body, topic);
  if (qos > 0) {
    body.push_back(static_cast<uint8_t>(id >> 8));
    body.push_back(static_cast<uint8_t>(id & 0xFF));
  }
  body.insert(body.end(), payload.begin(), payload.end());
  return Packet(static_cast<uint8_t>(0x30 | (qos << 1)), body);
}

struct MqttPacket {
  uint8_t header = 0;
  Bytes body;  // everything after the remaining length
  uint8_t type() const { return header >> 4; }
};

// Reads one MQTT packet from a connection within ms.
inline bool ReadPacket(Conn& c, MqttPacket* out, int ms) {
  uint8_t h;
  if (!c.ReadExact(&h, 1, ms)) return false;
  uint32_t len = 0, mult = 1;
  for (int i = 0; i < 4; ++i) {
    uint8_t d;
    if (!c.ReadExact(&d, 1, ms)) return false;
    len += (d & 0x7F) * mult;
    mult *= 128;
    if (!(d & 0x80)) break;
  }
  out->header = h;
  out->body.assign(len, 0);
  return len == 0 || c.ReadExact(out->body.data(), len, ms);
}

// Topic and payload of a PUBLISH body (QoS 0).
inline bool SplitPublish(const MqttPacket& p, std::string* topic, Bytes* payload) {
  if (p.type() != 3 || p.body.size() < 2) return false;
  size_t tl = (p.body[0] << 8) | p.body[1];
  if (2 + tl > p.body.size()) return false;
  size_t pos = 2 + tl + (((p.header >> 1) & 3) ? 2 : 0);
  if (pos > p.body.size()) return false;
  *topic = std::string(p.body.begin() + 2, p.body.begin() + 2 + tl);
  payload->assign(p.body.begin() + pos, p.body.end());
  return true;
}

// A raw MQTT 3.1.1 client for talking to a real broker from the test.
class TestMqttClient {
 public:
  bool Connect(uint16_t port, const std::string& id, const std::string& user,
               const std::string& pass) {
    m_conn = Conn(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(m_conn.Fd(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return false;
    int one = 1;
    ::setsockopt(m_conn.Fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    Bytes body{0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0xC2, 0x00, 60};
    PutString(body, id);
    PutString(body, user);
    PutString(body, pass);
    if (!m_conn.Send(Packet(0x10, body))) return false;
    MqttPacket p;
    return ReadPacket(m_conn, &p, 5000) && p.type() == 2 && p.body.size() == 2 && p.body[1] == 0;
  }
  bool Subscribe(const std::string& topic) {
    Bytes body{0x00, 0x01};
    PutString(body, topic);
    body.push_back(0);
    if (!m_conn.Send(Packet(0x82, body))) return false;
    MqttPacket p;
    return ReadPacket(m_conn, &p, 5000) && p.type() == 9 && p.body.size() == 3 && p.body[2] == 0;
  }
  bool Publish(const std::string& topic, const Bytes& payload) {
    return m_conn.Send(PublishPacket(topic, payload));
  }
  // Next PUBLISH within ms (other packets skipped).
  bool NextPublish(std::string* topic, Bytes* payload, int ms) {
    int64_t end = NowMs() + ms;
    while (NowMs() < end) {
      MqttPacket p;
      if (!ReadPacket(m_conn, &p, static_cast<int>(end - NowMs()))) return false;
      if (SplitPublish(p, topic, payload)) return true;
    }
    return false;
  }
  Conn& Connection() { return m_conn; }

 private:
  Conn m_conn;
};

// ---------------------------------------------------------------- processes

inline std::string MakeTempDir(const std::string& tag) {
  std::string templ = "/tmp/tidelink-" + tag + "-XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return buf.data();
}

inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

inline int RunCommand(const std::string& cmd) {
  int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// An environment setting for a test's time (value nullptr: unset); the
// previous value (or none) comes back when it ends, also on a failed
// assertion.
class EnvSetting {
 public:
  EnvSetting(const char* name, const char* value) : m_name(name) {
    const char* old = std::getenv(name);
    m_had = old != nullptr;
    if (m_had) m_old = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvSetting() {
    if (m_had) {
      ::setenv(m_name, m_old.c_str(), 1);
    } else {
      ::unsetenv(m_name);
    }
  }

 private:
  const char* m_name;
  bool m_had = false;
  std::string m_old;
};

inline bool CanConnect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  ::close(fd);
  return ok;
}

// A private mosquitto broker on 127.0.0.1 with a password file; optional TLS
// listener with a CA and server certificate generated at run time.
class Mosquitto {
 public:
  struct Options {
    uint16_t port = 0;       // plain listener; 0: a free port
    uint16_t tlsPort = 0;    // TLS listener as well when not 0 (e.g. 8883)
    std::string bind = "127.0.0.1";  // empty: every address (private namespaces only)
    std::string user = "tluser";
    std::string password = "tl-secret";
  };

  explicit Mosquitto(const Options& o) : m_opt(o), m_pid(-1) {
    m_dir = MakeTempDir("mosq");
    if (m_opt.port == 0) m_opt.port = FreePort();
    const std::string pw = m_dir + "/passwd";
    if (RunCommand("mosquitto_passwd -b -c '" + pw + "' '" + m_opt.user + "' '" + m_opt.password +
                   "' >/dev/null 2>&1") != 0) {
      throw std::runtime_error("mosquitto_passwd failed");
    }
    ::chmod(pw.c_str(), 0600);
    const std::string bind = m_opt.bind.empty() ? std::string() : " " + m_opt.bind;
    std::string conf = "persistence false\nlog_dest stderr\nlog_type error\n";
    conf += "per_listener_settings false\nallow_anonymous false\n";
    // Small publishes go out at once instead of waiting for Nagle's timer.
    conf += "set_tcp_nodelay true\n";
    conf += "password_file " + pw + "\n";
    conf += "listener " + std::to_string(m_opt.port) + bind + "\n";
    if (m_opt.tlsPort != 0) {
      MakeCertificates();
      conf += "listener " + std::to_string(m_opt.tlsPort) + bind + "\n";
      conf += "cafile " + m_dir + "/ca.crt\ncertfile " + m_dir + "/server.crt\nkeyfile " + m_dir +
              "/server.key\n";
    }
    WriteFile(m_dir + "/mosquitto.conf", conf);
    // Started as root, mosquitto drops to its own user before it reads the
    // password file and keys: hand the folder to that user.
    if (::geteuid() == 0) {
      if (passwd* pwent = ::getpwnam("mosquitto")) {
        RunCommand("chown -R " + std::to_string(pwent->pw_uid) + ":" +
                   std::to_string(pwent->pw_gid) + " '" + m_dir + "'");
      }
    }
    Start();
  }
  ~Mosquitto() {
    Stop();
    RunCommand("rm -rf '" + m_dir + "'");
  }
  Mosquitto(const Mosquitto&) = delete;
  Mosquitto& operator=(const Mosquitto&) = delete;

  void Start() {
    m_pid = ::fork();
    if (m_pid == 0) {
      ::execlp("mosquitto", "mosquitto", "-c", (m_dir + "/mosquitto.conf").c_str(),
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (!WaitUntil([&] { return CanConnect(m_opt.port) && (m_opt.tlsPort == 0 || CanConnect(m_opt.tlsPort)); },
                   10000)) {
      Stop();
      throw std::runtime_error("mosquitto did not start");
    }
  }
  // A SIGTERM that reaches mosquitto after it listens but before its main
  // loop has begun is lost (the loop sets its run flag again), so the
  // signal is repeated until mosquitto has ended; one still running after
  // 10 s is killed.
  void Stop() {
    if (m_pid > 0) {
      const auto begun = std::chrono::steady_clock::now();
      int st;
      ::kill(m_pid, SIGTERM);
      while (::waitpid(m_pid, &st, WNOHANG) == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // polls for the broker's end
        const bool late = std::chrono::steady_clock::now() - begun > std::chrono::seconds(10);
        ::kill(m_pid, late ? SIGKILL : SIGTERM);
      }
    }
    m_pid = -1;
  }
  uint16_t Port() const { return m_opt.port; }
  // The broker's process (a test stops and continues it: a broker that
  // does not read).
  pid_t Pid() const { return m_pid; }
  const std::string& Dir() const { return m_dir; }
  std::string CaFile() const { return m_dir + "/ca.crt"; }
  std::string OtherCaFile() const { return m_dir + "/other-ca.crt"; }
  const Options& Opt() const { return m_opt; }
  // The library's MQTT connection text for this broker:
  // "host:port;user;password;device" (port 0: the plain listener's).
  std::string ConnectionText(const std::string& device, const std::string& host = "127.0.0.1",
                             uint16_t port = 0) const {
    return host + ":" + std::to_string(port != 0 ? port : m_opt.port) + ";" + m_opt.user + ";" +
           m_opt.password + ";" + device;
  }

 private:
  void MakeCertificates() {
    const std::string d = "'" + m_dir + "'";
    std::string cmd =
        "cd " + d + " && " +
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=tidelink test CA' "
        "-keyout ca.key -out ca.crt && "
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=other test CA' "
        "-keyout other-ca.key -out other-ca.crt && "
        "openssl req -newkey rsa:2048 -nodes -subj '/CN=localhost' -keyout server.key "
        "-out server.csr && "
        "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\n' > "
        "ext.cnf && "
        "openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 "
        "-extfile ext.cnf -out server.crt && chmod 644 server.key";
    if (RunCommand("( " + cmd + " ) >/dev/null 2>&1") != 0) {
      throw std::runtime_error("openssl failed");
    }
  }

  Options m_opt;
  std::string m_dir;
  pid_t m_pid;
};

// Takes the loopback interface of this process's namespace down or up: with
// it down, every packet on it is lost and no connection hears a close (a
// peer that vanished, as by power loss). Only inside a private namespace.
inline bool SetLoopbackUp(bool up) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  if (up) {
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  } else {
    ifr.ifr_flags &= ~IFF_UP;
  }
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  ::close(fd);
  return ok;
}

// Moves this process into a network namespace of its own with loopback up,
// so that fixed ports (MQTT over TLS: 8883) cannot collide with anything on
// the machine. False when the system does not allow it.
inline bool EnterPrivateNetwork() {
  if (::unshare(CLONE_NEWNET) != 0) {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
  }
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace nettest
