// tlemu::Emulator: the adapter's side of the device link, for tests and for
// manual runs (program tidelink-emulator).
//
// It plays the adapter firmware as the host library sees it: device messages
// (emulator/Wire.h) in SLIP framing, every frame opened and closed with END,
// one reply per request, unasked messages from the adapter.
//
// Links
//   StartPty()        opens a pseudo-terminal and returns the slave path; the
//                     host opens that path (for the library: put it into
//                     TIDELINK_COM_PORTS). The emulator keeps a slave
//                     descriptor of its own open so that the master never
//                     reports a hang-up while the host has the port closed.
//   ClosePty()        closes the emulator's side: the host sees a dead port.
//   StartTcp(port)    listens on 127.0.0.1 (port 0 picks a free one) and
//                     returns the bound port; every accepted connection is a
//                     link of its own. CloseTcp() ends the listener and all
//                     connections.
//   Stop()            ends everything and joins the I/O thread (also done by
//                     the destructor).
//   SetReading(false) a stalled adapter: the emulator stops reading every
//                     link (the host's writes pile up in the pty or socket
//                     buffers until they refuse more) and so answers nothing;
//                     what it had queued to send still goes out, timers run.
//                     SetReading(true) reads again (what piled up is then
//                     handled in order). Any thread.
//
// What it records
//   Every frame received on any link becomes an RxRecord: all header fields,
//   the payload, the decoded frame bytes, whether it was a correct message
//   and why not. RawBytes() keeps the undecoded byte stream of the pty.
//   WaitForRecords(n, ms) blocks until n records exist.
//
// How it answers (on the link the request came from)
//   A damaged frame (short, wrong check word, length above 4128, payload cut
//   short or too long, wrong crc word): FAIL, command 0xFFF0, argument = the
//   request's command, payload "Data Frame CRC Error", address 0xF002:channel
//   of the request (channel 0xF001 when the frame is too short to tell).
//   A correct WRTE request, in this order:
//     1. a policy set for its command with SetPolicy (requests whose command
//        is 0 carry the vendor IoctlID in the argument and are looked up by
//        that argument when no policy exists for command 0);
//     2. the extensions, in the order added (Extension::OnRequest returning
//        true means it answered or chose silence itself);
//     3. the default policy (OKAY without payload unless SetDefaultPolicy).
//   Any other tag is recorded and not answered.
//   A reply carries tag OKAY or FAIL, command = the request's command (or the
//   policy's replyCommand), argument = the request's argument, address
//   0xF002:channel, and the policy's text or data as payload.
//
// ReplyPolicy
//   Okay(text)        OKAY, with the text as payload when it is not empty
//   Fail(text)        FAIL with the text
//   CrcErrors(n, p)   FAIL 0xFFF0 "Data Frame CRC Error" for the next n
//                     requests of the command, then policy p
//   After(n, p)       the next n requests of the command are served as if
//                     it had no policy (extensions, default), then policy p
//   Silent()          no reply at all
//   Delayed(ms, p)    policy p, sent ms after the request; other requests
//                     are served in the meantime
//   Late(p)           the reply is held back and goes out when the next
//                     request arrives on the same link, before that request
//                     is handled (it answers the next waiter)
//   OtherCommand(c,p) policy p with command number c in the reply
//   LoseReplies(c, n) the next n replies (OKAY or FAIL) to requests of
//                     command c are not sent, whoever makes them (a policy
//                     or an extension): the request is handled as usual,
//                     only its reply is lost on the way
//   HoldReplies(c,n,ms) the next n replies to requests of command c go out
//                     ms later, whoever makes them (the request is handled
//                     at once; other requests are served meanwhile)
//
// Sending from the adapter side (any thread)
//   Send(msg)               a correct message (length, crc, check computed)
//   SendRaw(bytes)          bytes exactly as given (no framing added)
//   Inject(damage, m, n)    one of the broken inputs of tlemu::Damage
//   Each takes a Target: every link (default), the pty, or the TCP links.
//   A frame goes out whole or not at all: what the host has not taken yet
//   waits (up to 1 MiB per link) and goes out before anything later; a
//   caller other than the I/O thread first waits up to 2 s for that backlog
//   to drain; a frame that would exceed the limit is refused (false).
//
// Extensions (adapter-side models in files of their own)
//   Derive from tlemu::Extension and AddExtension it before or while running.
//   OnRequest runs on the emulator's I/O thread; answer with Reply(),
//   ReplyOkay() or ReplyFail(). Post(ms, fn) runs fn on the I/O thread after
//   ms milliseconds (timers, periodic messages). Emulator methods may be
//   called from these callbacks, except Stop().
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "emulator/Wire.h"

