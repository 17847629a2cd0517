// MQTT 3.1.1 client of the pass-thru library.
#include "transport/links/PubSubClient.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>

#include "common/CrcUtil.h"
#include "common/FileLogMsg.h"
#include "common/Util.h"
#include "src/socketclient/socketclient.h"
#include "transport/wire/LinkQueue.h"
#include "transport/links/MqttPackets.h"
#include "transport/wire/SlipCodec.h"

namespace {

// The log level passed with every message in this file.
const uint32_t kLogInfo = 2;

// GetTickCount wraps around, so every gap is taken by unsigned subtraction, which stays correct
// across the wrap.
uint32_t Now() { return GetTickCount(); }

// Milliseconds from an activity stamp to t; 0 when another thread stamped
// it after t was read.
uint32_t Since(uint32_t t, uint32_t stamp) {
  // The difference is read as signed. A stamp written by another thread just after t was read
  // gives a negative gap, which becomes 0; for example, t 1000 and stamp 1005 give 0.
  int32_t d = static_cast<int32_t>(t - stamp);
  return d > 0 ? static_cast<uint32_t>(d) : 0;
}

// The CA file for a broker with a private CA: Passthru.ini beside the host
// program, section MQTT, key CAFile. Not set: the system trust store.
std::string CaFileSetting() {
  CUtil* util = CUtil::GetInstance();
  std::string value = util->ReadIniString(util->GetExeFolder() + "//Passthru.ini", "MQTT", "CAFile");
  // A result of "Error" is taken as "not set" and becomes an empty path.
  return value == "Error" ? std::string() : value;
}

// Decimal text as the usual text-to-long conversion reads it, cut to 16 bits.
uint16_t PortOf(const std::string& text) {
  // Text that is not a number gives 0, and values are cut to 16 bits, so "70000" becomes 4464.
  return static_cast<uint16_t>(std::strtol(text.c_str(), nullptr, 10));
}

}  // namespace

// ------------------------------------------------------------ construction

void CPubSubClient::Init(CBaseClient* client, HANDLE* phHubEvent) {
  // Shared by every constructor. Both buffers start at kBufferSize, message ids start at 1, no
  // callback is set and the state is disconnected.
  m_pUser = nullptr;
  m_pClient = client;
  m_rxBuffer.assign(kBufferSize, 0);
  m_txBuffer.assign(kBufferSize, 0);
  m_bufferSize = kBufferSize;
  m_keepAlive = kKeepAliveSeconds;
  m_socketTimeout = kSocketTimeoutSeconds;
  m_nextMsgId = 1;
  m_lastOutActivity = 0;
  m_lastInActivity = 0;
  m_pingOutstanding = false;
  m_callback = nullptr;
  m_port = 0;
  m_state = MQTT_DISCONNECTED;
  m_byReserved = 0;
  m_phHubEvent = phHubEvent;
  m_subackId = 0;
  m_subackCode = 0;
  m_subackSeen = false;
  m_pendingPayload = 0;
  m_pendingOverrun = false;
  m_inPublish = false;
}

CPubSubClient::CPubSubClient(CBaseClient* client, int nParam1, int nParam2, HANDLE* phHubEvent)
    : m_nParam1(nParam1), m_nParam2(nParam2) {
  Init(client, phHubEvent);
}

CPubSubClient::CPubSubClient() : m_nParam1(0), m_nParam2(0) { Init(nullptr, nullptr); }

CPubSubClient::CPubSubClient(CBaseClient& client) : m_nParam1(0), m_nParam2(0) {
  Init(&client, nullptr);
}

CPubSubClient::CPubSubClient(const char* host, uint16_t port, CBaseClient& client)
    : m_nParam1(0), m_nParam2(0) {
  Init(&client, nullptr);
  setServer(host, port);
}

CPubSubClient::CPubSubClient(const char* host, uint16_t port, MessageCallback callback,
                             CBaseClient& client)
    : m_nParam1(0), m_nParam2(0) {
  Init(&client, nullptr);
  setServer(host, port);
  setCallback(callback, nullptr);
}

CPubSubClient::CPubSubClient(int nParam1, int nParam2, CBaseClient& client)
    : m_nParam1(nParam1), m_nParam2(nParam2) {
  Init(&client, nullptr);
}

// Sends DISCONNECT while the socket is still up, then stops the loop thread.
CPubSubClient::~CPubSubClient() {
  CFileLogMsg::GetInstance()->Log(kLogInfo, "CPubSubClient::~CPubSubClient::Kill Mqtt Client!");
  disconnect();
  StopLoopThread();
}

// ------------------------------------------------------------ opening

std::string CPubSubClient::TopicId(const std::string& deviceId) {
  // CRC-32 of the device id with a fixed seed, written as eight upper-case hex digits, so the same
  // device id always gives the same topic suffix.
  uint32_t crc = CrcUtil::GetInstance()->Crc32Bitwise(
      0xDEADBEEFu, static_cast<uint32_t>(deviceId.size()), deviceId.data());
  char text[16];
  std::snprintf(text, sizeof(text), "%08X", crc);
  return text;
}

// m_openDeadline holds steady_clock ticks, and max means no open is running, so wantedMs comes
// back unchanged. During an open the result is the smaller of wantedMs and the time left, but at
// least 1 ms until the deadline passes and 0 after it. For example, 30000 wanted with 250 ms left
// gives 250.
unsigned CPubSubClient::OpenLimitMs(unsigned wantedMs) const {
  const Deadline deadline{Deadline::duration(m_openDeadline.load())};
  if (deadline == Deadline::max()) return wantedMs;
  const Deadline now = std::chrono::steady_clock::now();
  if (now >= deadline) return 0;
  const long long left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
  return static_cast<unsigned>(std::min<long long>(wantedMs, std::max<long long>(left, 1)));
}

