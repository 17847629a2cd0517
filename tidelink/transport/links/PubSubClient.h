// MQTT 3.1.1 client of the pass-thru library: connection, loop thread,
// publishing and subscribing; the packets themselves are built and read in
// transport/links/MqttPackets.*.
//
// Publishes the library's SLIP-framed device messages on "j2435/Sub_<id>"
// and receives the adapter's on "j2435/Pub_<id>". A loop thread reads the
// broker's packets; payloads of incoming messages are SLIP-decoded into
// frames that the hub's frame thread collects with PopFrames. On the broker
// port 8883 the connection speaks TLS.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/SafeFifo.h"
#include "common/Worker.h"
#include "platform/winapi.h"
#include "src/socketclient/BaseClient.h"
#include "transport/wire/HubLink.h"
#include "transport/wire/TimedMutex.h"
#include "transport/links/MqttPackets.h"
#include "transport/wire/SlipCodec.h"


// Client states.
#define MQTT_CONNECTION_TIMEOUT -4
#define MQTT_CONNECTION_LOST -3
#define MQTT_CONNECT_FAILED -2
#define MQTT_DISCONNECTED -1
#define MQTT_CONNECTED 0
#define MQTT_CONNECT_BAD_PROTOCOL 1
#define MQTT_CONNECT_BAD_CLIENT_ID 2
#define MQTT_CONNECT_UNAVAILABLE 3
#define MQTT_CONNECT_BAD_CREDENTIALS 4
#define MQTT_CONNECT_UNAUTHORIZED 5

class CPubSubClient : public CHubLink {
 public:
  typedef SlipFrame FrameBytes;
  typedef void (*MessageCallback)(char* topic, uint8_t* payload, unsigned int length, void* user);

  // Room for the largest SLIP-encoded device message (4176 bytes, every one
  // escaped: 8354 bytes) with its topic in one packet.
  static constexpr uint16_t kBufferSize = 16384;
  static constexpr uint16_t kKeepAliveSeconds = 15;
  static constexpr uint16_t kSocketTimeoutSeconds = 15;
  static constexpr uint16_t kDefaultPort = 1883;
  static constexpr uint16_t kTlsPort = 8883;
  // Fixed header room in front of a packet built in the transmit buffer.
  static constexpr uint16_t kHeaderRoom = 5;

  // The hub's constructor: network client, two ignored values, hub event.
  CPubSubClient(CBaseClient* client, int nParam1, int nParam2, HANDLE* phHubEvent);
  CPubSubClient();
  explicit CPubSubClient(CBaseClient& client);
  CPubSubClient(const char* host, uint16_t port, CBaseClient& client);
  CPubSubClient(const char* host, uint16_t port, MessageCallback callback, CBaseClient& client);
  CPubSubClient(int nParam1, int nParam2, CBaseClient& client);
  virtual ~CPubSubClient();

  CPubSubClient(const CPubSubClient&) = delete;
  CPubSubClient& operator=(const CPubSubClient&) = delete;

  // Connects with the connection text "host:port;user;password;device id":
  // TCP (and TLS) connect, CONNECT/CONNACK, SUBSCRIBE/SUBACK. Every step
  // waits at most its own time-out (connect 10 s, CONNACK and SUBACK the
  // socket time-out) and no step waits past deadline: Open returns false
  // by then at the latest (the state tells the step: -2 connect, -4 no
  // CONNACK in time; a missing SUBACK disconnects, -1). The default
  // deadline sets no overall limit. Called by one thread; the loop thread
  // is started by the connect and stays until Close.
  bool Open(const std::string& connectionText, Deadline deadline = Deadline::max());
  // Disconnects when connected and ends the loop thread; always true.
  bool Close() override;
  // Publishes one frame on the publish topic (not retained), within the
  // bound below; true when the whole packet was written.
  bool Send(const uint8_t* frame, uint32_t length);
  // Moves the oldest received frame into out; returns how many were queued
  // before. The queue is bounded (transport/wire/LinkQueue.h): when full, the
  // oldest frame is dropped.
  size_t PopFrames(FrameBytes& out) override;
  uint64_t DroppedFrames() const { return m_droppedFrames.load(); }

