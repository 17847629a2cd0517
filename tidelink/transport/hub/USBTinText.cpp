// The USBtin text command set of the transport hub: ASCII commands of a
// USBtin adapter, CAN frame texts and MCP2515 register images. Nothing in
// the library sends these to a link; the default text sender reports
// success without sending.
#include <platform/winapi.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "common/FileLogMsg.h"
#include "transport/hub/CanFilterTable.h"
#include "transport/links/SerialPort.h"
#include "transport/hub/USBTin.h"
#include "transport/wire/WireFacts.h"

namespace {

// g_textHubMutex guards g_textHub, the one shared instance that GetTextInstance creates on first
// use and ReleaseTextInstance takes away.
std::mutex g_textHubMutex;
CUSBTin* g_textHub = nullptr;

// Formats at most two unsigned values into a 32-byte buffer, and snprintf cuts off longer output;
// for example Format("S%u\r", 6) gives "S6\r". When the format has a single conversion, b is
// passed but never read.
std::string Format(const char* format, unsigned a, unsigned b = 0) {
  char text[32];
  std::snprintf(text, sizeof text, format, a, b);
  return text;
}

// Returns 0 to 15 for a hex digit in either case, and -1 for any other character; HexField treats
// -1 as failure.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// count hexadecimal digits of text from pos, big-endian; false on a
// non-digit or when the text is too short.
bool HexField(const std::string& text, size_t pos, size_t count, uint32_t& out) {
  // The length is checked before any digit is read, so a short reply fails without reading past
  // its end. For example, "1A7" with pos 1 and count 2 gives 0xA7.
  if (text.size() < pos + count) return false;
  uint32_t v = 0;
  for (size_t i = 0; i < count; ++i) {
    int d = HexDigit(text[pos + i]);
    if (d < 0) return false;
    v = (v << 4) | static_cast<uint32_t>(d);
  }
  out = v;
  return true;
}

// Two upper-case hex digits per byte with no separators, so {0x01, 0xAB} gives "01AB".
std::string HexBytes(const uint8_t* bytes, size_t count) {
  std::string text;
  for (size_t i = 0; i < count; ++i) text += Format("%02X", bytes[i]);
  return text;
}

// Builds one line such as "CAN Read: ID = 123, Len = 2, Frame Type = 0, HEX Data = 01AB". Frame
// Type is 1 only for an extended identifier, and wrap puts the line inside braces.
void LogFrame(const char* prefix, const HubCanFrameRecord& f, bool wrap) {
  std::string line = Format("ID = %X", f.id) + Format(", Len = %u", f.length) +
                     Format(", Frame Type = %d", (f.flags & kHubFrameExtended) ? 1u : 0u) +
                     ", HEX Data = " + HexBytes(f.data, f.length);
  line = std::string(prefix) + line;
  if (wrap) {
    CFileLogMsg::GetInstance()->Log(CLogLevels::LEVEL_INFO, "{%s}", line.c_str());
  } else {
    CFileLogMsg::GetInstance()->Log(CLogLevels::LEVEL_INFO, "%s", line.c_str());
  }
}

}  // namespace

// Runs the default constructor first, so m_mode is the only field this overload changes.
CUSBTin::CUSBTin(uint32_t mode) : CUSBTin() { m_mode = mode; }

CUSBTin* CUSBTin::GetTextInstance() {
  std::lock_guard<std::mutex> lock(g_textHubMutex);
  if (g_textHub == nullptr) g_textHub = new CUSBTin();
  return g_textHub;
}

// The pointer is cleared under the lock and the hub is deleted after the lock is released, so the
// destructor never runs while g_textHubMutex is held. A later GetTextInstance builds a fresh hub.
void CUSBTin::ReleaseTextInstance() {
  CUSBTin* hub;
  {
    std::lock_guard<std::mutex> lock(g_textHubMutex);
    hub = g_textHub;
    g_textHub = nullptr;
  }
  delete hub;
}

void CUSBTin::SetTextSender(TextSender sender) {
  boost::lock_guard<HubMutex> hub(m_hubLock);
  m_textSender = std::move(sender);
}