bool CPubSubClient::Open(const std::string& connectionText, Deadline deadline) {
  // Every wait of this open (connect, CONNACK, SUBACK) is cut to the
  // deadline; afterwards the client's own time-outs apply again.
  m_openDeadline = deadline.time_since_epoch().count();
  // Resets the open deadline on every return path of Open, so later reads and keep-alives use the
  // normal time-outs.
  struct ClearDeadline {
    CPubSubClient* c;
    ~ClearDeadline() { c->m_openDeadline = Deadline::max().time_since_epoch().count(); }
  } clearDeadline{this};

  // connectionText is "host[:port];user;password;deviceId". Missing fields are padded with empty
  // text, so "broker:1883;u;p;dev1" gives host "broker", port 1883, user "u", password "p" and
  // device "dev1".
  std::vector<std::string> fields;
  CUtil::GetInstance()->SplitText(connectionText, ";", fields);
  while (fields.size() < 4) fields.push_back(std::string());

  // A new client id is made for every open.
  const std::string clientId = plat::NewUuidText();
  std::string host = fields[0];
  uint16_t port = kDefaultPort;  // a first field without ":" names the host only
  std::string::size_type colon = fields[0].find(':');
  if (colon != std::string::npos) {
    host = fields[0].substr(0, colon);
    port = PortOf(fields[0].substr(colon + 1));
  }
  const std::string& user = fields[1];
  const std::string& password = fields[2];
  const std::string topicId = TopicId(fields[3]);
  {
    std::lock_guard<std::mutex> g(m_settingsLock);
    m_strClientId = clientId;
    // Both topics end in the same CRC suffix. Publishing uses the Sub_ topic and the subscription
    // uses the Pub_ topic.
    m_strPubTopic = "j2435/Sub_" + topicId;
    m_strSubTopic = "j2435/Pub_" + topicId;
  }
  setServer(host.c_str(), port);
  setCallback(&CPubSubClient::OnMessage, this);

  // The broker password must not cross the network in the clear where the
  // broker offers TLS: port 8883 speaks MQTT over TLS.
  CSocketClient* socket = dynamic_cast<CSocketClient*>(m_pClient);
  // A client that is not a CSocketClient fails on the TLS port before any connect, so credentials
  // are never sent there unencrypted. On other ports TLS is switched off, so an earlier open's
  // setting does not carry over.
  if (port == kTlsPort) {
    if (socket == nullptr) {
      m_state = MQTT_CONNECT_FAILED;
      return false;
    }
    socket->EnableTls(CaFileSetting());
  } else if (socket != nullptr) {
    socket->DisableTls();
  }

  // Each failure inside connect has already set m_state. The subscription is at QoS 0.
  if (!connect(clientId.c_str(), user.c_str(), password.c_str())) return false;
  if (!subscribe(SubscribeTopic().c_str(), 0)) {
    disconnect();
    return false;
  }
  uint16_t id;
  {
    std::lock_guard<std::mutex> g(m_subackLock);
    // subscribe recorded this id under the same lock, so the wait below is for this SUBSCRIBE's
    // answer.
    id = m_subackId;
  }
  // The wait is bounded by both the socket timeout and the open deadline. A failure disconnects,
  // so no connection is left subscribed to nothing.
  if (!WaitSuback(id, OpenLimitMs(m_socketTimeout * 1000u))) {
    disconnect();
    return false;
  }
  return true;
}

// The wait also ends when the state leaves MQTT_CONNECTED, which ConnectionEnded signals. Success
// needs the matching id, a return code other than 0x80 (the MQTT failure code) and a connection
// that is still up.
bool CPubSubClient::WaitSuback(uint16_t messageId, unsigned timeoutMs) {
  std::unique_lock<std::mutex> g(m_subackLock);
  bool seen = m_subackCond.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] {
    return (m_subackSeen && m_subackId == messageId) || m_state != MQTT_CONNECTED;
  });
  return seen && m_subackSeen && m_subackId == messageId && m_subackCode != 0x80 &&
         m_state == MQTT_CONNECTED;
}

void CPubSubClient::Interrupt() {
  CSocketClient* socket = dynamic_cast<CSocketClient*>(m_pClient);
  if (socket != nullptr) socket->Interrupt();
}

// Always returns true. DISCONNECT is sent only in the connected state, and the loop thread is
// stopped in every case.
bool CPubSubClient::Close() {
  if (m_state == MQTT_CONNECTED) disconnect();
  StopLoopThread();
  return true;
}

// ------------------------------------------------------------ connecting

bool CPubSubClient::connect(const char* id) {
  // The short overloads fill in no user, password or will, and a clean session.
  return connect(id, nullptr, nullptr, nullptr, 0, false, nullptr, true);
}

bool CPubSubClient::connect(const char* id, const char* user, const char* pass) {
  return connect(id, user, pass, nullptr, 0, false, nullptr, true);
}

bool CPubSubClient::connect(const char* id, const char* willTopic, uint8_t willQos,
                            bool willRetain, const char* willMessage) {
  return connect(id, nullptr, nullptr, willTopic, willQos, willRetain, willMessage, true);
}

bool CPubSubClient::connect(const char* id, const char* user, const char* pass,
                            const char* willTopic, uint8_t willQos, bool willRetain,
                            const char* willMessage) {
  return connect(id, user, pass, willTopic, willQos, willRetain, willMessage, true);
}

