// SSDP discovery against a real responder and HTTP server (ssdp_device.py)
// in a network namespace of the test's own: settings, the search and its
// answers, announcements, hostile datagrams and descriptions, stopping.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../support/ChildProgram.h"
#include "../support/TestSupport.h"
#include "CSSDP_Discover.h"
#include "../support/Timing.h"

extern char** environ;

namespace {

using testsupport::FileExists;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;
using Clock = std::chrono::steady_clock;

bool g_privateNetwork = false;

// A network namespace with loopback up and a route for the multicast
// groups, so the search and the answers stay inside.
bool EnterPrivateNetwork() {
  if (::unshare(CLONE_NEWNET) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING | IFF_MULTICAST;
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  rtentry rt{};
  auto* dst = reinterpret_cast<sockaddr_in*>(&rt.rt_dst);
  dst->sin_family = AF_INET;
  inet_pton(AF_INET, "239.0.0.0", &dst->sin_addr);
  auto* mask = reinterpret_cast<sockaddr_in*>(&rt.rt_genmask);
  mask->sin_family = AF_INET;
  inet_pton(AF_INET, "255.0.0.0", &mask->sin_addr);
  rt.rt_flags = RTF_UP;
  char dev[] = "lo";
  rt.rt_dev = dev;
  ok = ok && ::ioctl(fd, SIOCADDRT, &rt) == 0;
  ::close(fd);
  return ok;
}

// ssdp_device.py as a child process.
class SsdpDevice {
 public:
  // Started: its port file is there, or it ended.
  SsdpDevice(const TempDir& dir, int ssdpPort, const std::vector<std::string>& paths)
      : portFile_(dir.file("http.port")), device_(Args(portFile_, ssdpPort, paths), portFile_) {
    httpPort_ = std::atoi(ReadFile(portFile_).c_str());
    if (httpPort_ <= 0) ADD_FAILURE() << "the SSDP device did not start" << (device_.ended() ? " (it ended)" : "");
  }
  ~SsdpDevice() { ::unlink(portFile_.c_str()); }
  int HttpPort() const { return httpPort_; }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(httpPort_) + path; }

 private:
  static std::vector<std::string> Args(const std::string& portFile, int ssdpPort, const std::vector<std::string>& paths) {
    std::vector<std::string> args = {"python3", testsupport::SourceDir() + "/tests/flintdesk_discovery/ssdp_device.py",
                                     portFile, std::to_string(ssdpPort)};
    args.insert(args.end(), paths.begin(), paths.end());
    return args;
  }

  std::string portFile_;
  testsupport::HelperProcess device_;
  int httpPort_ = 0;
};

// Sends one datagram to the SSDP group at the port.
void SendToGroup(int port, const std::string& data) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(uint16_t(port));
  inet_pton(AF_INET, "239.255.255.250", &to.sin_addr);
  EXPECT_EQ(ssize_t(data.size()), ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to));
  ::close(fd);
}

// Body of a plain HTTP/1.0 GET on loopback ("" on failure).
std::string HttpBody(int port, const std::string& path) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(uint16_t(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    const std::string req = "GET " + path + " HTTP/1.0\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == ssize_t(req.size())) {
      char buf[512];
      ssize_t n;
      while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, size_t(n));
    }
  }
  ::close(fd);
  const size_t at = reply.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : reply.substr(at + 4);
}

