// The emulated adapter's own channel: personas, device information, the
// seed/key handshake and the vendor commands; and the dispatch of requests
// to the CAN port.
#include <algorithm>
#include <chrono>
#include <random>

#include "emulator/adapter.h"
#include "emulator/adapter_keycalc.h"

namespace tlemu {

namespace {

// Pairs a vendor IoctlID with its display name; an id counts as known only if it appears in
// kVendorCommands.
struct VendorName {
  uint32_t id;
  const char* name;
};

// Every vendor IoctlID the firmware accepts.
const VendorName kVendorCommands[] = {
    {0xA004, "FW_0xA004"},         {0xA005, "FW_COMMAND"},       {0xA006, "FW_CHUNK"},
    {0xA007, "FW_0xA007"},         {0xA008, "EVENT_0xA008"},     {0xA101, "DEV_0xA101"},
    {0xA102, "READ_DEVICE_INFO"},  {0xA103, "DEV_0xA103"},       {0xA105, "DEV_0xA105"},
    {0xA106, "DEV_0xA106"},        {0xA107, "SEND_DEVICE_KEY"},  {0xF1001, "SET_WIFI_SSID"},
    {0xF1002, "SET_WIFI_PASSWORD"}, {0xF1003, "SET_STATIC_IP"},  {0xF1004, "SET_GATEWAY"},
    {0xF1005, "SET_SUBNET"},       {0xF1006, "NET_0xF1006"},     {0xF1007, "NET_0xF1007"},
    {0xF1008, "NET_0xF1008"},      {0xF1009, "NET_0xF1009"},     {0xF100A, "NET_0xF100A"},
    {0xF100B, "NET_0xF100B"},      {0xF100C, "NET_0xF100C"},     {0xF100D, "NET_0xF100D"},
    {0xF100E, "NET_0xF100E"},      {0xF1011, "SET_NETWORK_MODE"}, {0xF1030, "SET_MQTT_SERVER"},
    {0xF1031, "SET_MQTT_PORT"},    {0xF1032, "SET_MQTT_USER"},   {0xF1033, "SET_MQTT_PASSWORD"},
    {0xF1034, "MQTT_0xF1034"},     {0xF1035, "MQTT_0xF1035"},    {0xF1036, "MQTT_0xF1036"},
    {0xF1037, "MQTT_0xF1037"},     {0xF1038, "MQTT_0xF1038"},    {0xF1039, "MQTT_0xF1039"},
    {0xF103A, "MQTT_0xF103A"},     {0xF103B, "MQTT_0xF103B"},    {0xF103C, "MQTT_0xF103C"},
    {0xF103D, "MQTT_0xF103D"},     {0xF103E, "MQTT_0xF103E"},    {0xF103F, "MQTT_0xF103F"},
    {0xF5001, "CFG_0xF5001"},      {0xF5002, "CFG_0xF5002"},     {0xF5003, "CFG_0xF5003"},
    {0xF5004, "CFG_0xF5004"},      {0xF6001, "SET_SIM_ISO15765_LOG"}, {0xF6002, "SET_SIM_TX_ID"},
    {0xF6003, "SET_SIM_RX_ID"},    {0xF6004, "SET_SIM_BAUD"},    {0xF6005, "SET_SIM_CAN_TX_PIN"},
    {0xF6006, "SET_SIM_CAN_RX_PIN"}, {0xF6007, "SIM_0xF6007"},   {0xF6008, "SIM_0xF6008"},
    {0xF6009, "SIM_0xF6009"},      {0xF600A, "SIM_0xF600A"},     {0xF600C, "SIM_0xF600C"},
    {0xF8001, "SET_SIM_ISO14229_LOG"}, {0xF100F, "SIM_TABLE_ENTRY"},
};

std::string JsonString(const std::string& s) {
  std::string out = "\"";
  // Using unsigned char keeps bytes above 0x7F from turning negative and falling into the c < 0x20
  // branch.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace

// Maps a command-line name to a Persona. On an unknown name it returns false and leaves out
// unchanged, so the earlier persona stays in effect.
bool ParsePersona(const std::string& name, Persona& out) {
  if (name == "j2534") out = Persona::J2534;
  else if (name == "ecusim") out = Persona::EcuSimulator;
  else if (name == "boot") out = Persona::VciBoot;
  else if (name == "wrong") out = Persona::WrongProduct;
  else if (name == "silent") out = Persona::Silent;
  else return false;
  return true;
}

const char* PersonaName(Persona p) {
  switch (p) {
    case Persona::J2534: return "j2534";
    case Persona::EcuSimulator: return "ecusim";
    case Persona::VciBoot: return "boot";
    case Persona::WrongProduct: return "wrong";
    case Persona::Silent: return "silent";
  }
  // Reached only for a value outside the listed enumerators, such as one made by a cast.
  return "?";
}

// Used when versionText is empty; the silent persona gets an empty text, since OnRequest never
// answers for it.
std::string DefaultVersionText(Persona p) {
  switch (p) {
    case Persona::J2534: return "SAE J2534 VCI firmware 2.4.1";
    case Persona::EcuSimulator: return "ECU Simulator firmware 1.3.0";
    case Persona::VciBoot: return "VCI Boot loader 1.0.2";
    case Persona::WrongProduct: return "CANbridge Gateway 3.1.0";
    case Persona::Silent: return "";
  }
  return "";
}

// Does a linear search of the table. For an unknown id it returns an empty string, never null, so
// IsKnownVendorCommand can safely read its first character.
const char* VendorCommandName(uint32_t id) {
  for (const VendorName& v : kVendorCommands)
    if (v.id == id) return v.name;
  return "";
}

bool IsKnownVendorCommand(uint32_t id) { return *VendorCommandName(id) != '\0'; }

// Writes the members in the given order. Names other than seed, mcu_info and version get empty
// values. The seed member is left out entirely when seedAbsent is set, and a name repeated in
// order is written twice. For example, order {"version","seed"} with seed "AB" gives
// {"version":"<version>","seed":"AB"}.
std::string BuildDeviceInfoJson(const std::vector<std::string>& order, const std::string& seed,
                                bool seedAbsent, const std::string& mcuInfo,
                                const std::string& version) {
  std::string out = "{";
  bool first = true;
  for (const std::string& name : order) {
    std::string value;
    if (name == "seed") {
      if (seedAbsent) continue;
      value = seed;
    } else if (name == "mcu_info") {
      value = mcuInfo;
    } else if (name == "version") {
      value = version;
    } else {
      value = "";  // an extra member the host skips
    }
    // first tracks whether a comma is due, so a seed skipped at the start leaves no leading comma.
    if (!first) out += ",";
    first = false;
    out += JsonString(name) + ":" + JsonString(value);
  }
  return out + "}";
}

// ------------------------------------------------------------ AdapterModel

AdapterModel::AdapterModel(AdapterConfig cfg) : cfg_(std::move(cfg)), can_(ecu_, bus_) {
  // Every model starts with the default ECU script; InstallAdapter may clear or replace it
  // afterwards. The parse message is discarded here.
  std::string error;
  ecu_.LoadScript(DefaultEcuScript(), error);
}

// Detaches the CAN port even when OnStop was never reached.
AdapterModel::~AdapterModel() { can_.Detach(); }

// Stores the emulator under mu_, because OnRequest and SendDeviceText also read and set emu_ under
// that lock. The port is attached after the lock is released.
void AdapterModel::OnStart(Emulator& emu) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    emu_ = &emu;
  }
  can_.Attach(&emu);
}

// Works in the reverse order of OnStart: the port is detached first, then emu_ is cleared.
void AdapterModel::OnStop(Emulator&) {
  can_.Detach();
  std::lock_guard<std::mutex> lock(mu_);
  emu_ = nullptr;
}

AdapterConfig AdapterModel::Config() const {
  std::lock_guard<std::mutex> lock(mu_);
  return cfg_;
}
void AdapterModel::SetConfig(const AdapterConfig& cfg) {
  std::lock_guard<std::mutex> lock(mu_);
  cfg_ = cfg;
}
// Clearing versionText lets the new persona's default version text appear in device information.
void AdapterModel::SetPersona(Persona p) {
  std::lock_guard<std::mutex> lock(mu_);
  cfg_.persona = p;
  cfg_.versionText.clear();
}
void AdapterModel::SetHandshakeText(const std::string& text) {
  std::lock_guard<std::mutex> lock(mu_);
  cfg_.handshakeText = text;
}
void AdapterModel::SetSeed(SeedMode mode, const std::string& text) {
  std::lock_guard<std::mutex> lock(mu_);
  cfg_.seedMode = mode;
  cfg_.seedText = text;
}
void AdapterModel::SetVendorReplyText(uint32_t id, const std::string& text) {
  std::lock_guard<std::mutex> lock(mu_);
  replyTexts_[id] = text;
}

// An empty failText removes the refusal, so a refusal can never have an empty message.
void AdapterModel::SetVendorRefusal(uint32_t id, const std::string& failText) {
  std::lock_guard<std::mutex> lock(mu_);
  if (failText.empty()) refusals_.erase(id);
  else refusals_[id] = failText;
}

std::string AdapterModel::LastSeed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lastSeed_;
}
bool AdapterModel::Authenticated() const {
  std::lock_guard<std::mutex> lock(mu_);
  return authenticated_;
}
int AdapterModel::KeysAccepted() const {
  std::lock_guard<std::mutex> lock(mu_);
  return keysAccepted_;
}
int AdapterModel::KeysRejected() const {
  std::lock_guard<std::mutex> lock(mu_);
  return keysRejected_;
}
// Applies the same rule as SEND_DEVICE_KEY and derives the key for the last issued seed. It
// returns empty when no seed that parses as 8 hex bytes is outstanding.
Bytes AdapterModel::ExpectedKey() const {
  std::lock_guard<std::mutex> lock(mu_);
  Bytes seed;
  if (!seedIssued_ || !ParseHexText(lastSeed_, seed) || seed.size() != 8) return {};
  return EmuDeriveKey(cfg_.handshakeText, seed.data(), seed.size());
}