bool CPubSubClient::connect(const char* id, const char* user, const char* pass,
                            const char* willTopic, uint8_t willQos, bool willRetain,
                            const char* willMessage, bool cleanSession) {
  // An existing connection returns true without a new CONNECT. The loop thread starts before the
  // CONNACK arrives, but loop() does nothing until the state is MQTT_CONNECTED, so only
  // ReadConnackReply reads the CONNACK.
  if (connected()) return true;
  if (m_pClient == nullptr || id == nullptr) return false;
  if (!ConnectNetwork()) return false;
  StartLoopThread();
  mqtt::ConnectOptions options;
  options.id = id;
  options.user = user;
  options.pass = pass;
  options.willTopic = willTopic;
  options.willQos = willQos;
  options.willRetain = willRetain;
  options.willMessage = willMessage;
  options.cleanSession = cleanSession;
  options.keepAliveSeconds = m_keepAlive;
  if (!SendConnect(options)) {
    m_pClient->stop();
    return false;
  }
  return AwaitConnack() && ReadConnackReply();
}

// ConnectWithin is used only while an open deadline is set and the client is a CSocketClient;
// otherwise the plain connect runs. An empty host or a result of 0 sets MQTT_CONNECT_FAILED.
bool CPubSubClient::ConnectNetwork() {
  if (m_pClient->connected()) return true;
  std::string host;
  uint16_t port;
  {
    std::lock_guard<std::mutex> g(m_settingsLock);
    host = m_strDomain;
    port = m_port;
  }
  int result = 0;
  CSocketClient* socket = dynamic_cast<CSocketClient*>(m_pClient);
  const unsigned limitMs = OpenLimitMs(std::numeric_limits<unsigned>::max());
  if (host.empty()) {
    result = 0;
  } else if (socket != nullptr && limitMs != std::numeric_limits<unsigned>::max()) {
    result = socket->ConnectWithin(host.c_str(), port, limitMs);
  } else {
    result = m_pClient->connect(host.c_str(), port);
  }
  if (result == 0) {
    m_state = MQTT_CONNECT_FAILED;
    return false;
  }
  return true;
}

// Message ids restart at 1 for each connection. The body is built after kHeaderRoom, so write()
// can put the fixed header in front of it. Both activity stamps restart here, so the CONNACK wait
// and the keep-alive count from this send.
bool CPubSubClient::SendConnect(const mqtt::ConnectOptions& options) {
  {
    std::lock_guard<CTimedMutex> w(m_writeLock);
    m_nextMsgId = 1;
    uint8_t* buffer = m_txBuffer.data();
    uint16_t pos = kHeaderRoom;
    if (!mqtt::PutConnect(options, buffer, pos, static_cast<uint16_t>(m_txBuffer.size()))) {
      return false;
    }
    write(MQTTCONNECT, buffer, static_cast<uint16_t>(pos - kHeaderRoom));
  }
  const uint32_t t = Now();
  m_lastInActivity = t;
  m_lastOutActivity = t;
  return true;
}

bool CPubSubClient::AwaitConnack() {
  // Polls with short sleeps until the broker's first bytes are there.
  const uint32_t timeoutMs = OpenLimitMs(m_socketTimeout * 1000u);
  while (m_pClient->available() == 0) {
    // A closed socket that still holds bytes keeps waiting, so a CONNACK that came just before the
    // close is still read.
    if (!m_pClient->connected() && m_pClient->available() == 0) {
      m_state = MQTT_CONNECTION_LOST;
      m_pClient->stop();
      return false;
    }
    if (Since(Now(), m_lastInActivity) >= timeoutMs) {
      m_state = MQTT_CONNECTION_TIMEOUT;
      m_pClient->stop();
      return false;
    }
    waitForData(10);
  }
  return true;
}

bool CPubSubClient::ReadConnackReply() {
  // m_readLock stops the loop thread from reading the socket at the same time.
  std::lock_guard<std::mutex> r(m_readLock);
  uint8_t lengthBytes = 0;
  ReadStatus status = kReadFailed;
  const uint32_t length = readPacket(&lengthBytes, &status);
  uint8_t code = 0;
  if (status == kReadOk &&
      mqtt::ReadConnack(mqtt::Packet{m_rxBuffer.data(), length, lengthBytes}, code)) {
    if (code == 0) {
      m_lastInActivity = Now();
      m_pingOutstanding = false;
      // A new link starts outside a frame, whatever the last one left behind.
      CSlipCodec::GetInstance()->Reset();
      {
        std::lock_guard<std::recursive_mutex> c(m_connLock);
        m_state = MQTT_CONNECTED;
      }
      return true;
    }
    // A refusal code from the broker (nonzero) is stored as the state itself.
    m_state = code;
  } else if (status == kReadLost || status == kReadFailed) {
    m_state = MQTT_CONNECTION_LOST;
  } else {
    // Anything but a well-formed CONNACK first breaks the protocol.
    m_state = MQTT_DISCONNECTED;
  }
  m_pClient->stop();
  return false;
}

bool CPubSubClient::connected() {
  std::lock_guard<std::recursive_mutex> g(m_connLock);
  return connectedLocked();
}

// Must be called with m_connLock held. Finding the socket down while the state still says
// connected moves the state to MQTT_CONNECTION_LOST and stops the socket, so later calls see the
// loss without checking again.
bool CPubSubClient::connectedLocked() {
  if (m_pClient == nullptr) return false;
  if (m_pClient->connected()) return m_state == MQTT_CONNECTED;
  if (m_state == MQTT_CONNECTED) {
    m_state = MQTT_CONNECTION_LOST;
    m_pClient->flush();
    m_pClient->stop();
  }
  return false;
}