std::vector<std::string> WaitDevices(CSSDP_Discover& d, size_t count, int timeoutMs) {
  std::vector<std::string> names;
  const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (d.GetDeviceList(names) < int(count) && Clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // polls the condition
  return names;
}

class DiscoveryFixture : public ::testing::Test {
 protected:
  void SetUp() override { setenv("TIDELINK_HOST_DIR", dir.path().c_str(), 1); }
  void TearDown() override { unsetenv("TIDELINK_HOST_DIR"); }
  void WriteIni(const std::string& text) { WriteFile(dir.file("Passthru.ini"), text); }
  TempDir dir;
};

const char kDefault1900[] =
    "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 3\r\nST: ssdp:all\r\n\r\n";

TEST_F(DiscoveryFixture, SettingsFromPassthruIni) {
  struct Case {
    const char* what;
    const char* ini;  // nullptr: no file
    std::string message;
    int port;
  };
  const Case cases[] = {
      {"no file", nullptr, kDefault1900, 1900},
      {"port 1901", "[TCP]\nSSDPort=1901\n",
       "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1901\r\nMAN: \"ssdp:discover\"\r\nMX: 3\r\nST: ssdp:all\r\n\r\n",
       1901},
      {"message present but empty", "[TCP]\nSSDPort=1900\nSSDPMsg=\n", "", 1900},
      {"message replaced", "[TCP]\nSSDPort=1902\nSSDPMsg=HELLO\n", "HELLO", 1902},
      {"port present but empty", "[TCP]\nSSDPort=\nSSDPMsg=HELLO\n", "", 1900},
      {"port not a number", "[TCP]\nSSDPort=x1\n",
       "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:x1\r\nMAN: \"ssdp:discover\"\r\nMX: 3\r\nST: ssdp:all\r\n\r\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(dir.file("Passthru.ini").c_str());
    if (c.ini) WriteIni(c.ini);
    CSSDP_Discover d;
    EXPECT_EQ(c.message, d.Message());
    EXPECT_EQ(c.port, d.Port());
    if (!c.ini) {
      EXPECT_NE(std::string::npos, ReadFile(dir.file("Passthru.ini")).find("SSDPort=1900"));
    }
  }
}

TEST(DiscoveryParsing, LocationAndHost) {
  struct Case {
    const char* line;
    const char* url;
    const char* host;  // nullptr: not followed
  };
  const Case cases[] = {
      {"LOCATION: http://10.0.0.7:80/desc.xml", "http://10.0.0.7:80/desc.xml", "10.0.0.7"},
      {"LOCATION: http://adapter/desc.xml", "http://adapter/desc.xml", "adapter"},
      {"LOCATION: https://10.0.0.7:443/d.xml", "https://10.0.0.7:443/d.xml", "10.0.0.7"},
      {"Location: http://10.0.0.7:80/desc.xml", "", nullptr},       // mixed case
      {"LOCATION:http://10.0.0.7/desc.xml", "", nullptr},           // no blank
      {"LOCATION: http://10.0.0.7:80/a/desc.xml", "http://10.0.0.7:80/a/desc.xml", nullptr},  // four parts
      {"LOCATION: http://10.0.0.7:80/", "http://10.0.0.7:80/", nullptr},
      {"LOCATION: file://localhost/etc", "file://localhost/etc", nullptr},  // only HTTP(S)
      {"LOCATION: http:/x/y/z", "http:/x/y/z", nullptr},
      {"LOCATION: http://:80/d.xml", "http://:80/d.xml", nullptr},
      {"LOCATION: ", "", nullptr},
      {"X-LOCATION: http://h/d.xml", "http://h/d.xml", "h"},  // found anywhere in the line
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string url = CSSDP_Discover::ParseLocation(c.line);
    EXPECT_EQ(c.url, url);
    std::string host = "unchanged";
    EXPECT_EQ(c.host != nullptr, CSSDP_Discover::LocationHost(url, host));
    EXPECT_EQ(c.host ? c.host : "unchanged", host);
  }
}

TEST(DiscoveryParsing, Descriptions) {
  struct Case {
    const char* what;
    std::string xml;
    const char* name;  // nullptr: nothing added
  };
  const Case cases[] = {
      {"plain", "<root><device><friendlyName>VCI-1</friendlyName></device></root>", "VCI-1"},
      {"namespace and declaration",
       "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device>"
       "<friendlyName>VCI 2</friendlyName></device></root>",
       "VCI 2"},
      {"no friendly name", "<root><device><modelName>x</modelName></device></root>", nullptr},
      {"empty friendly name", "<root><device><friendlyName></friendlyName></device></root>", nullptr},
      {"not well-formed", "<root><device><friendlyName>x</device></root", nullptr},
      {"empty", "", nullptr},
      {"not XML", "HTTP/1.1 200 OK", nullptr},
      {"deeply nested", std::string(2000 * 3, ' '), nullptr},
      {"too long", "<root><device><friendlyName>x</friendlyName></device>" + std::string(70000, ' ') + "</root>",
       nullptr},
  };
  std::string deep;
  for (int i = 0; i < 2000; ++i) deep += "<a>";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string name = "unchanged";
    const std::string xml = std::string(c.what) == "deeply nested" ? deep : c.xml;
    EXPECT_EQ(c.name != nullptr, CSSDP_Discover::ParseDescription(xml, name));
    if (c.name) {
      EXPECT_EQ(c.name, name);
    }
  }
}

// The search goes out at start; the device's answers (sent to the
// searcher) name two descriptions and a duplicate name; SearchDevices
// sends the search again.
TEST_F(DiscoveryFixture, FindsTheRespondersDevices) {
  if (!g_privateNetwork) GTEST_SKIP() << "no private network namespace";
  WriteIni("[TCP]\nSSDPort=1910\n");
  SsdpDevice device(dir, 1910, {"/VCI-Kitchen.xml", "/VCI-Garage.xml", "/sub/VCI-Four.xml", "/VCI-Kitchen.xml?mark"});
  ASSERT_GT(device.HttpPort(), 0);
  CSSDP_Discover d;
  d.StartDiscovery();
  std::vector<std::string> names = WaitDevices(d, 2, testsupport::kHangMs);
  ASSERT_EQ((std::vector<std::string>{"VCI-Kitchen", "VCI-Garage"}), names);
  std::string host;
  EXPECT_TRUE(d.GetDeviceHost("VCI-Garage", host));
  EXPECT_EQ("127.0.0.1", host);
  host = "unchanged";
  EXPECT_FALSE(d.GetDeviceHost("VCI-Four", host));
  EXPECT_FALSE(d.GetDeviceHost("VCI-garage", host));
  EXPECT_EQ("unchanged", host);

  // A second search is answered again: nothing is added twice. The last
  // answer to each search is a marker (a known device's description, its
  // fetch counted by the device): once the second search's marker has been
  // fetched, the answers before it have been handled.
  d.SearchDevices();
  int searches = 0;
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    return std::atoi(HttpBody(device.HttpPort(), "/marks").c_str()) >= 2;
  }, testsupport::kHangMs, 20));
  searches = std::atoi(HttpBody(device.HttpPort(), "/searches").c_str());
  EXPECT_GE(searches, 2);
  EXPECT_EQ(2, d.GetDeviceList(names));

  // An announcement on the group is read too.
  SendToGroup(1910, "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1910\r\nNTS: ssdp:alive\r\nLOCATION: " +
                        device.Url("/VCI-Announced.xml") + "\r\n\r\n");
  names = WaitDevices(d, 3, testsupport::kHangMs);
  ASSERT_EQ(3u, names.size());
  EXPECT_EQ((std::vector<std::string>{"VCI-Kitchen", "VCI-Garage"}), std::vector<std::string>(names.begin(), names.begin() + 2));
  EXPECT_EQ("VCI-Announced", names[2]);
}

