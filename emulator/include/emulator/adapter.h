// The emulated adapter's firmware as the host sees it, on top of the
// emulator core (emulator/Emulator.h): add an AdapterModel as an extension
// and it answers
//   - the vendor commands of the adapter channel 0xF001 (device information
//     with the persona's product word and seed, the seed/key handshake,
//     firmware transfer, network, MQTT and simulator settings, simulator table
//     entries), each recorded;
//   - the CAN port commands of channel 5 (emulator/adapter_port.h), with a
//     scripted ECU on the virtual bus;
//   - the ISO 15765 port commands of channel 6 (emulator/adapter_iso15765.h)
//     with its ECU of whole messages;
//   - the vendor commands in the CAN channel's form (command 0, IoctlID as
//     argument, address 0), answered on channel 5.
//
//   auto model = std::make_shared<tlemu::AdapterModel>(cfg);
//   emu.AddExtension(model);
//
// Personas (what READ_DEVICE_INFO reports as "version"):
//   j2534     "SAE J2534 ..." with a 16-hex-digit seed; SEND_DEVICE_KEY is
//             accepted when its 8 bytes are the key derived from the seed and
//             the handshake text
//   ecusim    "ECU Simulator ...", empty seed
//   boot      "VCI Boot ...", empty seed
//   wrong     a different product word
//   silent    answers nothing at all
#pragma once

#include <condition_variable>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "emulator/Emulator.h"
#include "emulator/Wire.h"
#include "emulator/adapter_can.h"
#include "emulator/adapter_iso15765.h"
#include "emulator/adapter_port.h"

namespace tlemu {

// Vendor commands of the adapter channel.
constexpr uint16_t kAdapterChannel = 0xF001;
constexpr uint32_t kCmdReadDeviceInfo = 0xA102;
constexpr uint32_t kCmdSendDeviceKey = 0xA107;
constexpr uint32_t kCmdFwCommand = 0xA005;
constexpr uint32_t kCmdFwChunk = 0xA006;
constexpr uint32_t kCmdDeviceText = 0x1008;
constexpr uint32_t kCmdSimTableEntry = 0xF100F;

enum class Persona { J2534, EcuSimulator, VciBoot, WrongProduct, Silent };
// "j2534", "ecusim", "boot", "wrong", "silent".
bool ParsePersona(const std::string& name, Persona& out);
const char* PersonaName(Persona p);
// The persona's default "version" text.
std::string DefaultVersionText(Persona p);

enum class SeedMode {
  Random,  // a new 16-hex-digit seed for every READ_DEVICE_INFO (j2534 only)
  Fixed,   // seedText as it is (any text, to try the host's checks)
  Empty,   // "seed": ""
  Absent,  // no "seed" member
};

// The library's built-in handshake text (used when the registry has no
// HandshakeText).
const char* DefaultHandshakeText();

struct AdapterConfig {
  Persona persona = Persona::J2534;
  std::string versionText;  // empty: the persona's default
  std::string mcuInfo = "ESP32-S3 rev v0.2, 8MB flash, 8MB PSRAM";
  SeedMode seedMode = SeedMode::Random;  // for the j2534 persona; others send an empty seed
  std::string seedText;
  // Fixes the key derivation; must equal the host's handshake text. By
  // default the library's built-in text (DefaultHandshakeText), so that the
  // shipped parts open each other without a HandshakeText set up; an empty
  // text keeps the key calculator's default block.
  std::string handshakeText = DefaultHandshakeText();
  // Order of the device-info members (names not listed are left out).
  std::vector<std::string> memberOrder = {"seed", "mcu_info", "version"};
  // Refuse every command but READ_DEVICE_INFO and SEND_DEVICE_KEY until a
  // key was accepted (j2534 persona with a seed).
  bool requireKey = false;
  // Router channels on which vendor commands of the CAN form are answered.
  std::vector<uint16_t> vendorFormChannels = {kCanChannel};
};

// One vendor command as the adapter received it.
struct VendorCall {
  uint32_t id = 0;
  uint32_t argument = 0;
  uint16_t channel = 0;   // 0xF001, or 0 for the CAN channel's form
  bool canForm = false;   // command 0 with the IoctlID as argument
  Bytes payload;
  bool answeredOk = false;
  std::string failText;
};

struct SimTableEntry {
  uint8_t service = 0;  // argument of 0xF100F
  uint32_t did = 0;     // big-endian data identifier
  Bytes value;
};

// Names of the vendor IoctlIDs the adapter knows ("" for an unknown id).
const char* VendorCommandName(uint32_t id);
bool IsKnownVendorCommand(uint32_t id);

// Device-info JSON text for a persona and seed member ("" with absent=true
// leaves the member out).
std::string BuildDeviceInfoJson(const std::vector<std::string>& order, const std::string& seed,
                                bool seedAbsent, const std::string& mcuInfo,
                                const std::string& version);

// Receives each firmware image closed by an empty FW_COMMAND, on the
// emulator's thread before the OKAY goes out; it must not call the model.
using FirmwareSink = std::function<void(const Bytes& image)>;
// A sink that writes each image to path (replacing it) and prints
// "FIRMWARE <bytes> bytes crc32 <hex> -> <path>" on standard output
// (emulator/src/adapter_firmware.cpp).
FirmwareSink FirmwareFileWriter(const std::string& path);

class AdapterModel : public Extension {
 public:
  explicit AdapterModel(AdapterConfig cfg = AdapterConfig());
  ~AdapterModel() override;