// The state and the socket are changed under m_connLock. Waiters in WaitSuback are then woken
// under m_subackLock, and their predicate sees the new state.
void CPubSubClient::ConnectionEnded(int newState) {
  {
    std::lock_guard<std::recursive_mutex> g(m_connLock);
    m_state = newState;
    if (m_pClient != nullptr) {
      m_pClient->flush();
      m_pClient->stop();
    }
  }
  std::lock_guard<std::mutex> s(m_subackLock);
  m_subackCond.notify_all();
}

// The DISCONNECT goes out under the write lock, so it cannot land inside another packet, and only
// while the socket is up.
void CPubSubClient::disconnect() {
  CFileLogMsg::GetInstance()->Log(kLogInfo, "CPubSubClient::disconnect::Enter");
  if (m_pClient != nullptr) {
    std::lock_guard<CTimedMutex> w(m_writeLock);
    if (m_pClient->connected()) {
      const uint8_t packet[2] = {MQTTDISCONNECT, 0};
      writeRaw(packet, sizeof(packet));
    }
  }
  ConnectionEnded(MQTT_DISCONNECTED);
  uint32_t t = Now();
  m_lastInActivity = t;
  m_lastOutActivity = t;
}

// ------------------------------------------------------------ the loop

void CPubSubClient::StartLoopThread() {
  // Does nothing while the loop runs.
  m_loop.Start([this] { ProcessData(); }, [this] { WakeLoop(); });
}

void CPubSubClient::StopLoopThread() { m_loop.Stop(); }

// Only a CSocketClient has waiters to wake, and waking them lets the loop thread notice a stop.
void CPubSubClient::WakeLoop() {
  CSocketClient* socket = dynamic_cast<CSocketClient*>(m_pClient);
  if (socket != nullptr) socket->WakeWaiters();
}

// A false from loop() means nothing happened, so the thread sleeps 10 ms. A true result loops
// again at once.
void CPubSubClient::ProcessData() {
  while (m_loop.Running()) {
    if (!loop()) m_loop.WaitFor(std::chrono::milliseconds(10));
  }
  CFileLogMsg::GetInstance()->Log(kLogInfo, "CPubSubClient::ProcessData::Thread Killed!");
}

bool CPubSubClient::loop() {
  if (!connected()) return false;
  const uint32_t t = Now();
  const uint32_t keepAliveMs = m_keepAlive * 1000u;
  // For example, with a keep-alive of 15 s, 15 s of silence in either direction sends PINGREQ and
  // restarts both stamps. If no PINGRESP clears m_pingOutstanding before the next 15 s pass, the
  // connection ends as timed out.
  if (Since(t, m_lastInActivity) > keepAliveMs || Since(t, m_lastOutActivity) > keepAliveMs) {
    if (m_pingOutstanding) {
      CFileLogMsg::GetInstance()->Log(kLogInfo, "CPubSubClient::loop:%s",
                                      "MQTT_CONNECTION_TIMEOUT");
      ConnectionEnded(MQTT_CONNECTION_TIMEOUT);
      return false;
    }
    CFileLogMsg::GetInstance()->Log(kLogInfo, "CPubSubClient::loop:%s", "MQTTPINGREQ");
    {
      std::lock_guard<CTimedMutex> w(m_writeLock);
      const uint8_t packet[2] = {MQTTPINGREQ, 0};
      writeRaw(packet, sizeof(packet));
    }
    m_lastInActivity = t;
    m_lastOutActivity = t;
    m_pingOutstanding = true;
  }
  // With nothing to read the call waits up to 30 ms and returns true, so ProcessData adds no extra
  // sleep.
  if (m_pClient->available() == 0) {
    waitForData(30, m_loop.OnWorkerThread());
    return true;
  }

  std::lock_guard<std::mutex> r(m_readLock);
  uint8_t lengthBytes = 0;
  ReadStatus status = kReadFailed;
  uint32_t length = readPacket(&lengthBytes, &status);
  switch (status) {
    case kReadOk:
      m_lastInActivity = t;
      if (!HandlePacket(length, lengthBytes, t)) {
        CFileLogMsg::GetInstance()->Log(kLogInfo, "CPubSubClient::loop:%s", "malformed packet");
        ConnectionEnded(MQTT_DISCONNECTED);
        return false;
      }
      return true;
    // An oversized packet still counts as incoming activity. Its contents have already been thrown
    // away, so nothing is delivered.
    case kReadDropped:
      m_lastInActivity = t;
      return true;
    case kReadMalformed:
      CFileLogMsg::GetInstance()->Log(kLogInfo, "CPubSubClient::loop:%s", "malformed packet");
      ConnectionEnded(MQTT_DISCONNECTED);
      return false;
    case kReadLost:
    case kReadFailed:
    default:
      // A packet that stops arriving half-way means the link is gone.
      ConnectionEnded(MQTT_CONNECTION_LOST);
      return false;
  }
}