// Hostile datagrams and descriptions add nothing and stop nothing; a
// description that does not come keeps the others waiting a few seconds at
// most; the last line needs no line end.
TEST_F(DiscoveryFixture, SurvivesHostileInput) {
  if (!g_privateNetwork) GTEST_SKIP() << "no private network namespace";
  WriteIni("[TCP]\nSSDPort=1911\n");
  SsdpDevice device(dir, 1911, {});
  ASSERT_GT(device.HttpPort(), 0);
  CSSDP_Discover d;
  d.StartDiscovery();
  // The receiver is up once a datagram on the group is counted.
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    SendToGroup(1911, "");
    return d.DatagramCount() > 0;
  }, testsupport::kHangMs, 50));
  const std::vector<std::string> datagrams = {
      "",
      std::string(4096, '\0'),
      std::string(5000, 'L'),
      "LOCATION: \r\n",
      "LOCATION: http://\r\n",
      "LOCATION: " + device.Url("/bad.xml") + "\r\n",
      "LOCATION: " + device.Url("/nofriendly.xml") + "\r\n",
      "LOCATION: " + device.Url("/deep.xml") + "\r\n",
      "LOCATION: " + device.Url("/missing") + "\r\n",
      "LOCATION: http://127.0.0.1:1/refused.xml\r\n",
      "Location: " + device.Url("/MixedCase.xml") + "\r\n",
      "LOCATION: file://localhost/etc/passwd\r\n",
      "LOCATION: " + device.Url("/slow.xml") + "\r\n",
  };
  for (const std::string& g : datagrams) SendToGroup(1911, g);
  const auto sent = Clock::now();
  SendToGroup(1911, "HTTP/1.1 200 OK\r\nLOCATION: " + device.Url("/VCI-After.xml"));
  std::vector<std::string> names = WaitDevices(d, 1, testsupport::kHangMs);
  const double waited = std::chrono::duration<double>(Clock::now() - sent).count();
  ASSERT_EQ(std::vector<std::string>{"VCI-After"}, names);
  // The 3 s fetch limit, load-scaled slack.
  EXPECT_LT(waited, 3.0 + testsupport::Slack(7000) / 1000.0) << "a description that does not come holds the others for seconds at most";
  EXPECT_GE(d.DatagramCount(), datagrams.size() + 1);
}

// Stopping ends and joins both threads promptly; a second stop and a start
// afterwards do nothing.
TEST_F(DiscoveryFixture, StopJoinsTheThreads) {
  if (!g_privateNetwork) GTEST_SKIP() << "no private network namespace";
  WriteIni("[TCP]\nSSDPort=1912\n");
  CSSDP_Discover d;
  d.StopDiscovery();  // before a start
  CSSDP_Discover e;
  e.StartDiscovery();
  e.StartDiscovery();
  // Both threads run: a search the sender sent came back to the receiver.
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    e.SearchDevices();
    return e.DatagramCount() > 0;
  }, testsupport::kHangMs, 50));
  const auto t0 = Clock::now();
  e.StopDiscovery();
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - t0).count(), testsupport::Slack(1000) / 1000.0);  // load-scaled bound
  e.StopDiscovery();
  e.StartDiscovery();
  e.AddDevice("A", "1.2.3.4");
  e.AddDevice("A", "5.6.7.8");
  std::string host;
  EXPECT_TRUE(e.GetDeviceHost("A", host));
  EXPECT_EQ("1.2.3.4", host);
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists: a namespace of our own for the network tests.
  g_privateNetwork = EnterPrivateNetwork();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