std::vector<VendorCall> AdapterModel::VendorCalls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}
std::vector<VendorCall> AdapterModel::VendorCallsOf(uint32_t id) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<VendorCall> out;
  for (const VendorCall& c : calls_)
    if (c.id == id) out.push_back(c);
  return out;
}
// Blocks until at least n calls with this id are recorded, or until timeoutMs passes, and returns
// whether the count was reached. Answer notifies cv_ after each vendor command. The predicate
// counts recorded calls, so a call already pushed but not yet answered also counts if the
// predicate runs in between.
bool AdapterModel::WaitVendorCalls(uint32_t id, size_t n, int timeoutMs) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    return static_cast<size_t>(std::count_if(calls_.begin(), calls_.end(),
                                             [&](const VendorCall& c) { return c.id == id; })) >= n;
  });
}
bool AdapterModel::Setting(uint32_t id, Bytes& out) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = settings_.find(id);
  if (it == settings_.end()) return false;
  out = it->second;
  return true;
}
Bytes AdapterModel::FirmwareImage() const {
  std::lock_guard<std::mutex> lock(mu_);
  return firmware_;
}
Bytes AdapterModel::LastFirmware() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lastFirmware_;
}
int AdapterModel::FirmwareTransfersClosed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return firmwareClosed_;
}
std::vector<SimTableEntry> AdapterModel::SimTable() const {
  std::lock_guard<std::mutex> lock(mu_);
  return simTable_;
}
// Clears only the records. Authentication, the last seed, the configuration, refusals and reply
// texts all stay.
void AdapterModel::ClearRecords() {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.clear();
  settings_.clear();
  firmware_.clear();
  lastFirmware_.clear();
  firmwareClosed_ = 0;
  simTable_.clear();
  keysAccepted_ = keysRejected_ = 0;
}

