// Transport hub of the pass-thru library: one object per opened adapter.
//
// The hub holds its links in one table, a slot per link row (serial,
// socket, MQTT, and any row added with tl::AddLinkRow; see LinkRows.h).
// Several links may be open at once (an open of one kind leaves the
// others); a send then goes to every one of them. Its send family builds a
// WRTE device message, SLIP-encodes it and writes it to the links; one send
// lock per hub keeps the build, the encoding and the writes of one message
// together, so a thread's messages keep their order and the bytes of two
// messages never mix. Its frame thread takes the frames that the links
// decoded, parses them into device messages and pushes those addressed to
// device type 0xF002 into the channel router, keyed by the lower half of the
// address. The hub never waits for replies; the channels match them
// themselves. Every function that handles links walks the table.
//
// Links are swapped in and out under the link lock, the send lock and the
// hub lock (taken in that order), so neither a sender nor the frame thread
// ever touches a freed link. Closing interrupts the links before it takes
// the send lock: a send stuck on a peer that does not read gives up at once,
// and Close returns within milliseconds whatever the peer does. The link
// lock is never held during a send, so IsLinkOpen never waits on one. The
// destructor stops and joins the frame thread before the links and the
// router go.
#pragma once

#include <platform/winapi.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <vector>

#include <mutex>

#include <boost/thread/lock_guard.hpp>

#include "common/LockRank.h"
#include "common/SafeFifo.h"
#include "common/Worker.h"
#include "transport/hub/LinkRows.h"
#include "transport/wire/HubLink.h"
#include "transport/wire/TimedMutex.h"
#include "transport/wire/MicroADB.h"

class CCanFilterTable;
class CChannelRouter;

// Device handle of the ESP32-S3 adapter: the only device type routed.
constexpr uint32_t HUB_DEVICE_ESP32S3 = tl::kDeviceESP32S3;

// CAN frame record of the older text command set: identifier, flag byte
// (bit 0 remote frame, bit 1 extended identifier), data length and data;
// 22 bytes, zero-filled before use.
#pragma pack(push, 1)
struct HubCanFrameRecord {
  uint32_t id;
  uint8_t flags;
  uint8_t length;
  uint8_t data[16];
};
#pragma pack(pop)
static_assert(sizeof(HubCanFrameRecord) == 22, "CAN frame record is 22 bytes");
constexpr uint8_t kHubFrameRemote = 0x01;
constexpr uint8_t kHubFrameExtended = 0x02;

// Why a send of the hub did not go out (or that it did).
enum class HubSendResult {
  kSent,         // written whole
  kRefused,      // nothing written: no link installed, or the payload is
                 // above 4128 bytes or missing
  kInterrupted,  // the write was ended by a close or by a swap of its link
  kLinkDown,     // the link did not take it: closed, dead, an I/O error, or
                 // a stream that a send cut part-way (TLS, MQTT) and that
                 // cannot go on
  kStalled,      // the link takes no bytes: this send ran out of its time
                 // (or waited until then behind one that did), or an
                 // earlier one did and the link has not drained since; the
                 // reason text says which. Nothing more goes out until
                 // LinkAccepting is true again.
};

class CUSBTin : public CMicroADB {
 public:
  CUSBTin();
  virtual ~CUSBTin();

  // ---- opening a link
  // The kind picks the link row (LinkRows.h) whose kind text it is; the
  // row's factory makes, installs and opens the link in the row's slot.
  // Kinds are named in transport/hub/HubLinkKinds.h.
  // Kind "ESP32_WIFI_MQTT": MQTT client with the connection text in address.
  // Kind "ESP32_WIFI_AP": TCP socket to address:port.
  // Kind "None": the link named in Passthru.ini beside the host program.
  // Any other kind that no row names: the name of a serial port (see
  // platform/serial.h).
  // True when the link is open; the frame thread then runs.
  // The network links (socket, MQTT, and "None" naming TCP) give up by
  // deadline at the latest: the connect, the TLS handshake, the broker's
  // CONNACK and SUBACK each wait only what is left of it, and a link not
  // open by then is a failed open (false), as any other. The default sets no
  // overall limit (each step keeps its own time-out). A serial open does
  // not wait for the peer and ignores it.
  typedef std::chrono::steady_clock::time_point Deadline;
  // A failed open of a serial port says why in *failure (when given): the
  // system's error number and the device path.
  bool Open(std::string kind, std::string address, uint16_t port,
            Deadline deadline = Deadline::max(), tl::LinkOpenFailure* failure = nullptr);
  // Appends the ports of the USB device with this vendor and product
  // number (or the TIDELINK_COM_PORTS list) to out.
  void FindComPorts(std::vector<std::string>& out, const std::string& vendorId,
                    const std::string& productId);

