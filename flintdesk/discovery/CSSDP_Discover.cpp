/*
 * Finds network adapters by SSDP and keeps their friendly names and host addresses. The singleton
 * reads the port and search message from Passthru.ini. StartDiscovery opens the search socket and
 * starts a sender worker and a receiver worker. The sender multicasts the search at start and
 * again for each SearchDevices request. The receiver reads the group and the search socket,
 * fetches the description behind each LOCATION line over HTTP, and records its friendlyName with
 * the URL's host.
 */
#include "CSSDP_Discover.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <sstream>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/optional.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include "appservices/CCurl_Util.h"
#include "common/Util.h"

namespace {

const char kGroup[] = "239.255.255.250";
constexpr size_t kDatagramBytes = 4096;
constexpr int kMaxXmlDepth = 64;

std::string DefaultMessage(const std::string& portText) {
  // The port text goes into the HOST line exactly as read from the ini.
  return "M-SEARCH * HTTP/1.1\r\n"
         "HOST: 239.255.255.250:" + portText + "\r\n"
         "MAN: \"ssdp:discover\"\r\n"
         "MX: 3\r\n"
         "ST: ssdp:all\r\n"
         "\r\n";
}

// The socket port of the setting: 0 (sends and binds fail) when it is out
// of range.
uint16_t SocketPort(int port) { return port > 0 && port <= 65535 ? uint16_t(port) : 0; }

// Nesting depth of elements, roughly (comments and CDATA count as
// elements); the XML reader recurses per level.
int XmlDepth(const std::string& xml) {
  // Each opening tag not ending in "/>" goes one level deeper, and each "</" goes one level up.
  // "<root><device><friendlyName>x</friendlyName></device></root>" gives 3. A '<' with no later
  // '>' ends the scan.
  int depth = 0, deepest = 0;
  for (size_t i = 0; i + 1 < xml.size(); ++i) {
    if (xml[i] != '<') continue;
    const char c = xml[i + 1];
    if (c == '/') {
      --depth;
    } else if (c != '?' && c != '!') {
      size_t close = xml.find('>', i);
      if (close == std::string::npos) break;
      if (xml[close - 1] != '/') deepest = std::max(deepest, ++depth);
    }
  }
  return deepest;
}

}  // namespace

CSSDP_Discover* CSSDP_Discover::GetInstance() {
  // Created once, on the first call, and never deleted; the atexit handler stops both workers at
  // program exit.
  static CSSDP_Discover* instance = [] {
    CSSDP_Discover* p = new CSSDP_Discover;
    std::atexit([] { GetInstance()->StopDiscovery(); });
    return p;
  }();
  return instance;
}

CSSDP_Discover::CSSDP_Discover() {
  CUtil* util = CUtil::GetInstance();
  const std::string ini = util->GetExeFolder() + "//Passthru.ini";
  const std::string p = util->ReadIni("TCP", "SSDPort", ini);
  if (p.empty()) return;  // present but empty: no message, SSDPMsg not read
  // "Error" is treated as no setting: 1900 is written back to the ini and used in the message.
  if (p == "Error") {
    util->WriteIni("TCP", "SSDPort", "1900", ini, "", false);
    m_strMessage = DefaultMessage("1900");
  } else {
    m_strMessage = DefaultMessage(p);
    long value = 0;
    // Reads only leading digits and stops once the value passes 0x7FFFFFFF. "1900x" gives 1900,
    // while an overlong number gives port 0, which SocketPort passes on as 0.
    for (size_t i = 0; i < p.size() && p[i] >= '0' && p[i] <= '9' && value <= 0x7FFFFFFF; ++i)
      value = value * 10 + (p[i] - '0');
    m_nPort = value > 0x7FFFFFFF ? 0 : int(value);
  }
  const std::string m = util->ReadIni("TCP", "SSDPMsg", ini);
  // Any value other than "Error" replaces the built message unchanged.
  if (m != "Error") m_strMessage = m;
}

CSSDP_Discover::~CSSDP_Discover() {
  StopDiscovery();
  // Closed only after the workers are stopped, because both of them use this socket.
  if (m_searchSocket >= 0) ::close(m_searchSocket);
}