// The timeout argument is not used here. reply is cleared first, so with no sender the call
// returns true and an empty reply. Callers that parse the reply, such as ReadRegister, then fail.
bool CUSBTin::SendText(const std::string& text, uint32_t, std::string* reply) {
  boost::lock_guard<HubMutex> hub(m_hubLock);
  if (reply) reply->clear();
  if (!m_textSender) return true;  // nothing is sent
  return m_textSender(text, reply);
}

// The hub is flushed on both sides of the "O\r" command, and the result is that of the send alone.
bool CUSBTin::OpenCanChannel(uint32_t timeoutMs) {
  Flush();
  bool ok = SendText("O\r", timeoutMs);
  Flush();
  return ok;
}

bool CUSBTin::ReadVersion(std::string& reply, uint32_t timeoutMs) {
  return SendText("V\r", timeoutMs, &reply);
}

bool CUSBTin::SwitchMode(uint32_t parameter, uint32_t timeoutMs) {
  // A parameter of 0 sends "PO\r" and 0x80 sends "PC\r". Any other value sends an empty text,
  // which still reaches the sender.
  const char* text = parameter == 0 ? "PO\r" : parameter == 0x80 ? "PC\r" : "";
  bool ok = SendText(text, timeoutMs);
  Flush();
  return ok;
}

// The command digit is the rate's index in kRates, so 500 kbit/s gives "S6\r". An unlisted rate
// leaves the text empty and returns false.
bool CUSBTin::BitRateText(uint32_t kbitPerSecond, std::string& text) {
  static const uint32_t kRates[] = {10, 20, 50, 100, 125, 250, 500, 800, 1000};
  for (unsigned i = 0; i < sizeof kRates / sizeof kRates[0]; ++i) {
    if (kRates[i] == kbitPerSecond) {
      text = Format("S%u\r", i);
      return true;
    }
  }
  text.clear();
  return false;
}

// The send happens even for an unknown rate, with an empty text. The result is then false whatever
// the sender returns.
bool CUSBTin::SetBitRate(uint32_t kbitPerSecond, uint32_t timeoutMs) {
  std::string text;
  bool known = BitRateText(kbitPerSecond, text);
  bool ok = SendText(text, timeoutMs);
  return known && ok;
}

// A selector of 1 picks the upper-case "M" command and any other value picks "m"; the value is
// written as eight hex digits, so 0x7FF gives "M000007FF\r".
bool CUSBTin::SetAcceptance(uint32_t selector, uint32_t value) {
  return SendText(Format(selector == 1 ? "M%08X\r" : "m%08X\r", value));
}

bool CUSBTin::SetFilterWord(uint32_t value) { return SendText(Format("PF%08X", value) + "\r\n"); }

// Refuses a null or empty block and a block that would run past register 0xFF; for example, a
// start of 0xFE with a count of 4 reaches 0x102. The text is "PS", the start register, then the
// bytes in hex.
bool CUSBTin::WriteRegisterBlock(uint8_t firstRegister, const uint8_t* bytes, size_t count) {
  if (bytes == nullptr || count == 0 || firstRegister + count > 0x100) return false;
  return SendText(Format("PS%02X", firstRegister) + HexBytes(bytes, count) + "\r\n");
}

// Uses a fixed 1000 ms wait. Only the first two characters of the reply are parsed as hex, and
// anything after them is ignored.
bool CUSBTin::ReadRegister(uint8_t reg, uint8_t& value) {
  std::string reply;
  if (!SendText(Format("G%02X\r\n", reg), 1000, &reply)) return false;
  uint32_t v;
  if (!HexField(reply, 0, 2, v)) return false;  // an empty reply reads nothing
  value = static_cast<uint8_t>(v);
  return true;
}

// For example, register 0x2B with value 0x05 gives "W2B05\r\n".
bool CUSBTin::WriteRegister(uint8_t reg, uint8_t value) {
  return SendText(Format("W%02X%02X\r\n", reg, value));
}