  // CHubLink
  bool IsOpen() override { return connected(); }
  // Interrupts the network connection's sends, so that a write under way
  // (which holds the write lock) ends at once.
  void Interrupt() override;
  bool Write(const uint8_t* data, uint32_t length) override { return Send(data, length); }
  // The bound of one publish of a frame, counted from the call: the
  // socket's send time-out (CSocketClient::kSendTimeoutMs, 10 s). The waits
  // for the write lock (another publisher, the loop's PUBACK or PINGRESP)
  // and for room in the socket buffer are part of it; several threads
  // publishing at once each return within it from their own call. A publish
  // that runs out of time before its first byte went out marks the link not
  // accepting (later ones fail at once with the reason until the socket has
  // drained); one that ran out part-way through its packet has cut the
  // MQTT stream, which ends the connection (state -3, link down).
  LinkWriteResult WriteBy(const uint8_t* data, uint32_t length, Deadline deadline,
                          std::string* reason) override;
  LinkWriteBound WriteBound() const override { return LinkWriteBound{10000, 0}; }
  bool Accepting(std::string* reason) override;
  void WakeBlocked() override;

  bool connect(const char* id);
  bool connect(const char* id, const char* user, const char* pass);
  bool connect(const char* id, const char* willTopic, uint8_t willQos, bool willRetain,
               const char* willMessage);
  bool connect(const char* id, const char* user, const char* pass, const char* willTopic,
               uint8_t willQos, bool willRetain, const char* willMessage);
  bool connect(const char* id, const char* user, const char* pass, const char* willTopic,
               uint8_t willQos, bool willRetain, const char* willMessage, bool cleanSession);
  void disconnect();
  bool connected();
  bool loop();

  bool publish(const char* topic, const char* payload);
  bool publish(const char* topic, const char* payload, bool retained);
  bool publish(const char* topic, const uint8_t* payload, unsigned int length);
  bool publish(const char* topic, const uint8_t* payload, unsigned int length, bool retained);
  // Writes header and topic in one write, then the payload byte by byte.
  bool publish_P(const char* topic, const uint8_t* payload, unsigned int length, bool retained);
  // Starts a publish of length payload bytes (at most kMaxPendingPayload),
  // which the same thread then writes with write(); endPublish sends the
  // packet in one write under the write lock and returns 1, or 0 when the
  // payload was not exactly length bytes (nothing is sent then) or the
  // write failed. No lock is held between the calls: other threads publish
  // meanwhile, and a publish never ended holds no lock. One started publish
  // at a time: another thread's beginPublish fails until it is ended; the
  // thread that started it may start over.
  static constexpr unsigned int kMaxPendingPayload = 1u << 20;
  bool beginPublish(const char* topic, unsigned int length, bool retained);
  int endPublish();
  // Publishes a text line on the publish topic, with CR LF when asked.
  bool SendText(const std::string& text, bool addCrLf);

  bool subscribe(const char* topic);
  bool subscribe(const char* topic, uint8_t qos);
  bool unsubscribe(const char* topic);

  // Forward to the network client, stamping the last-out time.
  virtual size_t write(const uint8_t* buffer, size_t size);
  virtual size_t write(uint8_t value);

  CPubSubClient& setServer(const char* host, uint16_t port);
  CPubSubClient& setCallback(MessageCallback callback, void* user);
  // Before connecting only: the network client is not swapped under a live link.
  CPubSubClient& setClient(CBaseClient& client);
  CPubSubClient& setKeepAlive(uint16_t seconds);
  CPubSubClient& setSocketTimeout(uint16_t seconds);
  // Resizes the receive and transmit buffers (not below kBufferSize).
  bool setBufferSize(uint16_t size);
  uint16_t getBufferSize();
  int state();

  // The topics and client identifier of the last Open.
  std::string PublishTopic();
  std::string SubscribeTopic();
  std::string ClientId();
  // "%08X" of the topic CRC of a device identifier.
  static std::string TopicId(const std::string& deviceId);

 private:
  enum ReadStatus { kReadOk, kReadFailed, kReadLost, kReadMalformed, kReadDropped };

  void Init(CBaseClient* client, HANDLE* phHubEvent);
  void ProcessData();
  static void OnMessage(char* topic, uint8_t* payload, unsigned int length, void* user);
  void ProcessRxData(const uint8_t* payload, unsigned int length);
  void StartLoopThread();
  void StopLoopThread();