void CSSDP_Discover::StartDiscovery() {
  boost::lock_guard<boost::mutex> lock(m_threadMutex);
  if (m_bStopped) return;
  if (m_searchSocket < 0) m_searchSocket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Each starts once.
  m_rxWorker.Start([this] { DiscoverRxThread(); }, [this] { m_rxWaker.Wake(); });
  // Taking and dropping m_searchMutex before notifying means the sender is either already waiting
  // or has not yet rechecked Running, so the wake-up is not lost.
  m_txWorker.Start([this] { DiscoverTxThread(); }, [this] {
    { boost::lock_guard<boost::mutex> searchLock(m_searchMutex); }
    m_searchCondition.notify_all();
  });
}

void CSSDP_Discover::SearchDevices() {
  {
    boost::lock_guard<boost::mutex> lock(m_searchMutex);
    m_bSearchRequested = true;
  }
  m_searchCondition.notify_all();
}

void CSSDP_Discover::StopDiscovery() {
  boost::lock_guard<boost::mutex> lock(m_threadMutex);
  // Set first, so any later StartDiscovery returns without starting anything.
  m_bStopped = true;
  m_txWorker.Stop();
  m_rxWorker.Stop();
}

int CSSDP_Discover::GetDeviceList(std::vector<std::string>& names) {
  boost::lock_guard<boost::mutex> lock(m_listMutex);
  // Returns a copy in discovery order, so the caller can keep it while the receiver adds more
  // names.
  names = m_deviceNames;
  return int(names.size());
}

bool CSSDP_Discover::GetDeviceHost(const std::string& friendlyName, std::string& host) {
  boost::lock_guard<boost::mutex> lock(m_listMutex);
  for (const auto& pair : m_devicePairs) {
    if (pair.first == friendlyName) {
      host = pair.second;
      return true;
    }
  }
  return false;
}

void CSSDP_Discover::AddDevice(const std::string& friendlyName, const std::string& host) {
  boost::lock_guard<boost::mutex> lock(m_listMutex);
  // Names stay unique, so GetDeviceHost can stop at its first match.
  for (const auto& pair : m_devicePairs)
    if (pair.first == friendlyName) return;  // a known device keeps its first host
  m_deviceNames.push_back(friendlyName);
  m_devicePairs.emplace_back(friendlyName, host);
}

std::string CSSDP_Discover::ParseLocation(const std::string& line) {
  // The match is case-sensitive and needs one space after the colon, so "Location: " is not found.
  static const char kHeader[] = "LOCATION: ";
  const size_t at = line.find(kHeader);
  if (at == std::string::npos) return std::string();
  const size_t start = at + sizeof(kHeader) - 1;
  const size_t end = line.find_first_of("\r\n", start);
  return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

bool CSSDP_Discover::LocationHost(const std::string& url, std::string& host) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= url.size()) {
    size_t slash = url.find('/', start);
    if (slash == std::string::npos) slash = url.size();
    if (slash > start) parts.push_back(url.substr(start, slash - start));
    start = slash + 1;
  }
  if (parts.size() != 3) return false;
  // Only descriptions served over HTTP(S) are fetched.
  if (parts[0] != "http:" && parts[0] != "https:") return false;
  // "http:/host/x" also splits into three pieces but fails here.
  if (url.compare(0, parts[0].size() + 2, parts[0] + "//") != 0) return false;
  // The port is dropped: "host:8080" gives "host".
  const std::string h = parts[1].substr(0, parts[1].find(':'));
  if (h.empty()) return false;
  host = h;
  return true;
}

bool CSSDP_Discover::ParseDescription(const std::string& xml, std::string& friendlyName) {
  // Both limits are checked before read_xml, which recurses once per nesting level.
  if (xml.size() > kMaxDescriptionBytes || XmlDepth(xml) > kMaxXmlDepth) return false;
  try {
    std::istringstream in(xml);
    boost::property_tree::ptree tree;
    boost::property_tree::read_xml(in, tree);
    boost::optional<std::string> name = tree.get_optional<std::string>("root.device.friendlyName");
    if (!name || name->empty()) return false;
    friendlyName = *name;
    return true;
  } catch (const std::exception&) {
    return false;  // not well-formed: the description adds nothing
  }
}