bool CPubSubClient::HandlePacket(uint32_t length, uint8_t lengthBytes, uint32_t now) {
  const mqtt::Packet packet{m_rxBuffer.data(), length, lengthBytes};
  // Only the type bits are compared here; the flag bits matter only for PUBLISH.
  const uint8_t type = mqtt::PacketType(packet.bytes[0]);

  if (type == MQTTPUBLISH) {
    mqtt::Publish publish;
    if (!mqtt::ReadPublish(packet, publish)) return false;
    // The callback and user are copied under the settings lock, and the callback runs without that
    // lock, so it may call setCallback or the topic getters.
    MessageCallback callback;
    void* user;
    {
      std::lock_guard<std::mutex> g(m_settingsLock);
      callback = m_callback;
      user = m_pUser;
    }
    // The topic is copied into a buffer ending in NUL, because in the packet it is not terminated.
    // The payload pointer points into m_rxBuffer, which holds it only until the next packet is
    // read.
    std::vector<char> topic(reinterpret_cast<const char*>(publish.topic),
                            reinterpret_cast<const char*>(publish.topic + publish.topicLength));
    topic.push_back('\0');
    uint8_t* payload = m_rxBuffer.data() + publish.payloadPos;
    const uint32_t payloadLength = length - publish.payloadPos;
    // The PUBACK carrying the received id is sent only after the callback returns. Any QoS other
    // than 1 gets no reply.
    if (publish.qos == MQTTQOS1) {
      CFileLogMsg::GetInstance()->Log(kLogInfo, "CPubSubClient::loop:MQTTPUBLISH,%s", "MQTTQOS1");
      if (callback != nullptr) callback(topic.data(), payload, payloadLength, user);
      std::lock_guard<CTimedMutex> w(m_writeLock);
      const uint8_t puback[4] = {MQTTPUBACK, 2, static_cast<uint8_t>(publish.msgId >> 8),
                                 static_cast<uint8_t>(publish.msgId & 0xFF)};
      writeRaw(puback, sizeof(puback));
      m_lastOutActivity = now;
    } else {
      CFileLogMsg::GetInstance()->Log(kLogInfo, "CPubSubClient::loop:%s", "MQTTPUBLISH");
      if (callback != nullptr) callback(topic.data(), payload, payloadLength, user);
    }
    return true;
  }
  if (type == MQTTPINGREQ) {
    // A ping with a body counts as malformed, and loop() then ends the connection.
    if (packet.Remaining() != 0) return false;
    CFileLogMsg::GetInstance()->Log(kLogInfo, "CPubSubClient::loop:%s", "MQTTPINGRESP");
    std::lock_guard<CTimedMutex> w(m_writeLock);
    const uint8_t pong[2] = {MQTTPINGRESP, 0};
    writeRaw(pong, sizeof(pong));
    return true;
  }
  if (type == MQTTPINGRESP) {
    if (packet.Remaining() != 0) return false;
    m_pingOutstanding = false;
    return true;
  }
  if (type == MQTTSUBACK) {
    uint16_t msgId = 0;
    uint8_t code = 0;
    if (!mqtt::ReadSuback(packet, msgId, code)) return false;
    std::lock_guard<std::mutex> g(m_subackLock);
    // A SUBACK whose id is not the pending one is ignored.
    if (msgId == m_subackId) {
      m_subackSeen = true;
      m_subackCode = code;
      m_subackCond.notify_all();
    }
    return true;
  }
  return true;  // CONNACK, PUBACK, UNSUBACK, ...: nothing to do
}

// ------------------------------------------------------------ reading

bool CPubSubClient::waitForData(unsigned timeoutMs, bool loopWait) {
  CSocketClient* socket = dynamic_cast<CSocketClient*>(m_pClient);
  if (socket != nullptr) {
    if (!loopWait) return socket->WaitAvailable(timeoutMs);
    return socket->WaitAvailable(timeoutMs, [this] { return !m_loop.Running(); });
  }
  if (loopWait)
    m_loop.WaitFor(std::chrono::milliseconds(timeoutMs));
  else
    Sleep(timeoutMs);
  return m_pClient->available() != 0;
}

// The timeout is per byte, counted from the start of this call and shortened by any open deadline.
// firstByte is unused.
bool CPubSubClient::readByte(uint8_t* result, bool firstByte) {
  (void)firstByte;
  const uint32_t start = Now();
  const uint32_t timeoutMs = OpenLimitMs(m_socketTimeout * 1000u);
  while (m_pClient->available() == 0) {
    // Bytes that arrived before the peer closed are still taken.
    if (!m_pClient->connected() && m_pClient->available() == 0) return false;
    if (Now() - start >= timeoutMs) return false;
    waitForData(30);
  }
  *result = static_cast<uint8_t>(m_pClient->read());
  return true;
}

// The remaining length is read as in EncodeRemainingLength but in reverse; for example, 0xC1 0x02
// gives 0x41 + 2 × 128 = 321. The buffer keeps the fixed header too, so Packet::Start() is 1 plus
// the count of length bytes.
uint32_t CPubSubClient::readPacket(uint8_t* lengthBytes, ReadStatus* status) {
  uint8_t* buffer = m_rxBuffer.data();
  const uint32_t size = static_cast<uint32_t>(m_rxBuffer.size());
  uint32_t len = 0;
  *lengthBytes = 0;
  uint8_t digit = 0;
  if (!readByte(&digit, true)) {
    *status = kReadFailed;
    return 0;
  }
  buffer[len++] = digit;

  uint32_t multiplier = 1;
  uint32_t remaining = 0;
  uint8_t count = 0;
  do {
    if (count == 4) {
      // A fifth remaining-length byte: not MQTT.
      *status = kReadMalformed;
      return 0;
    }
    if (!readByte(&digit, false)) {
      *status = kReadLost;
      return 0;
    }
    buffer[len++] = digit;
    ++count;
    remaining += (digit & 0x7Fu) * multiplier;
    multiplier <<= 7;
  } while (digit & 0x80);
  *lengthBytes = count;

  if (remaining > size - len) {
    // Too large for the buffer: read it whole and drop it, so that the
    // stream stays in step and nothing is delivered cut short.
    CFileLogMsg::GetInstance()->Log(kLogInfo, "CPubSubClient::readPacket:dropped %u bytes",
                                    remaining);
    for (uint32_t i = 0; i < remaining; ++i) {
      if (!readByte(&digit, false)) {
        *status = kReadLost;
        return 0;
      }
    }
    *status = kReadDropped;
    return 0;
  }
  // len counts the header bytes already stored, so the packet's bytes fill the buffer from its
  // start.
  for (uint32_t i = 0; i < remaining; ++i) {
    if (!readByte(&digit, false)) {
      *status = kReadLost;
      return 0;
    }
    buffer[len++] = digit;
  }
  *status = kReadOk;
  return len;
}