// Sends unsolicited text on the adapter channel and returns false while no emulator is known. emu_
// is copied under the lock, and Send runs outside it.
bool AdapterModel::SendDeviceText(const std::string& text) {
  Emulator* emu;
  {
    std::lock_guard<std::mutex> lock(mu_);
    emu = emu_;
  }
  if (!emu) return false;
  return emu->Send(MakeMessage(kTagWrte, kCmdDeviceText, 0, kAdapterChannel, text));
}

// Commands wait for the key only where the host is asked for one.
bool AdapterModel::KeyRequiredLocked() const {
  // In Empty or Absent seed mode no seed is ever issued, so the key cannot be supplied and is not
  // required.
  return cfg_.requireKey && !authenticated_ && cfg_.persona == Persona::J2534 &&
         (cfg_.seedMode == SeedMode::Random || cfg_.seedMode == SeedMode::Fixed);
}

// Returns 8 random bytes as hex text. The engine is per thread and is shared by every model on
// that thread; each draw is also mixed with this model's incremented seedCounter_.
std::string AdapterModel::NewSeedLocked() {
  static thread_local std::mt19937_64 rng{std::random_device{}() ^
                                          static_cast<uint64_t>(MonotonicNs())};
  const uint64_t v = rng() ^ (++seedCounter_ * 0x9E3779B97F4A7C15ull);
  uint8_t b[8];
  // Byte i takes bits 8i to 8i+7, so the least significant byte comes first.
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  return HexText(b, 8);
}