  // ---- sending (time-out and reply text are accepted and not used)
  // False when no link is open, when the write failed or timed out, and for
  // a payload above 4128 bytes (refused before anything is copied).
  // With several links installed every one is written: the network links
  // first (the commands in reverse table order, SendMessage in table
  // order), the serial link last; the result is that of the last write.
  //
  // One deadline per call. Every send returns within SendBoundMs of its
  // call (or by the deadline given to the ...Result forms, when earlier):
  // the wait for the hub's send lock (other senders, a link swap), for a
  // link's own lock and for the link to take the bytes all count, none is
  // added to another. It holds with any number of threads sending at once:
  // a sender behind one that is stuck gives up at its own deadline
  // (kStalled). The links' bounds (CHubLink::WriteBound):
  //   serial / pseudo-terminal: 2 ms per encoded byte, at least 100 ms
  //     (a message of n payload bytes encodes to at most 2 x (48 + n) + 2);
  //   TCP socket, with or without TLS: 10 s;
  //   MQTT: 10 s (its socket's).
  // A send that runs out of time marks its link not accepting: every later
  // send fails at once with kStalled and the reason until the link has
  // drained (LinkAccepting), the link is closed, or (TLS, MQTT with a cut
  // packet) the connection ended, which gives kLinkDown.
  bool SendCommand(uint32_t timeoutMs, uint32_t command, uint32_t argument, uint32_t address,
                   uint32_t payloadLength, const uint8_t* payload, std::string* replyText = nullptr);
  bool SendCommandEx(uint32_t timeoutMs, uint32_t command, uint32_t argument, uint32_t address,
                     uint32_t param2, uint32_t param1, uint32_t payloadLength, const uint8_t* payload,
                     std::string* replyText = nullptr);
  bool SendCommand64(uint32_t timeoutMs, uint32_t command, uint32_t argument, int32_t value64,
                     uint32_t address, uint32_t payloadLength, const uint8_t* payload,
                     std::string* replyText = nullptr);
  // SendCommandEx with the reason of a failure: the call gives up at
  // deadline when that comes before its bound (see above); reason (when
  // given) receives the text of a kStalled or kLinkDown that has one.
  HubSendResult SendCommandResult(uint32_t command, uint32_t argument, uint32_t address,
                                  uint32_t param2, uint32_t param1, uint32_t payloadLength,
                                  const uint8_t* payload, Deadline deadline = Deadline::max(),
                                  std::string* reason = nullptr);
  // SendCommand64 and SendMessage with the reason, as SendCommandResult.
  HubSendResult SendCommand64Result(uint32_t command, uint32_t argument, int32_t value64,
                                    uint32_t address, uint32_t payloadLength,
                                    const uint8_t* payload, Deadline deadline = Deadline::max(),
                                    std::string* reason = nullptr);
  HubSendResult SendMessageResult(DeviceMessage* msg, Deadline deadline = Deadline::max(),
                                  std::string* reason = nullptr);
  // The bound of one send with this payload length over the links installed
  // now (the largest of theirs), in ms; 0 without a link.
  unsigned SendBoundMs(uint32_t payloadLength);
  // True while a send could go out now: a link is installed and none is
  // marked not accepting. False with the reason (when given) while a link
  // that refused a send has not drained yet; checks the drain and clears
  // the mark once it has. Never waits on a send; any thread.
  bool LinkAccepting(std::string* reason = nullptr);
  // Wakes every send that waits for a link to take bytes: it ends at once
  // with kStalled and the link is marked not accepting, as if its time had
  // run out; the senders queued behind it then fail at once as well. Sends
  // that are not waiting are not touched, and the link takes sends again
  // once it has drained (unlike Close, which ends the link). Takes only the
  // link lock (never held during a send); any thread, any number of times.
  // The device link calls it first in Close and Disconnect, before it
  // drains its queues and takes its own locks.
  void WakeBlockedSenders();
  // Sends the caller's record as it stands (its command also becomes its
  // argument when not 0). Same result rules as the other sends.
  bool SendMessage(uint32_t unused1, DeviceMessage* msg, uint32_t unused2);