// ------------------------------------------------------------ writing

bool CPubSubClient::writeRaw(const uint8_t* data, size_t length) {
  // Every attempt stamps outgoing activity, even a failed one. The result is true only when all
  // bytes were taken.
  size_t rc = m_pClient != nullptr ? m_pClient->write(data, length) : 0;
  m_lastOutActivity = Now();
  return rc == length;
}

// The body must already be at buffer + kHeaderRoom.
bool CPubSubClient::write(uint8_t header, uint8_t* buffer, uint16_t length) {
  size_t total = 0;
  const uint8_t* start = mqtt::PutFixedHeader(header, buffer, kHeaderRoom, length, total);
  return writeRaw(start, total);
}

// Outside a publish that this thread started, the bytes go straight to the socket under the write
// lock, with no MQTT framing.
size_t CPubSubClient::write(const uint8_t* buffer, size_t size) {
  // The payload of a publish this thread started goes with it at endPublish.
  if (buffer != nullptr && AppendToPublish(buffer, size)) return size;
  std::lock_guard<CTimedMutex> w(m_writeLock);
  size_t rc = m_pClient != nullptr ? m_pClient->write(buffer, size) : 0;
  m_lastOutActivity = Now();
  return rc;
}

size_t CPubSubClient::write(uint8_t value) {
  if (AppendToPublish(&value, 1)) return 1;
  std::lock_guard<CTimedMutex> w(m_writeLock);
  int rc = m_pClient != nullptr ? m_pClient->writeByte(value) : 0;
  m_lastOutActivity = Now();
  return rc > 0 ? 1 : 0;
}

// ------------------------------------------------------------ publishing

bool CPubSubClient::publish(const char* topic, const char* payload) {
  return publish(topic, payload, false);
}

bool CPubSubClient::publish(const char* topic, const char* payload, bool retained) {
  // A null payload is sent as an empty one.
  const size_t length = payload != nullptr ? std::strlen(payload) : 0;
  return publish(topic, reinterpret_cast<const uint8_t*>(payload),
                 static_cast<unsigned int>(length), retained);
}

bool CPubSubClient::publish(const char* topic, const uint8_t* payload, unsigned int length) {
  return publish(topic, payload, length, false);
}

bool CPubSubClient::publish(const char* topic, const uint8_t* payload, unsigned int length,
                            bool retained) {
  if (topic == nullptr || (payload == nullptr && length != 0)) return false;
  if (!connected()) return false;
  CFileLogMsg::GetInstance()->Log(kLogInfo, "CPubSubClient::publish:%s", topic);
  std::lock_guard<CTimedMutex> w(m_writeLock);
  const size_t topicLength = std::strlen(topic);
  // The 7 extra bytes cover the 2-byte topic length prefix and a fixed header of up to five bytes.
  if (m_txBuffer.size() < topicLength + length + 7) return false;
  uint8_t* buffer = m_txBuffer.data();
  uint16_t pos = kHeaderRoom;
  if (!mqtt::PutString(topic, buffer, pos, static_cast<uint16_t>(m_txBuffer.size()))) return false;
  if (length != 0) std::memcpy(buffer + pos, payload, length);
  pos = static_cast<uint16_t>(pos + length);
  return write(retained ? MQTTPUBLISH | 1 : MQTTPUBLISH, buffer,
               static_cast<uint16_t>(pos - kHeaderRoom));
}

// The payload goes to the socket one byte at a time after the head, without using m_txBuffer, so
// only PublishHead limits its length.
bool CPubSubClient::publish_P(const char* topic, const uint8_t* payload, unsigned int length,
                              bool retained) {
  if (topic == nullptr || (payload == nullptr && length != 0)) return false;
  if (!connected()) return false;
  std::vector<uint8_t> head;
  if (!mqtt::PublishHead(topic, length, retained, head)) return false;
  std::lock_guard<CTimedMutex> w(m_writeLock);
  if (!writeRaw(head.data(), head.size())) return false;
  for (unsigned int i = 0; i < length; ++i) {
    if (m_pClient->writeByte(payload[i]) <= 0) return false;
  }
  m_lastOutActivity = Now();
  return true;
}

// The head is built at once. write() calls from this thread then add the payload through
// AppendToPublish, and endPublish sends the whole packet. kMaxPendingPayload limits how much is
// held in memory.
bool CPubSubClient::beginPublish(const char* topic, unsigned int length, bool retained) {
  if (topic == nullptr || !connected()) return false;
  std::vector<uint8_t> head;
  if (!mqtt::PublishHead(topic, length, retained, head)) return false;
  if (length > kMaxPendingPayload) return false;
  std::lock_guard<std::mutex> p(m_publishLock);
  // One started publish at a time; the thread that started one may start
  // over (what it had written is dropped).
  if (m_inPublish && m_publisher != std::this_thread::get_id()) return false;
  m_pendingPacket.swap(head);
  m_pendingOverrun = false;
  m_pendingPayload = length;
  m_publisher = std::this_thread::get_id();
  m_inPublish = true;
  return true;
}

bool CPubSubClient::AppendToPublish(const uint8_t* data, size_t size) {
  std::lock_guard<std::mutex> p(m_publishLock);
  // Other threads get false here, so their write() calls go straight to the socket.
  if (!m_inPublish || m_publisher != std::this_thread::get_id()) return false;
  // More than was announced spoils the packet; endPublish refuses it.
  if (size > m_pendingPayload) {
    m_pendingPayload = 0;
    m_pendingOverrun = true;
  } else {
    m_pendingPacket.insert(m_pendingPacket.end(), data, data + size);
    m_pendingPayload -= static_cast<unsigned int>(size);
  }
  return true;
}