// An extended identifier is masked to 29 bits and written as eight digits after "T"; a standard
// one is masked to 11 bits and written as three digits after "t". The length digit and the data
// follow, so id 0x123 with bytes 01 AB gives "t123201AB\r\n".
bool CUSBTin::CanFrameText(const HubCanFrameRecord& frame, std::string& text) {
  if (frame.length > 8) return false;
  if (frame.flags & kHubFrameExtended) {
    text = Format("T%08X", frame.id & 0x1FFFFFFFu) + Format("%d", frame.length);
  } else {
    text = Format("t%03X", frame.id & 0x7FFu) + Format("%d", frame.length);
  }
  text += HexBytes(frame.data, frame.length) + "\r\n";
  return true;
}

// Three uses. A frame with send false is queued, up to kMaxQueuedCanFrames. A null frame with send
// true drains the queue into one batch. A frame with send true goes out at once as text. A null
// frame with send false is refused.
bool CUSBTin::WriteCanFrame(const HubCanFrameRecord* frame, bool send) {
  if (frame != nullptr && frame->length > 8) return false;
  if (frame != nullptr && !send) {
    boost::lock_guard<HubMutex> hub(m_hubLock);
    if (m_canFrames.Size() >= kMaxQueuedCanFrames) return false;
    m_canFrames.Push(*frame);
    return true;
  }
  if (frame == nullptr) {
    if (!send) return false;
    boost::lock_guard<HubMutex> hub(m_hubLock);
    std::string body;
    bool extended = false;
    HubCanFrameRecord f;
    // Each queued frame becomes three 32-bit fields (extended flag, id, length) followed by eight
    // data bytes, padded with zeros past its length.
    while (m_canFrames.TryPop(f)) {
      extended = (f.flags & kHubFrameExtended) != 0;
      uint8_t data[8] = {0};
      std::memcpy(data, f.data, f.length);
      tl::PutU32(body, extended ? kHubFrameExtended : 0);
      tl::PutU32(body, f.id);
      tl::PutU32(body, f.length);
      body.append(reinterpret_cast<const char*>(data), sizeof data);
    }
    if (body.empty()) return true;  // nothing queued, nothing to send
    // The leading "B" or "b" follows only the last frame popped, not the frames before it.
    return SendText((extended ? "B" : "b") + body);
  }
  LogFrame("CAN Write: ", *frame, false);
  std::string text;
  // The result is not checked, because the length was already limited to 8 at the top of the
  // method.
  CanFrameText(*frame, text);
  bool ok;
  {
    boost::lock_guard<HubMutex> hub(m_hubLock);
    ok = SendText(text);
  }
  CFileLogMsg::GetInstance()->Log(CLogLevels::LEVEL_INFO, "CAN Send:%s", ok ? "OK" : "Not OK");
  return ok;
}

// out is zeroed first, so every failure leaves it all-zero. 't' and 'T' are standard and extended
// data frames, and 'r' and 'R' are the remote forms. For example, "t123201AB" gives id 0x123,
// length 2 and data 01 AB.
bool CUSBTin::ParseCanRead(const std::string& reply, HubCanFrameRecord& out) {
  std::memset(&out, 0, sizeof out);
  if (reply.empty()) return false;
  const char kind = reply[0];
  const bool extended = kind == 'T' || kind == 'R';
  if (kind != 't' && kind != 'T' && kind != 'r' && kind != 'R') return false;
  const size_t idDigits = extended ? 8 : 3;
  HubCanFrameRecord f;
  std::memset(&f, 0, sizeof f);
  uint32_t id;
  if (!HexField(reply, 1, idDigits, id)) return false;
  f.id = id;
  if (extended) f.flags |= kHubFrameExtended;
  // A remote frame returns right after its identifier, so any length digit that follows is not
  // read and the length stays 0.
  if (kind == 'r' || kind == 'R') {
    // A remote frame carries no data bytes.
    f.flags |= kHubFrameRemote;
    CFileLogMsg::GetInstance()->Log(CLogLevels::LEVEL_INFO, "{%s}",
                                    kind == 'r' ? "Normal RTR Frame" : "Extended RTR Frame");
    out = f;
    return true;
  }
  const size_t lengthPos = 1 + idDigits;
  if (reply.size() <= lengthPos || reply[lengthPos] < '0' || reply[lengthPos] > '8') return false;
  f.length = static_cast<uint8_t>(reply[lengthPos] - '0');
  for (size_t i = 0; i < f.length; ++i) {
    uint32_t b;
    if (!HexField(reply, lengthPos + 1 + 2 * i, 2, b)) return false;
    f.data[i] = static_cast<uint8_t>(b);
  }
  // Frames with no data bytes are not logged.
  if (f.length) LogFrame("CAN Read: ", f, true);
  out = f;
  return true;
}