  // ---- channels
  // Registers the caller's event-handle variable as a consumer of the
  // channel (device handle 0xF0020000 only; other handles give false).
  bool RegisterListener(uint32_t deviceHandle, uint32_t channel, HANDLE* event);
  // Removes that registration only.
  bool UnregisterListener(uint32_t deviceHandle, uint32_t channel, HANDLE* event);
  // Takes the consumer's oldest message of the channel (consumer: the
  // variable registered; null: the channel's first registrant).
  bool PopDeviceMessage(uint32_t deviceHandle, uint32_t channel, RoutedMessage* out,
                        HANDLE* consumer = nullptr);
  // The router (created on first use; null only when it cannot be created).
  CChannelRouter* GetRouter();

  // Discards queued text replies and resets the message parser; every link
  // discards the input it holds (CHubLink::PurgeInput: a serial link purges
  // the port's input and output, the SLIP decoder and the frames decoded but
  // not yet parsed).
  void Flush();
  // Interrupts the links (a send under way fails at once), then closes and
  // deletes them. The frame thread, the router with its queued messages and
  // the receive event stay. Returns within milliseconds, also when a send
  // is stuck on a peer that does not read. Always true.
  bool Close(int timeoutMs = 2000);
  // True while a link is installed and open. Never waits on a send.
  bool IsLinkOpen();

  // ---- receive path
  void ProcessClientFrame(const SlipFrame& frame);
  void ProcessSlipThread();

  // ---- packing J2534 messages into CAN payloads
  static void PackPassThruMsg(uint16_t protocol, uint8_t kind, const PassThruMsgDesc& msg,
                              std::string& out);
  static void PackPassThruMsg(uint16_t protocol, uint8_t kind, const PassThruMsgDesc& msg,
                              std::vector<uint8_t>& out);
  static void PackPassThruMsgs(uint16_t protocol, uint8_t kind, uint32_t count,
                               const PassThruMsgDesc* msgs, std::string& out);

  // ---- members of the older text command set
  void SetMode(uint32_t mode);
  void SetReplyEvent(HANDLE* replyEvent);
  void SetOwner(void* owner);
  // Takes a record from a list that nothing fills: 0, nothing copied.
  size_t PopListMessage(void* out);