void CSSDP_Discover::HandleDatagram(const char* data, size_t n) {
  // Counted before the empty check, so empty datagrams count too.
  ++m_datagrams;
  if (n == 0) return;
  const std::string text(data, n);
  std::vector<std::string> lines;
  CUtil::GetInstance()->SplitText(text, "\r\n", lines);
  for (const std::string& line : lines) {
    // Checked for each line because each LOCATION costs a blocking HTTP fetch on this thread, so a
    // stop waits at most for the fetch in progress.
    if (!m_rxWorker.Running()) return;
    if (line.empty()) continue;
    const std::string url = ParseLocation(line);
    if (url.empty()) continue;
    std::string host;
    if (!LocationHost(url, host)) continue;
    std::string body, error;
    if (!CCurl_Util::GetInstance()->HttpGet(kDescriptionTimeoutSeconds, true, url, &body, &error)) continue;
    std::string name;
    if (ParseDescription(body, name)) AddDevice(name, host);
  }
}

void CSSDP_Discover::DiscoverTxThread() {
  const int fd = m_searchSocket;
  if (fd < 0) return;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(SocketPort(m_nPort));
  inet_pton(AF_INET, kGroup, &to.sin_addr);
  auto send = [&]() {
    if (::sendto(fd, m_strMessage.data(), m_strMessage.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
      std::printf("error in SENDTO() function\n");
      std::fflush(stdout);
      return false;
    }
    return true;
  };
  // The first search goes out at once; if it fails, the sender ends and later requests send
  // nothing.
  if (!send()) return;
  boost::unique_lock<boost::mutex> lock(m_searchMutex);
  while (m_txWorker.Running()) {
    // The timeout lets a stop be seen even without a notify.
    m_searchCondition.timed_wait(lock, boost::posix_time::milliseconds(5000));
    if (!m_txWorker.Running()) break;
    if (!m_bSearchRequested) continue;  // the time-out itself sends nothing
    m_bSearchRequested = false;
    // The lock is released around sendto so that SearchDevices never waits on the network.
    lock.unlock();
    const bool sent = send();
    lock.lock();
    if (!sent) break;
  }
}

void CSSDP_Discover::DiscoverRxThread() {
  // This separate socket, bound to the SSDP port with reuse allowed, takes the group's traffic;
  // answers to the sender's search arrive on the search socket.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    std::perror("socket");
    return;
  }
  int one = 1;
  // A failure here, in bind or in joining the group is only printed; the loop still runs.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0) std::perror("Reusing ADDR failed");
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(SocketPort(m_nPort));
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) std::perror("bind");
  ip_mreq group{};
  inet_pton(AF_INET, kGroup, &group.imr_multiaddr);
  group.imr_interface.s_addr = htonl(INADDR_ANY);
  if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) < 0) std::perror("setsockopt");

  std::vector<char> buffer(kDatagramBytes);
  // sockets[i - 1] belongs to fds[i] for i = 1 and 2, while fds[0] is the waker.
  const int sockets[2] = {fd, m_searchSocket};
  while (m_rxWorker.Running()) {
    pollfd fds[3] = {{m_rxWaker.Fd(), POLLIN, 0}, {fd, POLLIN, 0}, {m_searchSocket, POLLIN, 0}};
    const nfds_t count = m_searchSocket >= 0 ? 3 : 2;
    const int r = ::poll(fds, count, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0 || !m_rxWorker.Running()) break;
    bool failed = false;
    for (nfds_t i = 1; i < count && m_rxWorker.Running(); ++i) {
      if (fds[i].revents == 0) continue;
      // MSG_DONTWAIT keeps a spurious readiness from blocking. Datagrams longer than 4096 bytes
      // are cut to that size.
      const ssize_t n = ::recvfrom(sockets[i - 1], buffer.data(), buffer.size(), MSG_DONTWAIT, nullptr, nullptr);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        // An answer's ICMP error on the search socket is not the end.
        if (i == 2) continue;
        std::printf("Error in Receiving\n");
        std::fflush(stdout);
        failed = true;
        break;
      }
      HandleDatagram(buffer.data(), size_t(n));
    }
    if (failed) break;
  }
  ::close(fd);
}