bool CUSBTin::SetFilterImage(int n, uint32_t value, bool extended) {
  const int address = McpFilterAddress(n);
  // A negative address means McpFilterAddress does not accept n.
  if (address < 0) return false;
  McpImage image = extended ? McpExtendedImage(value) : McpPackedStandardImage(value);
  return WriteRegisterBlock(static_cast<uint8_t>(address), image.data(), image.size());
}

// A standard identifier is moved into the upper 16 bits before packing; for example, 0x123 becomes
// 0x01230000. Values above 0x7FF go out as extended.
bool CUSBTin::SetFilterImage(int n, uint32_t value) {
  // A value that fits 11 bits is a standard identifier by itself.
  if (value <= 0x7FF) return SetFilterImage(n, value << 16, false);
  return SetFilterImage(n, value, true);
}

bool CUSBTin::SetMaskImage(int n, uint32_t value, bool extended) {
  const int address = McpMaskAddress(n);
  if (address < 0) return false;
  McpImage image = extended ? McpExtendedImage(value) : McpPackedStandardImage(value);
  return WriteRegisterBlock(static_cast<uint8_t>(address), image.data(), image.size());
}

// The value is always taken as standard and is passed unshifted, unlike the filter overload above.
bool CUSBTin::SetMaskImage(int n, uint32_t value) { return SetMaskImage(n, value, false); }

namespace {

// Writes the four image bytes to registers address through address+3 with separate "W" commands,
// and stops at the first failure.
bool WriteImage(CUSBTin& hub, int address, const uint8_t* image) {
  for (int i = 0; i < 4; ++i) {
    if (!hub.WriteRegister(static_cast<uint8_t>(address + i), image[i])) return false;
  }
  return true;
}

}  // namespace

// A null table zeroes both masks. Otherwise both receive buffers get the same mask image from
// CopyImage. Buffer 0 gets up to two filters (0 and 1) and buffer 1 up to four (2 to 5). key
// starts at 0 for each buffer, so the table's first filter images are written to both. A
// CopyFilterImage failure ends only that buffer's filters.
bool CUSBTin::SetFilter(const CCanFilterTable* table) {
  const uint8_t zero[4] = {0, 0, 0, 0};
  if (table == nullptr) {
    return WriteImage(*this, McpMaskAddress(0), zero) && WriteImage(*this, McpMaskAddress(1), zero);
  }
  int nextFilter = 0;
  for (int buffer = 0; buffer < 2; ++buffer) {
    uint8_t image[4];
    table->CopyImage(image);
    if (!WriteImage(*this, McpMaskAddress(buffer), image)) return false;
    const uint32_t keys = buffer == 0 ? 2 : 4;
    nextFilter = buffer == 0 ? 0 : 2;
    for (uint32_t key = 0; key < keys; ++key) {
      if (!table->CopyFilterImage(key, image)) break;
      if (!WriteImage(*this, McpFilterAddress(nextFilter++), image)) return false;
    }
  }
  return true;
}