  bool readByte(uint8_t* result, bool firstByte);
  uint32_t readPacket(uint8_t* lengthBytes, ReadStatus* status);
  // Puts the fixed header in front of the packet built at kHeaderRoom and
  // writes it. Caller holds m_writeLock.
  bool write(uint8_t header, uint8_t* buffer, uint16_t length);
  bool writeRaw(const uint8_t* data, size_t length);
  // Puts the next packet identifier and the topic into the transmit buffer
  // at pos; false when the topic does not fit.
  bool putIdAndTopic(const char* topic, uint16_t& pos);
  // Waits up to timeoutMs for received bytes; with `loopWait` (the loop
  // thread's idle wait) a stop of the loop ends it at once.
  bool waitForData(unsigned timeoutMs, bool loopWait = false);
  // The loop's wake: ends the loop thread's waitForData.
  void WakeLoop();
  // wantedMs cut to what is left of the open's deadline (0: none left).
  unsigned OpenLimitMs(unsigned wantedMs) const;
  bool connectedLocked();
  void ConnectionEnded(int newState);
  // Handles one packet read by loop(); false when it was malformed.
  bool HandlePacket(uint32_t length, uint8_t lengthBytes, uint32_t now);
  bool WaitSuback(uint16_t messageId, unsigned timeoutMs);
  // Steps of connect: the network connection (state -2 when it fails), the
  // CONNECT packet (false when it does not fit the buffer), the wait for
  // the broker's first bytes (-3 link lost, -4 none in time) and the
  // CONNACK read (connected, the broker's refusal code, -3 or -1). A step
  // that fails stops the network connection (but the first).
  bool ConnectNetwork();
  bool SendConnect(const mqtt::ConnectOptions& options);
  bool AwaitConnack();
  bool ReadConnackReply();

  void* m_pUser;
  std::recursive_mutex m_connLock;  // connected() and state changes
  CBaseClient* m_pClient;
  std::vector<uint8_t> m_rxBuffer;  // packets read (loop thread, CONNACK)
  std::vector<uint8_t> m_txBuffer;  // packets built (under m_writeLock)
  std::atomic<uint16_t> m_bufferSize;
  std::atomic<uint16_t> m_keepAlive;
  std::atomic<uint16_t> m_socketTimeout;
  uint16_t m_nextMsgId;  // under m_writeLock
  std::string m_strPubTopic;
  std::string m_strSubTopic;
  std::string m_strClientId;
  std::atomic<uint32_t> m_lastOutActivity;
  std::atomic<uint32_t> m_lastInActivity;
  std::atomic<bool> m_pingOutstanding;
  MessageCallback m_callback;
  std::string m_strDomain;
  uint16_t m_port;
  std::atomic<int> m_state;
  // Deadline of the Open under way (time since the clock's epoch; the
  // maximum when none). Read by the connecting thread and by readByte.
  std::atomic<Deadline::rep> m_openDeadline{Deadline::max().time_since_epoch().count()};
  tl::Worker m_loop;  // the loop thread; woken by WakeLoop
  uint8_t m_byReserved;
  [[maybe_unused]] int m_nParam1;
  [[maybe_unused]] int m_nParam2;
  HANDLE* m_phHubEvent;
  CSafeFifo<FrameBytes> m_Frames;
  std::atomic<uint64_t> m_droppedFrames{0};

  // One packet written at a time; timed, so that a publish waits for it only
  // until its deadline.
  CTimedMutex m_writeLock;
  std::mutex m_readLock;             // the receive buffer
  std::mutex m_settingsLock;         // topics, server, callback
  // SUBACK hand-off from the loop thread to the subscriber.
  std::mutex m_subackLock;
  std::condition_variable m_subackCond;
  uint16_t m_subackId;
  int m_subackCode;
  bool m_subackSeen;
  // A publish started with beginPublish (under m_publishLock): the packet
  // so far, the payload bytes still to come, the thread that started it.
  bool AppendToPublish(const uint8_t* data, size_t size);
  std::mutex m_publishLock;
  std::vector<uint8_t> m_pendingPacket;
  unsigned int m_pendingPayload;
  bool m_pendingOverrun;
  bool m_inPublish;
  std::thread::id m_publisher;
};

