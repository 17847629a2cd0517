// The emulated adapter's ISO 15765 port: channel-6 commands and an ECU that
// answers whole messages.
#include "emulator/adapter_iso15765.h"

#include <algorithm>
#include <chrono>

#include "emulator/Emulator.h"
#include "port_rules.h"

namespace tlemu {

namespace {

// Returns true when data begins with every byte of prefix, so an empty prefix matches any message;
// the size check comes first so std::equal never reads past the end of data.
bool StartsWith(const Bytes& data, const Bytes& prefix) {
  return data.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), data.begin());
}

}  // namespace

// Each rule prefix is a four-byte big-endian identifier followed by service bytes; requests go to
// 0x7E0 and answers come from 0x7E8, in the same four-byte form.
std::vector<IsoRule> DefaultIsoRules() {
  const Bytes req = {0x00, 0x00, 0x07, 0xE0};
  const Bytes rsp = {0x00, 0x00, 0x07, 0xE8};
  // Takes its first argument by value, so req and rsp stay unchanged and can be reused for every
  // rule below.
  const auto cat = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  std::vector<IsoRule> rules;
  IsoRule session;
  session.prefix = cat(req, {0x10, 0x03});
  session.answers.push_back({cat(rsp, {0x50, 0x03, 0x00, 0x32, 0x01, 0xF4}), 0});
  rules.push_back(session);
  IsoRule present;
  present.prefix = cat(req, {0x3E, 0x00});
  present.answers.push_back({cat(rsp, {0x7E, 0x00}), 0});
  rules.push_back(present);
  // This rule has two answers: the 0x7F reply goes out at once, and the full text reply follows 50
  // ms later because Handle adds up the delays.
  IsoRule vin;
  vin.prefix = cat(req, {0x22, 0xF1, 0x90});
  vin.answers.push_back({cat(rsp, {0x7F, 0x22, 0x78}), 0});
  Bytes text = cat(rsp, {0x62, 0xF1, 0x90});
  for (char c : std::string("WDB2030461A123456")) text.push_back(static_cast<uint8_t>(c));
  vin.answers.push_back({text, 50});
  rules.push_back(vin);
  IsoRule obd;
  // The prefix is written out without cat: the request goes to 0x7DF, but the answer still comes
  // from 0x7E8.
  obd.prefix = {0x00, 0x00, 0x07, 0xDF, 0x01, 0x00};
  obd.answers.push_back({cat(rsp, {0x41, 0x00, 0xBE, 0x3F, 0xA8, 0x13}), 0});
  rules.push_back(obd);
  return rules;
}

// Port state changes under mu_, and the matching answers are copied out. They are posted to the
// emulator only after the lock is released, so a posted send never runs while this port's lock is
// held.
PortOutcome IsoTpPort::Handle(Emulator& emu, const Message& req) {
  std::vector<IsoAnswer> answers;
  bool openFirst = false;
  PortOutcome out = PortOutcome::Okay();
  {
    std::lock_guard<std::mutex> lock(mu_);
    switch (req.command) {
      case kCmdCanConfigure: {
        const PortOutcome configured = port_rules::Configure(req.payload, settings_, configured_);
        if (!configured.ok) return configured;
        break;
      }
      case kCmdCanOpen:
        if (!configured_) return PortOutcome::Fail("CAN Port Not Configured");
        open_ = true;
        break;
      // Closing drops filters and periodics and counts the close. sent_, rules_ and removed_ are
      // kept, so a test can still inspect them after the close.
      case kCmdIsoClose:
        open_ = false;
        filters_.clear();
        periodics_.clear();
        ++closes_;
        break;
      case kCmdIsoSend: {
        if (!open_) return PortOutcome::Fail("UDS Port Not Open");
        // A message shorter than kIsoMinMessage or longer than kMaxPayload is refused before
        // anything is recorded, so it never appears in Sent().
        if (req.payload.size() < kIsoMinMessage || req.payload.size() > kMaxPayload)
          return PortOutcome::Fail("Invalid UDS Message");
        IsoSent s;
        s.argument = req.argument;
        s.txFlags = req.param1;
        s.timestamp = req.param64;
        s.extraDataIndex = req.param2;
        s.data = req.payload;
        sent_.push_back(s);
        // The first rule whose prefix matches wins. AddRule appends, so an added rule is tried
        // only after the earlier ones fail to match.
        for (const IsoRule& r : rules_) {
          if (StartsWith(req.payload, r.prefix)) {
            answers = r.answers;
            openFirst = r.openFirst;
            break;
          }
        }
        // Wakes WaitSent callers, which compare the size of sent_ against the count they wait for.
        cv_.notify_all();
        break;
      }
      case kCmdCanFilter: {
        // Argument 1 is accepted only with exactly eight zero bytes. Argument 3 needs a non-empty
        // packed list whose every entry is on kIsoChannel. Any other argument is refused.
        if (req.argument == 1 && req.payload != Bytes(8, 0)) return PortOutcome::Fail("Invalid Filter");
        if (req.argument == 3) {
          std::vector<PackedMsg> msgs;
          std::string problem;
          if (!ParsePackedMsgs(req.payload, msgs, problem) || msgs.empty())
            return PortOutcome::Fail("Invalid Filter");
          for (const PackedMsg& m : msgs)
            if (m.protocol != kIsoChannel) return PortOutcome::Fail("Invalid Filter");
        } else if (req.argument != 1) {
          return PortOutcome::Fail("Invalid Filter Type");
        }
        // The payload is stored exactly as the host sent it; nothing here matches incoming
        // messages against it.
        filters_.push_back(IsoFilterRecord{req.argument, req.payload});
        break;
      }
      case kCmdCanFilterRemove:
        // Only the id is recorded. filters_ itself is not changed by a remove.
        removed_.push_back(req.argument);
        break;
      case kCmdCanPeriodicStart:
        if (!open_) return PortOutcome::Fail("UDS Port Not Open");
        if (req.argument == 0) return PortOutcome::Fail("Invalid Periodic Message ID");
        // A second start with the same id replaces the stored payload. Nothing in this file sends
        // periodic messages; they are only kept for Periodics().
        periodics_[req.argument] = req.payload;
        break;
      case kCmdCanPeriodicStop:
        if (!periodics_.erase(req.argument)) return PortOutcome::Fail("Invalid Periodic Message ID");
        break;
      default:
        return PortOutcome::Fail("Unknown Command");
    }
  }
  // The answers go out after the reply to the request, each at its time.
  if (openFirst) emu.Post(0, [](Emulator& e) { SendOpen(e); });
  // Delays add up: answers with delays 0 and 50 are posted at 0 ms and 50 ms, and a third with
  // delay 20 would be posted at 70 ms.
  uint32_t at = 0;
  for (const IsoAnswer& a : answers) {
    at += a.delayMs;
    const Bytes data = a.data;
    emu.Post(at, [data](Emulator& e) {
      // The timestamp is taken when the posted job runs, in milliseconds of the monotonic clock,
      // not when the request arrived.
      const uint64_t ms = static_cast<uint64_t>(MonotonicNs() / 1000000ull);
      SendMessageToHost(e, data, ms);
    });
  }
  return out;
}

