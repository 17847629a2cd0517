// What the device tool knows of firmware images that adapters hold in part.
//
// An adapter adds every FW_CHUNK it takes to its open image until an empty
// FW_COMMAND closes it. No command discards the chunks and the host cannot
// see a power cycle (the only thing that does), so an update that stopped
// part-way leaves chunks that the next update's image would be joined to.
// The tool therefore records, before each chunk it sends, that the adapter
// holds up to that many bytes of an image, and keeps the record across
// restarts of the tool (and its crashes) until the image was closed or the
// user confirmed that the adapter was powered off and on.
//
// Store: AppConfig.ini beside the program (appconfig::IniPath()), section
// [FIRMWARE_STATE], key Parts: every record in one value, so each change is
// one write of the file through the one file writer (the old or the new
// file, whole, whatever ends the process). A user who cannot write the
// program folder keeps the records in a state file of their own
// (UserStatePath(): the same section and key); both files are read. A
// record is
//   <bytes>,<total>,<adapter>[,<unit>]    records separated by ';'
// with the texts percent-encoded (%XX) outside [A-Za-z0-9._:()/+-]; a
// record without a unit is one whose unit could not be read.
//
// Adapters are told apart by what READ_DEVICE_INFO reports, without the
// seed (new on every read): AdapterIdentity, the same for every unit of a
// model and firmware; and by the unit: UnitIdentity (the USB serial number,
// the MQTT device identifier, the access point's address). A record of a
// known unit refuses that unit only; a record without one refuses every
// adapter of its device information, as does a record of any unit when
// the connected adapter's unit cannot be read (the tool cannot tell those
// adapters apart then).
//
// Two tool processes changing records at once may lose the other's last
// change (each write reads, changes and writes the whole value under the
// file's lock, but the read and the write are two steps).
//
// Threads: any one thread at a time (the window thread in the tool). No
// FLTK.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fdstate {

extern const char kSection[];  // "FIRMWARE_STATE"
extern const char kKey[];      // "Parts"

// Most records kept (one per adapter); a new adapter beyond it is refused.
constexpr size_t kMaxRecords = 64;
// Longest adapter text kept (bytes); a longer one is cut at a character
// boundary.
constexpr size_t kMaxAdapterBytes = 256;

// One adapter that holds part of an image.
struct PartImage {
  std::string adapter;  // AdapterIdentity of its device information
  uint64_t bytes = 0;   // bytes of the image it may hold (at most)
  uint64_t total = 0;   // size of the image that was being sent
  std::string unit;     // UnitIdentity; "" when it could not be read
};

// One connected adapter: its device information's text and its unit.
struct AdapterKey {
  std::string adapter;  // AdapterIdentity
  std::string unit;     // UnitIdentity; "" when it could not be read
};

// Whether a record may be about the connected adapter: the same device
// information, and the same unit or a unit missing on either side.
bool MayBe(const PartImage& part, const AdapterKey& key);
// Whether the record is this adapter's own: both units known and equal.
bool IsExactly(const PartImage& part, const AdapterKey& key);

// The adapter text of a READ_DEVICE_INFO reply: the members of its JSON
// object but "seed", as "name: value" joined by "; " in their order; the
// reply itself when it is no such object (or holds nothing but the seed);
// "(no device information)" for an empty reply. Control characters become
// blanks; cut to kMaxAdapterBytes.
std::string AdapterIdentity(const std::string& deviceInfo);

// The unit text of the adapter opened under the J2534 device name, read
// where the tool can see it without the adapter: for a USB adapter
// ("VRX_USB_J2534", "VRX_USB_J2534_UDS_SIM") "USB serial <n>" from the
// sysfs entry of the USB device behind its port, when exactly one port is
// a candidate (TIDELINK_COM_PORTS or the vendor and product search of the
// library); for "VRX_WIFI_MQTT_J2534" "MQTT device <id>" from the registry
// value MQTT; for "VRX_WIFIAP_J2534" "address <a.b.c.d>" from the registry
// value SSDP (the default access-point address is every adapter's, so it
// tells nothing). "" when none can be read. The sysfs folder is /sys;
// TIDELINK_SYSFS_ROOT replaces it (tests).
std::string UnitIdentity(const std::string& deviceName);
// The USB serial number of the USB device behind the serial port at
// portPath (a /dev path, symbolic links followed), read under sysRoot;
// "" when there is none. Bounded to kMaxAdapterBytes, control characters
// as blanks.
std::string UsbSerialOfPort(const std::string& sysRoot, const std::string& portPath);

// The value of a list of records, and back. Parse skips malformed records
// (and those past kMaxRecords).
std::string Format(const std::vector<PartImage>& parts);
std::vector<PartImage> Parse(const std::string& value);

class FirmwareStateStore {
 public:
  // The store in the INI file at iniPath, with the user's own state file
  // at userPath ("" for none) where iniPath cannot be written.
  explicit FirmwareStateStore(std::string iniPath, std::string userPath = std::string());

  // Every record of both files (the same adapter and unit once, with the
  // larger count); empty when there is none or no file can be read.
  std::vector<PartImage> Records() const;
  // The record of the adapter with exactly this unit text; false when it
  // has none.
  bool Find(const std::string& adapter, PartImage* out, const std::string& unit = std::string()) const;
  // The records that may be about the connected adapter (MayBe).
  std::vector<PartImage> Matching(const AdapterKey& key) const;
  // Adds or replaces the record of the adapter and unit: in the INI file,
  // else in the user's file (its folders made then: UserStatePath(true)). False when neither could be written (they are
  // then unchanged) or kMaxRecords other adapters are recorded.
  bool Put(const PartImage& part);
  // Removes the record of the adapter and unit from both files; true when
  // neither has it afterwards (also when they had none). False when a file
  // could not be written.
  bool Remove(const std::string& adapter, const std::string& unit = std::string());

  const std::string& Path() const { return m_path; }
  const std::string& UserPath() const { return m_userPath; }
  // Where a failed write is told: both files, or the INI file alone.
  std::string Places() const;

 private:
  static std::vector<PartImage> Read(const std::string& path);
  static bool Write(const std::string& path, const std::vector<PartImage>& parts);
  static bool PutIn(const std::string& path, const PartImage& part);
  static bool RemoveFrom(const std::string& path, const std::string& adapter, const std::string& unit);

  std::string m_path;
  std::string m_userPath;
};

// The user's own state file: $XDG_STATE_HOME (an absolute path), else
// $HOME/.local/state, then "flintdesk/FirmwareState.ini". With make, its
// missing folders are made (mode 0700, one at a time by directory
// descriptor, no symbolic link followed); without, nothing is made. "" when
// there is no such home, a folder cannot be made, or the home or a folder
// is another user's (an elevated copy of the tool keeps its records beside
// the program, never in a file that it would hand to the user).
std::string UserStatePath(bool make = false);

// The text that tells the user about a record: "<adapter>" holds up to
// <bytes> of <total> bytes.
std::string DescribePart(const PartImage& part);

}  // namespace fdstate