  bool OnRequest(Emulator& emu, const Request& req) override;
  void OnStart(Emulator& emu) override;
  void OnStop(Emulator& emu) override;

  // ---- configuration (may change while running)
  AdapterConfig Config() const;
  void SetConfig(const AdapterConfig& cfg);
  void SetPersona(Persona p);
  void SetHandshakeText(const std::string& text);
  void SetSeed(SeedMode mode, const std::string& text = "");
  // OKAY payload text for a vendor command (default: no payload).
  void SetVendorReplyText(uint32_t id, const std::string& text);
  // Refuses every later command with this id (FAIL with the text); an empty
  // text accepts it again.
  void SetVendorRefusal(uint32_t id, const std::string& failText);

  // ---- handshake
  std::string LastSeed() const;      // seed text of the last device info
  bool Authenticated() const;        // a key was accepted (stays so)
  int KeysAccepted() const;
  int KeysRejected() const;
  Bytes ExpectedKey() const;         // key for the last seed ("" without one)

  // ---- vendor commands
  std::vector<VendorCall> VendorCalls() const;
  std::vector<VendorCall> VendorCallsOf(uint32_t id) const;
  bool WaitVendorCalls(uint32_t id, size_t n, int timeoutMs) const;
  // Last payload of a settings command (SSID, passwords, MQTT, SIM ...).
  bool Setting(uint32_t id, Bytes& out) const;
  Bytes FirmwareImage() const;       // chunks of the open transfer, joined
  Bytes LastFirmware() const;        // image closed by the last FW_COMMAND
  int FirmwareTransfersClosed() const;
  std::vector<SimTableEntry> SimTable() const;
  void ClearRecords();
  // The adapter powered off and on: the chunks of the open firmware
  // transfer and an accepted key are gone; what was recorded stays.
  void PowerCycle();
  // Hands every closed firmware image to sink (empty: none).
  void SetFirmwareSink(FirmwareSink sink);

  // Unasked device text (WRTE 0x1008 on channel 0xF001).
  bool SendDeviceText(const std::string& text);

  // ---- CAN side
  CanPort& Can() { return can_; }
  ScriptedEcu& Ecu() { return ecu_; }
  BusLog& Bus() { return bus_; }
  IsoTpPort& Iso() { return iso_; }

 private:
  bool HandleVendor(Emulator& emu, const Request& req, bool canForm, uint32_t id);
  void Answer(Emulator& emu, const Request& req, bool canForm, bool ok, const std::string& text);
  std::string NewSeedLocked();
  bool KeyRequiredLocked() const;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  AdapterConfig cfg_;
  Emulator* emu_ = nullptr;
  std::string lastSeed_;
  bool seedIssued_ = false;
  bool authenticated_ = false;
  int keysAccepted_ = 0;
  int keysRejected_ = 0;
  std::map<uint32_t, std::string> replyTexts_;
  std::map<uint32_t, std::string> refusals_;
  std::vector<VendorCall> calls_;
  std::map<uint32_t, Bytes> settings_;
  Bytes firmware_;
  Bytes lastFirmware_;
  int firmwareClosed_ = 0;
  FirmwareSink firmwareSink_;
  std::vector<SimTableEntry> simTable_;
  uint64_t seedCounter_ = 0;

  ScriptedEcu ecu_;
  BusLog bus_;
  CanPort can_;
  IsoTpPort iso_;
};

}  // namespace tlemu