bool IsoTpPort::SendMessageToHost(Emulator& emu, const Bytes& data, uint64_t timestamp) {
  // An answer larger than kMaxPayload is not sent, and false is returned.
  if (data.size() > kMaxPayload) return false;
  Message m = MakeMessage(kTagWrte, kCmdIsoReceived, 0, kIsoChannel, data);
  m.param64 = timestamp;
  return emu.Send(m);
}

// An empty message with the open tag, sent on the ISO channel.
bool IsoTpPort::SendOpen(Emulator& emu) {
  return emu.Send(MakeMessage(kTagOpen, 0, 0, kIsoChannel, Bytes()));
}

void IsoTpPort::AddRule(IsoRule rule) {
  std::lock_guard<std::mutex> lock(mu_);
  rules_.push_back(std::move(rule));
}

void IsoTpPort::ClearRules() {
  std::lock_guard<std::mutex> lock(mu_);
  rules_.clear();
}

bool IsoTpPort::Configured() const {
  std::lock_guard<std::mutex> lock(mu_);
  return configured_;
}
bool IsoTpPort::IsOpen() const {
  std::lock_guard<std::mutex> lock(mu_);
  return open_;
}
CanPortSettings IsoTpPort::Settings() const {
  std::lock_guard<std::mutex> lock(mu_);
  return settings_;
}
std::vector<IsoSent> IsoTpPort::Sent() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sent_;
}
// Returns true as soon as at least n sends have been recorded since the last Reset, or false if
// timeoutMs passes first.
bool IsoTpPort::WaitSent(size_t n, int timeoutMs) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return sent_.size() >= n; });
}
std::vector<IsoFilterRecord> IsoTpPort::Filters() const {
  std::lock_guard<std::mutex> lock(mu_);
  return filters_;
}
std::vector<uint32_t> IsoTpPort::RemovedFilters() const {
  std::lock_guard<std::mutex> lock(mu_);
  return removed_;
}
std::map<uint32_t, Bytes> IsoTpPort::Periodics() const {
  std::lock_guard<std::mutex> lock(mu_);
  return periodics_;
}
size_t IsoTpPort::CloseCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return closes_;
}
// Rules are cleared as well, so the ECU answers nothing until rules are added again.
void IsoTpPort::Reset() {
  std::lock_guard<std::mutex> lock(mu_);
  configured_ = false;
  open_ = false;
  settings_ = CanPortSettings{};
  sent_.clear();
  rules_.clear();
  filters_.clear();
  removed_.clear();
  periodics_.clear();
  closes_ = 0;
}

}  // namespace tlemu