  // ---- USBtin text command set (USBTinText.cpp)
  // Single-letter ASCII commands of a USBtin adapter and register writes of
  // its MCP2515 controller. Every command ends in SendText, whose default
  // sender sends nothing and reports success with an empty reply; a sender
  // can be installed (tests observe the texts through it). None of these
  // carries traffic in the library. Callable from any thread; the sender is
  // called under the hub lock.
  typedef std::function<bool(const std::string& text, std::string* reply)> TextSender;
  // A hub whose mode word is set (the text set's second constructor).
  explicit CUSBTin(uint32_t mode);
  // The process-wide hub of the USBtin CAN channel, created on first use
  // (thread-safely); deleted by ReleaseTextInstance.
  static CUSBTin* GetTextInstance();
  static void ReleaseTextInstance();
  // Installs the text sender; an empty one restores the default.
  void SetTextSender(TextSender sender);
  // Hands the text to the sender; reply (when given) receives its reply.
  bool SendText(const std::string& text, uint32_t timeoutMs = 1000, std::string* reply = nullptr);
  // "O\r" with flushes before and after.
  bool OpenCanChannel(uint32_t timeoutMs);
  // "V\r"; the reply text is copied to reply.
  bool ReadVersion(std::string& reply, uint32_t timeoutMs);
  // 0 sends "PO\r", 0x80 "PC\r", any other value an empty command; flushes.
  bool SwitchMode(uint32_t parameter, uint32_t timeoutMs);
  // "S0\r".."S8\r" for 10..1000 kbit/s; any other rate sends an empty
  // command and reports false.
  bool SetBitRate(uint32_t kbitPerSecond, uint32_t timeoutMs);
  // The command text of a bit rate; false for a rate outside the table.
  static bool BitRateText(uint32_t kbitPerSecond, std::string& text);
  // "M%08X\r" (selector 1) or "m%08X\r".
  bool SetAcceptance(uint32_t selector, uint32_t value);
  // "PF%08X\r\n".
  bool SetFilterWord(uint32_t value);
  // "PS%02X", each byte "%02X", "\r\n". False for a null block or a block
  // that runs past register 0xFF (nothing sent).
  bool WriteRegisterBlock(uint8_t firstRegister, const uint8_t* bytes, size_t count);
  // "G%02X\r\n"; true when the reply starts with two hexadecimal digits,
  // which become value (untouched otherwise).
  bool ReadRegister(uint8_t reg, uint8_t& value);
  // "W%02X%02X\r\n".
  bool WriteRegister(uint8_t reg, uint8_t value);
  // Record given, send clear: queued (false when the queue holds
  // kMaxQueuedCanFrames). No record, send set: every queued record goes out
  // as one batch command. Record given, send set: one "t"/"T" command.
  // False for a record of more than 8 data bytes.
  bool WriteCanFrame(const HubCanFrameRecord* frame, bool send);
  // The "t"/"T" command text of a record; false for more than 8 data bytes.
  static bool CanFrameText(const HubCanFrameRecord& frame, std::string& text);
  // Parses a received frame text ("t", "T", "r", "R") into out (cleared
  // first). False for any other text, a text shorter than its fields, a
  // non-hexadecimal field or a data length above 8.
  static bool ParseCanRead(const std::string& reply, HubCanFrameRecord& out);
  // Filter n (0..5) / mask n (0..1) through the register block write;
  // false for an index out of range (nothing written) or a failed write.
  bool SetFilterImage(int n, uint32_t value, bool extended);
  bool SetFilterImage(int n, uint32_t value);  // extended above 2047
  bool SetMaskImage(int n, uint32_t value, bool extended);
  bool SetMaskImage(int n, uint32_t value);  // standard
  // Writes the table's images to masks and filters (no table: zero masks).
  bool SetFilter(const CCanFilterTable* table);
  // Kind 1: one image (extended when format is 3) to all six filters;
  // otherwise to both masks (extended form without the extended bit).
  bool SetAllFilters(uint32_t value, uint32_t kind, uint32_t format);
  // Text replies: a line from the link, the queued count, and the oldest
  // reply parsed as a frame (false when none or unparsable).
  void PushTextLine(const std::string& line);
  size_t TextReplyCount();
  bool PopTextReplyFrame(HubCanFrameRecord& out);
  // The reply thread: moves lines to the reply queue and sets the reply
  // event. Start and stop may be called twice; stop joins it. Nothing in
  // the library starts it.
  void StartTextReplyThread();
  void StopTextReplyThread();
  // Hands "PS" and 22 bytes per record to each open link, in its row's
  // text form (serial: text, base64 of the records, CR LF; socket: text,
  // CR LF; MQTT: the text). False when no link is open or a write fails.
  bool SendFrameRecords(const std::vector<HubCanFrameRecord>& records);
  // The bytes the link of a slot would get, in its row's text form (slots:
  // 0 serial, 1 socket, 2 MQTT, then the added rows); empty for a slot
  // without a row.
  static std::string LinkRecordsText(int linkKind, const std::vector<HubCanFrameRecord>& records);
  static constexpr size_t kMaxQueuedCanFrames = 256;
  static constexpr size_t kMaxTextReplies = 256;

  // ---- the link table
  // The slots of the built-in link rows, in table order (kLinkRows in
  // USBTinLinks.cpp has one row per slot); rows added with tl::AddLinkRow
  // take the slots after them. Adding a link: a CHubLink class and its row
  // with its slot name here (a static_assert beside kLinkRows holds the two
  // together); ARCHITECTURE.md has the recipe.
  enum LinkSlot { kSlotSerial, kSlotSocket, kSlotMqtt, kLinkSlots };
  // Room for the built-in and the added rows.
  static constexpr int kMaxLinkSlots = kLinkSlots + tl::kMaxAddedLinkRows;