namespace tlemu {

enum class LinkKind { Pty, Tcp };
enum class Target { All, Pty, Tcp };

// One frame received from the host.
struct RxRecord {
  uint64_t seq = 0;        // 1, 2, 3, ... in order of arrival
  LinkKind link = LinkKind::Pty;
  int connection = 0;      // 0 for the pty, 1, 2, ... per accepted TCP connection
  Bytes frame;             // the decoded SLIP frame
  bool ok = false;         // a correct message
  std::string problem;     // empty when ok
  Message msg;             // every header field and the payload
  std::chrono::steady_clock::time_point when;
};

// A request as handed to extensions: the record plus where to answer.
struct Request {
  RxRecord rec;
  const Message& msg() const { return rec.msg; }
};

struct ReplyPolicy {
  enum class Kind { Okay, Fail, Silent };
  Kind kind = Kind::Okay;
  std::string text;         // payload text (OKAY or FAIL); empty: no payload
  Bytes data;               // binary payload, used when text is empty
  int crcErrors = 0;        // FAIL 0xFFF0 "Data Frame CRC Error" this many times first
  bool crcUnnamed = false;  // those FAILs carry argument 0 instead of the request's command
  uint32_t delayMs = 0;     // send the reply this much later
  bool late = false;        // hold the reply until the next request arrives
  int passFirst = 0;        // serve this many requests as without a policy first
  bool otherCommand = false;
  uint32_t replyCommand = 0;

  static ReplyPolicy Okay(const std::string& text = "");
  static ReplyPolicy OkayData(const Bytes& data);
  static ReplyPolicy Fail(const std::string& text);
  static ReplyPolicy Silent();
  static ReplyPolicy CrcErrors(int n, ReplyPolicy then = Okay());
  // CrcErrors whose reports name no command (argument 0).
  static ReplyPolicy CrcErrorsUnnamed(int n, ReplyPolicy then = Okay());
  static ReplyPolicy After(int n, ReplyPolicy then);
  static ReplyPolicy Delayed(uint32_t ms, ReplyPolicy p = Okay());
  static ReplyPolicy Late(ReplyPolicy p = Okay());
  static ReplyPolicy OtherCommand(uint32_t command, ReplyPolicy p = Okay());
};

class Emulator;

class Extension {
 public:
  virtual ~Extension() = default;
  // Called for every correct WRTE request that no SetPolicy entry covers.
  // Return true when the request is dealt with.
  virtual bool OnRequest(Emulator& emu, const Request& req) = 0;
  // Called when the extension is added to a running emulator or the
  // emulator's I/O thread starts, and when the emulator stops.
  virtual void OnStart(Emulator& emu) {}
  virtual void OnStop(Emulator& emu) {}
};

class Emulator {
 public:
  Emulator();
  ~Emulator();
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;

  // ---- links
  std::string StartPty();          // slave path, "" on failure
  std::string PtyPath() const;     // "" when no pty is open
  // Output baud rate the pty's line settings hold now (the host's last
  // setting, e.g. 1200 for a boot-mode touch); false when no pty is open.
  // Any thread.
  bool PtyLineSpeed(uint32_t* baud) const;
  void ClosePty();
  uint16_t StartTcp(uint16_t port = 0);  // bound port, 0 on failure
  uint16_t TcpPort() const;
  size_t TcpConnectionCount() const;
  void CloseTcp();
  void Stop();
  // Stops (false) or resumes (true) reading every link: a stalled adapter.
  void SetReading(bool on);
  bool Reading() const;

  // ---- record
  std::vector<RxRecord> Records() const;
  size_t RecordCount() const;
  bool WaitForRecords(size_t count, int timeoutMs) const;
  // Waits until a record satisfying pred exists; returns it through out.
  bool WaitForRecord(const std::function<bool(const RxRecord&)>& pred, int timeoutMs,
                     RxRecord* out = nullptr) const;
  void ClearRecords();
  Bytes RawBytes() const;  // everything read from the pty master, undecoded
  void ClearRawBytes();
  uint64_t RepliesSent() const;

  // ---- replies
  // A request is answered by the policy in force when it was recorded: once
  // WaitForRecord has seen a request, changing the policies no longer
  // changes its answer.
  void SetPolicy(uint32_t command, const ReplyPolicy& p);
  void ClearPolicy(uint32_t command);
  void SetDefaultPolicy(const ReplyPolicy& p);
  void ResetPolicies();
  void LoseReplies(uint32_t command, int n);
  void HoldReplies(uint32_t command, int n, uint32_t ms);

  // ---- sending as the adapter
  bool Send(const Message& m, Target t = Target::All);
  bool SendRaw(const Bytes& bytes, Target t = Target::All);
  bool Inject(Damage d, const Message& m, const Message& n = Message(), Target t = Target::All);

  // ---- answering from extensions
  bool Reply(const Request& req, const Message& m);
  bool ReplyOkay(const Request& req, const std::string& text = "");
  bool ReplyOkayData(const Request& req, const Bytes& data);
  bool ReplyFail(const Request& req, const std::string& text);
  bool ReplyRaw(const Request& req, const Bytes& bytes);

  // ---- extensions and timers
  void AddExtension(std::shared_ptr<Extension> ext);
  void Post(uint32_t delayMs, std::function<void(Emulator&)> fn);

  // Diagnostic lines on standard error.
  void SetVerbose(bool on);

 private:
  struct Impl;
  std::unique_ptr<Impl> d_;
};

}  // namespace tlemu