// The pending publish is cleared in every case, so a bad one is discarded and a new beginPublish
// can follow. For example, 10 bytes announced and 8 written leaves 2 pending, and the call returns
// 0 without sending.
int CPubSubClient::endPublish() {
  std::vector<uint8_t> packet;
  {
    std::lock_guard<std::mutex> p(m_publishLock);
    if (!m_inPublish || m_publisher != std::this_thread::get_id()) return 0;
    const bool whole = m_pendingPayload == 0 && !m_pendingOverrun;
    packet.swap(m_pendingPacket);
    m_pendingPacket.clear();
    m_pendingPayload = 0;
    m_pendingOverrun = false;
    m_inPublish = false;
    // A payload shorter or longer than announced would break the stream.
    if (!whole) return 0;
  }
  // The whole packet in one write, under a guard of the write lock.
  std::lock_guard<CTimedMutex> w(m_writeLock);
  return writeRaw(packet.data(), packet.size()) ? 1 : 0;
}

// The text goes to the publish topic at QoS 0 through the buffered publish.
bool CPubSubClient::SendText(const std::string& text, bool addCrLf) {
  std::string line = addCrLf ? text + "\r\n" : text;
  return publish(PublishTopic().c_str(), reinterpret_cast<const uint8_t*>(line.data()),
                 static_cast<unsigned int>(line.size()), false);
}

bool CPubSubClient::Send(const uint8_t* frame, uint32_t length) {
  return WriteBy(frame, length, Deadline::max(), nullptr) == LinkWriteResult::kWritten;
}

LinkWriteResult CPubSubClient::WriteBy(const uint8_t* frame, uint32_t length, Deadline deadline,
                                       std::string* reason) {
  // A caller's deadline is never later than kSendTimeoutMs from now.
  deadline = std::min(deadline, std::chrono::steady_clock::now() +
                                    std::chrono::milliseconds(CSocketClient::kSendTimeoutMs));
  const std::string topic = PublishTopic();
  if (frame == nullptr && length != 0) return LinkWriteResult::kFailed;
  if (!connected()) return LinkWriteResult::kFailed;
  CFileLogMsg::GetInstance()->Log(kLogInfo, "CPubSubClient::publish:%s", topic.c_str());
  std::unique_lock<CTimedMutex> w(m_writeLock, std::defer_lock);
  // When the write lock cannot be taken in time, the call reports kStalled instead of blocking
  // behind a publish the broker is not reading.
  if (!w.try_lock_until(deadline)) {
    if (reason != nullptr)
      *reason =
          "another publish on the MQTT link did not finish before this call's deadline (the "
          "broker does not read)";
    return LinkWriteResult::kStalled;
  }
  if (m_txBuffer.size() < topic.size() + length + 7) return LinkWriteResult::kFailed;
  uint8_t* buffer = m_txBuffer.data();
  uint16_t pos = kHeaderRoom;
  if (!mqtt::PutString(topic.c_str(), buffer, pos, static_cast<uint16_t>(m_txBuffer.size())))
    return LinkWriteResult::kFailed;
  if (length != 0) std::memcpy(buffer + pos, frame, length);
  pos = static_cast<uint16_t>(pos + length);
  size_t total = 0;
  const uint8_t* start = mqtt::PutFixedHeader(MQTTPUBLISH, buffer, kHeaderRoom,
                                              static_cast<uint16_t>(pos - kHeaderRoom), total);
  // Only a CSocketClient can honour the deadline; other clients fall back to a plain write.
  CSocketClient* socket = dynamic_cast<CSocketClient*>(m_pClient);
  LinkWriteResult r;
  if (socket != nullptr) {
    r = socket->SendBy(start, static_cast<uint32_t>(total), deadline, reason);
  } else {
    r = writeRaw(start, total) ? LinkWriteResult::kWritten : LinkWriteResult::kFailed;
  }
  m_lastOutActivity = Now();
  w.unlock();
  // A cut packet ended the connection: the state says so at once (outside
  // the write lock, as everywhere the connection lock is taken).
  if (r != LinkWriteResult::kWritten) connected();
  return r;
}

// Clients that are not sockets always report that they accept data.
bool CPubSubClient::Accepting(std::string* reason) {
  CSocketClient* socket = dynamic_cast<CSocketClient*>(m_pClient);
  return socket == nullptr || socket->Accepting(reason);
}

void CPubSubClient::WakeBlocked() {
  CSocketClient* socket = dynamic_cast<CSocketClient*>(m_pClient);
  if (socket != nullptr) socket->WakeBlocked();
}

// ------------------------------------------------------------ subscribing

bool CPubSubClient::putIdAndTopic(const char* topic, uint16_t& pos) {
  uint8_t* buffer = m_txBuffer.data();
  // The id is raised before each use and skips 0: 0xFFFF wraps to 0 and becomes 1. Callers hold
  // the write lock, so no two packets get the same id.
  ++m_nextMsgId;
  if (m_nextMsgId == 0) m_nextMsgId = 1;
  buffer[pos++] = static_cast<uint8_t>(m_nextMsgId >> 8);
  buffer[pos++] = static_cast<uint8_t>(m_nextMsgId & 0xFF);
  return mqtt::PutString(topic, buffer, pos, static_cast<uint16_t>(m_txBuffer.size()));
}

bool CPubSubClient::subscribe(const char* topic) { return subscribe(topic, 0); }