 protected:
  // Puts link into a slot under the link lock, the send lock and the hub
  // lock and resets the parser; a different link that was there before is
  // interrupted first, then closed and deleted outside the locks. A null
  // link empties the slot.
  void InstallLink(int slot, CHubLink* link);
  void StartFrameThread();
  // The receive event a link sets when it has queued frames (the link
  // factories get its address in their target).
  HANDLE* ReceiveEvent() { return &m_hRxEvent; }

 private:
  // A slot of the table: its link and whether the hub has interrupted it
  // (a failed write then reports kInterrupted). Both change under the link
  // lock; the link also under the send and the hub lock, the mark is reset
  // under them when the link leaves the slot.
  struct LinkSlotState {
    CHubLink* link = nullptr;
    std::atomic<bool> interrupted{false};
    // The link's write bound, kept for senders that have not taken the
    // send lock yet (set with the link; zero while the slot is empty).
    std::atomic<unsigned> boundMinimumMs{0};
    std::atomic<unsigned> boundMsPerByte{0};
  };
  // The hub's three locks, ranked (link → send → hub; ARCHITECTURE.md).
  using HubMutex = tl::RankedMutex<std::recursive_mutex>;
  // The send lock is timed: a sender waits for it only until its deadline.
  using SendMutex = tl::RankedMutex<CTimedMutex>;
  using LinkMutex = tl::RankedMutex<std::mutex>;

 private:
  // Opens a link in a slot with a factory: the target gets the hub's
  // receive event, the slot's link and its install.
  bool OpenSlot(int slot, const std::function<CHubLink*(const tl::LinkTarget&)>& open,
                tl::LinkTarget target);
  bool OpenFromIni(Deadline deadline);
  // Writes the message to every installed link (see the send family for
  // the order; tableOrder: the network links in table order).
  HubSendResult SendBuilt(DeviceMessage& msg, uint32_t command, uint32_t argument,
                          bool tableOrder, Deadline deadline, std::string* reason);
  // The end of a call with this payload that began now: the earlier of
  // deadline and the links' bound.
  Deadline CallDeadline(uint32_t payloadLength, Deadline deadline);
  // Processes the frames that the slot's link had queued when the drain
  // began; the link is looked up under the hub lock for every frame, so a
  // Close can come in between.
  void DrainLink(int slot);
  CHubLink* LinkAt(int slot);
  // Marks the slot's link interrupted and interrupts it (under the link
  // lock, before the send lock).
  void InterruptSlot(LinkSlotState& slot);
  void CloseLinks();
  CChannelRouter* EnsureRouter();

  void ProcessTextReplyThread();
  // Older text command set (kept, never carrying traffic).
  TextSender m_textSender;
  tl::Worker m_textReplyWorker;  // woken by m_hTextEvent1
  CSafeFifo<HubCanFrameRecord> m_canFrames;
  CSafeFifo<std::string> m_textReplies;
  CSafeFifo<std::string> m_textQueue2;
  uint8_t m_flag;
  HANDLE m_hTextEvent1;
  HANDLE m_hTextEvent2;
  HANDLE* m_phReplyEvent;
  uint32_t m_mode;
  std::list<std::string> m_textList;
  uint32_t m_word;

  // The hub's copy of the link rows (tl::CopyLinkRows, at construction)
  // and a slot per row.
  tl::LinkRow m_rows[kMaxLinkSlots];
  int m_slotCount;
  LinkSlotState m_links[kMaxLinkSlots];
  HubMutex m_hubLock{tl::kRankHub, "the hub lock"};
  HANDLE m_hRxEvent;
  tl::Worker m_frameWorker;  // woken by m_hRxEvent
  std::list<std::string> m_list1;
  std::list<std::string> m_list2;
  std::atomic<CChannelRouter*> m_pRouter;

  SendMutex m_sendLock{tl::kRankHubSend, "the hub send lock"};
  void* m_pOwner;
  // Guards the link table against swapping; never held during a send or
  // while a link closes. Taken before the send lock and the hub lock.
  LinkMutex m_linkLock{tl::kRankHubLinks, "the hub link lock"};
};