// ------------------------------------------------------------ requests

bool AdapterModel::OnRequest(Emulator& emu, const Request& req) {
  // Returns true for the adapter, CAN and ISO channels and for CAN-form vendor calls, and false
  // for any other channel.
  const Message& m = req.msg();
  Persona persona;
  bool locked;
  bool attach = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A request can come in before the emulator has run OnStart.
    if (!emu_) {
      emu_ = &emu;
      // The attach flag lets Attach run after the lock is released, as in OnStart.
      attach = true;
    }
    persona = cfg_.persona;
    locked = KeyRequiredLocked();
  }
  if (attach) can_.Attach(&emu);
  // The silent persona swallows every request, vendor calls included, without a reply, yet still
  // reports each one as handled.
  if (persona == Persona::Silent) return true;  // a port that never answers

  // Command 0 with a nonzero argument is a CAN-form vendor call, whose IoctlID is carried in the
  // argument; on the adapter channel the command itself is the id.
  if (m.command == 0 && m.argument != 0) return HandleVendor(emu, req, true, m.argument);
  if (m.Channel() == kAdapterChannel) return HandleVendor(emu, req, false, m.command);
  if (m.Channel() == kCanChannel) {
    // While the key is required, the CAN and ISO channels refuse everything. locked was read
    // earlier, so a key accepted meanwhile only takes effect from the next request.
    if (locked) {
      emu.ReplyFail(req, "Authentication Required");
      return true;
    }
    const PortOutcome out = can_.Handle(m);
    // Some CAN outcomes need no reply. FlushPending runs in every case, after any reply, so frames
    // queued during Handle go out behind it.
    if (out.reply) {
      if (out.ok) emu.ReplyOkay(req, out.text);
      else emu.ReplyFail(req, out.text);
    }
    can_.FlushPending();
    return true;
  }
  if (m.Channel() == kIsoChannel) {
    if (locked) {
      emu.ReplyFail(req, "Authentication Required");
      return true;
    }
    const PortOutcome out = iso_.Handle(emu, m);
    // The ISO port always gets a reply, unlike the CAN port.
    if (out.ok) emu.ReplyOkay(req, out.text);
    else emu.ReplyFail(req, out.text);
    return true;
  }
  return false;
}

// Marks the outcome on the most recently recorded call, wakes WaitVendorCalls, then replies. In
// CAN form it sends one reply per channel in vendorFormChannels, with the IoctlID in the argument,
// and none if that list is empty.
void AdapterModel::Answer(Emulator& emu, const Request& req, bool canForm, bool ok,
                          const std::string& text) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!calls_.empty()) {
      calls_.back().answeredOk = ok;
      if (!ok) calls_.back().failText = text;
    }
  }
  cv_.notify_all();
  if (!canForm) {
    if (ok) emu.ReplyOkay(req, text);
    else emu.ReplyFail(req, text);
    return;
  }
  std::vector<uint16_t> channels;
  {
    std::lock_guard<std::mutex> lock(mu_);
    channels = cfg_.vendorFormChannels;
  }
  for (uint16_t ch : channels)
    emu.Reply(req, MakeMessage(ok ? kTagOkay : kTagFail, 0, req.msg().argument, ch, text));
}