bool CPubSubClient::subscribe(const char* topic, uint8_t qos) {
  // Only QoS 0 and 1 are allowed. The size check against m_bufferSize uses the same buffer that
  // the write lock later guards.
  if (topic == nullptr || qos > 1) return false;
  const size_t topicLength = std::strlen(topic);
  if (m_bufferSize < topicLength + 9) return false;
  if (!connected()) return false;
  CFileLogMsg::GetInstance()->Log(kLogInfo, "CPubSubClient::subscribe:%s", topic);
  std::lock_guard<CTimedMutex> w(m_writeLock);
  uint8_t* buffer = m_txBuffer.data();
  uint16_t pos = kHeaderRoom;
  if (!putIdAndTopic(topic, pos)) return false;
  buffer[pos++] = qos;
  {
    // The expected id is recorded before the SUBSCRIBE leaves, so a quick SUBACK handled by the
    // loop thread cannot be missed.
    std::lock_guard<std::mutex> g(m_subackLock);
    m_subackId = m_nextMsgId;
    m_subackSeen = false;
    m_subackCode = 0;
  }
  // The flag bits 0010 in the header are required by MQTT for SUBSCRIBE and UNSUBSCRIBE.
  return write(MQTTSUBSCRIBE | 2, buffer, static_cast<uint16_t>(pos - kHeaderRoom));
}

bool CPubSubClient::unsubscribe(const char* topic) {
  if (topic == nullptr) return false;
  const size_t topicLength = std::strlen(topic);
  if (m_bufferSize < topicLength + 9) return false;
  if (!connected()) return false;
  std::lock_guard<CTimedMutex> w(m_writeLock);
  uint8_t* buffer = m_txBuffer.data();
  uint16_t pos = kHeaderRoom;
  if (!putIdAndTopic(topic, pos)) return false;
  // No UNSUBACK is waited for; HandlePacket ignores it.
  return write(MQTTUNSUBSCRIBE | 2, buffer, static_cast<uint16_t>(pos - kHeaderRoom));
}

// ------------------------------------------------------------ receiving frames

void CPubSubClient::OnMessage(char* topic, uint8_t* payload, unsigned int length, void* user) {
  (void)topic;  // only the subscribe topic is subscribed
  // user is the client that Open registered together with this callback. Empty messages are
  // ignored.
  if (length == 0 || user == nullptr) return;
  static_cast<CPubSubClient*>(user)->ProcessRxData(payload, length);
}

void CPubSubClient::ProcessRxData(const uint8_t* payload, unsigned int length) {
  uint64_t dropped = 0;
  // Decodes the SLIP frames into m_Frames, bounded by kLinkFrameQueueLimit, and counts frames
  // dropped at that bound. The hub event is signalled once per message.
  CSlipCodec::GetInstance()->DecodeInto(payload, length, m_Frames, kLinkFrameQueueLimit, &dropped);
  CountLinkDrops(m_droppedFrames, dropped, "CPubSubClient", "frame", kLinkFrameQueueLimit);
  if (m_phHubEvent != nullptr && *m_phHubEvent != nullptr) SetEvent(*m_phHubEvent);
}

// Returns the queue size before the pop. For example, 3 means one frame moved to out and two
// remain. If another reader empties the queue first, out is left unchanged.
size_t CPubSubClient::PopFrames(FrameBytes& out) {
  size_t count = m_Frames.Size();
  if (count != 0) m_Frames.TryPop(out);
  return count;
}

// ------------------------------------------------------------ settings

CPubSubClient& CPubSubClient::setServer(const char* host, uint16_t port) {
  std::lock_guard<std::mutex> g(m_settingsLock);
  m_strDomain = host != nullptr ? host : "";
  m_port = port;
  return *this;
}

CPubSubClient& CPubSubClient::setCallback(MessageCallback callback, void* user) {
  std::lock_guard<std::mutex> g(m_settingsLock);
  m_callback = callback;
  m_pUser = user;
  return *this;
}

CPubSubClient& CPubSubClient::setClient(CBaseClient& client) {
  // Switched under m_connLock, so connected() never checks a client that is half replaced.
  std::lock_guard<std::recursive_mutex> c(m_connLock);
  m_pClient = &client;
  return *this;
}

CPubSubClient& CPubSubClient::setKeepAlive(uint16_t seconds) {
  m_keepAlive = seconds;
  return *this;
}

CPubSubClient& CPubSubClient::setSocketTimeout(uint16_t seconds) {
  m_socketTimeout = seconds;
  return *this;
}

bool CPubSubClient::setBufferSize(uint16_t size) {
  // Sizes below kBufferSize are refused. Both locks are taken in the loop's order, read then
  // write, so this cannot deadlock with a loop that is answering a packet. The old buffer contents
  // are lost.
  if (size < kBufferSize) return false;
  std::lock_guard<std::mutex> r(m_readLock);  // the loop's order: read, then write
  std::lock_guard<CTimedMutex> w(m_writeLock);
  m_rxBuffer.assign(size, 0);
  m_txBuffer.assign(size, 0);
  m_bufferSize = size;
  return true;
}

uint16_t CPubSubClient::getBufferSize() { return m_bufferSize; }

int CPubSubClient::state() { return m_state; }

std::string CPubSubClient::PublishTopic() {
  // Returns a copy taken under the settings lock, because Open may rewrite the topics from another
  // thread.
  std::lock_guard<std::mutex> g(m_settingsLock);
  return m_strPubTopic;
}

std::string CPubSubClient::SubscribeTopic() {
  std::lock_guard<std::mutex> g(m_settingsLock);
  return m_strSubTopic;
}

std::string CPubSubClient::ClientId() {
  std::lock_guard<std::mutex> g(m_settingsLock);
  return m_strClientId;
}