// kind 1 writes the image to every filter, and any other kind writes it to every mask. format 3
// selects the extended image; the mask form passes false to McpExtendedImage. Only the first four
// image bytes are written.
bool CUSBTin::SetAllFilters(uint32_t value, uint32_t kind, uint32_t format) {
  McpImage image;
  if (kind == 1) {
    image = format == 3 ? McpExtendedImage(value) : McpStandardImage(value);
    for (int n = 0; n < kMcpFilterCount; ++n) {
      if (!WriteRegisterBlock(static_cast<uint8_t>(McpFilterAddress(n)), image.data(), 4))
        return false;
    }
    return true;
  }
  image = format == 3 ? McpExtendedImage(value, false) : McpStandardImage(value);
  for (int n = 0; n < kMcpMaskCount; ++n) {
    if (!WriteRegisterBlock(static_cast<uint8_t>(McpMaskAddress(n)), image.data(), 4)) return false;
  }
  return true;
}

// ------------------------------------------------------------------ text replies

void CUSBTin::PushTextLine(const std::string& line) {
  // After each push, the oldest lines are dropped until at most kMaxTextReplies remain. The reply
  // thread is then woken if its event exists yet.
  std::string dropped;
  m_textQueue2.Push(line);
  while (m_textQueue2.Size() > kMaxTextReplies && m_textQueue2.TryPop(dropped)) {
  }
  HANDLE event = m_hTextEvent1;
  if (event) SetEvent(event);
}

// Counts the replies already moved by the reply thread, not the lines still waiting in
// m_textQueue2.
size_t CUSBTin::TextReplyCount() { return m_textReplies.Size(); }

// A line that is popped but does not parse is lost, and the call returns false.
bool CUSBTin::PopTextReplyFrame(HubCanFrameRecord& out) {
  std::string text;
  if (!m_textReplies.TryPop(text)) return false;
  return ParseCanRead(text, out);
}

// The event is manual-reset, starts unsignalled and is created only once, under the hub lock. The
// second callback signals it, which ends the thread's wait.
void CUSBTin::StartTextReplyThread() {
  {
    boost::lock_guard<HubMutex> hub(m_hubLock);
    if (!m_hTextEvent1) m_hTextEvent1 = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  }
  // Does nothing while the thread runs.
  m_textReplyWorker.Start([this] { ProcessTextReplyThread(); },
                          [this] { SetEvent(m_hTextEvent1); });
}

void CUSBTin::StopTextReplyThread() { m_textReplyWorker.Stop(); }

void CUSBTin::ProcessTextReplyThread() {
  while (m_textReplyWorker.Running()) {
    // The 100 ms wait makes the thread recheck Running even with no signal. The event is reset
    // before the queue is drained, so a line pushed during the drain signals it again and is
    // picked up on the next pass.
    WaitForSingleObject(m_hTextEvent1, 100);
    if (!m_textReplyWorker.Running()) break;
    ResetEvent(m_hTextEvent1);
    std::string line;
    // Each line moves to m_textReplies under the same kMaxTextReplies bound, and the reply event
    // is signalled once per line.
    while (m_textReplyWorker.Running() && m_textQueue2.TryPop(line)) {
      std::string dropped;
      m_textReplies.Push(line);
      while (m_textReplies.Size() > kMaxTextReplies && m_textReplies.TryPop(dropped)) {
      }
      HANDLE* reply = m_phReplyEvent;
      if (reply && *reply) SetEvent(*reply);
    }
  }
}

// ------------------------------------------------------------------ record texts to the links

bool CUSBTin::SendFrameRecords(const std::vector<HubCanFrameRecord>& records) {
  // m_sendLock is held across all slots. Each open link gets the records as text from its own row
  // formatter, and every open link is written even after one fails. With no open link the result
  // is false.
  boost::lock_guard<SendMutex> send(m_sendLock);
  bool any = false;
  bool ok = true;
  for (int slot = 0; slot < m_slotCount; ++slot) {
    CHubLink* link = m_links[slot].link;
    if (!link || !link->IsOpen()) continue;
    any = true;
    const std::string text = m_rows[slot].recordsText(records);
    ok = link->Write(reinterpret_cast<const uint8_t*>(text.data()),
                     static_cast<uint32_t>(text.size())) && ok;
  }
  return any && ok;
}