// Records the call and decides the answer under one lock. It then runs any firmware sink and sends
// the reply outside the lock. Checks run in order: unknown id, configured refusal, key
// requirement, then per-command handling.
bool AdapterModel::HandleVendor(Emulator& emu, const Request& req, bool canForm, uint32_t id) {
  const Message& m = req.msg();
  bool ok = true;
  std::string text;
  FirmwareSink firmwareSink;  // set when this command closed a firmware image
  Bytes closedImage;
  {
    std::lock_guard<std::mutex> lock(mu_);
    VendorCall call;
    call.id = id;
    call.argument = m.argument;
    call.channel = m.Channel();
    call.canForm = canForm;
    call.payload = m.payload;
    calls_.push_back(call);

    if (!IsKnownVendorCommand(id)) {
      ok = false;
      text = "Unknown Command";
    } else if (refusals_.count(id) != 0) {
      ok = false;
      text = refusals_[id];
    } else if (KeyRequiredLocked() && id != kCmdReadDeviceInfo && id != kCmdSendDeviceKey) {
      ok = false;
      text = "Authentication Required";
    } else if (id == kCmdReadDeviceInfo) {
      const Persona p = cfg_.persona;
      std::string seed;
      bool absent = false;
      switch (cfg_.seedMode) {
        // Only the j2534 persona draws random seeds; other personas report an empty one. Each read
        // replaces the previous seed, so a key must answer the latest read.
        case SeedMode::Random: seed = p == Persona::J2534 ? NewSeedLocked() : ""; break;
        case SeedMode::Fixed: seed = cfg_.seedText; break;
        case SeedMode::Empty: seed = ""; break;
        case SeedMode::Absent: absent = true; break;
      }
      lastSeed_ = absent ? "" : seed;
      // Any empty seed leaves none issued, whether it comes from Empty mode, Absent mode or a
      // fixed empty text. SEND_DEVICE_KEY then answers "No Seed Issued".
      seedIssued_ = !lastSeed_.empty();
      const std::string version = cfg_.versionText.empty() ? DefaultVersionText(p) : cfg_.versionText;
      text = BuildDeviceInfoJson(cfg_.memberOrder, seed, absent, cfg_.mcuInfo, version);
    } else if (id == kCmdSendDeviceKey) {
      Bytes seed;
      // A fixed seed text that does not parse as exactly 8 hex bytes is never usable, so every key
      // sent against it is refused with "No Seed Issued".
      if (!seedIssued_ || !ParseHexText(lastSeed_, seed) || seed.size() != 8) {
        ok = false;
        text = "No Seed Issued";
      } else {
        const Bytes expected = EmuDeriveKey(cfg_.handshakeText, seed.data(), seed.size());
        if (m.payload == expected) {
          // Nothing in this file resets authenticated_; a later wrong key is counted as rejected
          // but keeps the model authenticated.
          authenticated_ = true;
          ++keysAccepted_;
        } else {
          ok = false;
          text = "Invalid Key";
          ++keysRejected_;
        }
      }
    } else if (id == kCmdFwChunk) {
      // 64u << 20 is 64 MiB. A chunk that would cross that limit is refused whole, and the image
      // gathered so far is kept.
      if (firmware_.size() + m.payload.size() > (64u << 20)) {
        ok = false;
        text = "Firmware Image Too Large";
      } else {
        firmware_.insert(firmware_.end(), m.payload.begin(), m.payload.end());
      }
    } else if (id == kCmdFwCommand) {
      // Each FW_COMMAND payload is also kept as the latest setting for its id, including the empty
      // one.
      settings_[id] = m.payload;
      if (m.payload.empty()) {
        // An empty FW_COMMAND closes the transfer.
        lastFirmware_ = firmware_;
        firmware_.clear();
        ++firmwareClosed_;
        // The sink and image are copied so the sink can run after the lock is released; a sink
        // that calls back into the model therefore does not block on mu_.
        if (firmwareSink_) {
          firmwareSink = firmwareSink_;
          closedImage = lastFirmware_;
        }
      }
    } else if (id == kCmdSimTableEntry) {
      // The payload carries a 4-byte big-endian DID followed by the value, and the service is the
      // low byte of the argument. For example, payload 00 00 F1 90 41 42 gives did 0xF190 and
      // value 41 42.
      if (m.payload.size() < 4) {
        ok = false;
        text = "Invalid Table Entry";
      } else {
        SimTableEntry e;
        e.service = static_cast<uint8_t>(m.argument);
        e.did = (static_cast<uint32_t>(m.payload[0]) << 24) | (static_cast<uint32_t>(m.payload[1]) << 16) |
                (static_cast<uint32_t>(m.payload[2]) << 8) | m.payload[3];
        e.value.assign(m.payload.begin() + 4, m.payload.end());
        simTable_.push_back(std::move(e));
      }
    } else {
      // Every other known command only stores its payload as the latest setting for its id,
      // replacing any earlier one.
      settings_[id] = m.payload;
    }
    // A configured reply text replaces the text of a successful answer, except for device
    // information, whose JSON is kept. Failure texts are never replaced.
    if (ok && id != kCmdReadDeviceInfo) {
      auto it = replyTexts_.find(id);
      if (it != replyTexts_.end()) text = it->second;
    }
  }
  if (firmwareSink) firmwareSink(closedImage);  // before the reply: the image is out first
  Answer(emu, req, canForm, ok, text);
  return true;
}

}  // namespace tlemu
