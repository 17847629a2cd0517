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
// the MQTT device identifier, the access point's address). Only the USB
// serial number and the MQTT device identifier belong to the adapter
// itself (OwnIdentityKind); an address belongs to the link (DHCP moves it).
// Two records are of different adapters only when both carry the same kind
// of the adapter's own identity and the two differ; a record made over one
// kind of link, or without such an identity, may be any adapter of its
// device information, whatever link reaches it now.
//
// Every copy of the tool reads the same user's records: an ordinary user's
// copy its own state file; a copy with administrator rights (the one the
// tool starts itself, given the user's HOME, or one started with sudo or
// pkexec, whose HOME is root's) the invoking user's (FindUserState). It
// reads and changes that file only as that user: on a thread of its own
// that takes the user's ids (UserState), so that nothing it makes there is
// root's; the file is opened by descriptor, no link followed, only when it
// and its folders are the user's, and read up to kMaxStateFileBytes.
//
// Two tool processes changing records at once may lose the other's last
// change (each write reads, changes and writes the whole value under the
// file's lock, but the read and the write are two steps).
//
// Threads: any one thread at a time (the window thread in the tool). No
// FLTK.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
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

// The kind of the adapter's own identity a unit text names: "USB serial"
// or "MQTT device"; "" for an address (the link's) or no unit.
std::string OwnIdentityKind(const std::string& unit);
// Whether a record may be about the connected adapter: the same device
// information, unless both units name the adapter's own identity of one
// kind and differ.
bool MayBe(const PartImage& part, const AdapterKey& key);
// Whether the record is this adapter's own: the same device information
// and the same unit, which names the adapter's own identity.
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

// Longest state file of the user read (bytes); a longer one reads as no
// records of that file.
constexpr size_t kMaxStateFileBytes = 256 * 1024;

// Where the user's own state file is and whose it is.
struct UserState {
  std::string base;                // the user's home or XDG_STATE_HOME ("" for none)
  std::vector<std::string> below;  // the folders below base, then the file name
  uid_t uid = 0;                   // the user the file and its folders belong to
  gid_t gid = 0;
  bool Found() const { return !base.empty() && !below.empty(); }
  std::string Path() const;
};

// The user state of the file at path, the running user's (the path form
// of the store): FindUserState() when it names that path (its folders may
// be made), else the file in its folder.
UserState UserStateAt(const std::string& path);

// The user whose records every copy of the tool reads, and the place of
// their state file: $XDG_STATE_HOME (an absolute path), else
// $HOME/.local/state, then "flintdesk/FirmwareState.ini". For an ordinary
// user, that user. With administrator rights (effective uid 0): the owner
// of HOME when it is not root's (the copy the tool starts itself); else
// the user of SUDO_UID or PKEXEC_UID with the home folder of their account
// (XDG_STATE_HOME only when it is that user's). A HOME of another user than
// SUDO_UID / PKEXEC_UID names finds nothing. Nothing is made. Not Found()
// when there is no such user or home.
UserState FindUserState();

// Runs fn as the user (their uid, gid and no other groups) on a thread of
// its own that ends with it, or on the calling thread when it runs as that
// user already. False (fn not run) when the thread could not take the ids.
bool RunAsUser(const UserState& user, const std::function<void()>& fn);

// The value of kSection/kKey in the user's state file, read as that user
// by descriptor: base opened as a folder, each name below it without
// following a link, each folder and the file the user's, the file regular
// and at most kMaxStateFileBytes. "" when any of that fails.
std::string ReadUserStateValue(const UserState& user);

class FirmwareStateStore {
 public:
  // The store in the INI file at iniPath, with the user's own state file
  // at userPath ("" for none) where iniPath cannot be written.
  explicit FirmwareStateStore(std::string iniPath, std::string userPath = std::string());
  // The same with the user's state file of user (FindUserState), read and
  // changed as that user (RunAsUser).
  FirmwareStateStore(std::string iniPath, UserState user);

  // Every record of both files (the same adapter and unit once, with the
  // larger count); empty when there is none or no file can be read.
  std::vector<PartImage> Records() const;
  // The record of the adapter with exactly this unit text; false when it
  // has none.
  bool Find(const std::string& adapter, PartImage* out, const std::string& unit = std::string()) const;
  // The records that may be about the connected adapter (MayBe).
  std::vector<PartImage> Matching(const AdapterKey& key) const;
  // Adds or replaces the record of the adapter and unit: in the INI file,
  // else in the user's file as the user (its folders made then, mode 0700,
  // by descriptor). False when neither could be written (they are then
  // unchanged) or kMaxRecords other adapters are recorded.
  bool Put(const PartImage& part);
  // Removes the record of the adapter and unit from both files (the user's
  // as the user); true when neither has it afterwards (also when they had
  // none). False when a file could not be written.
  bool Remove(const std::string& adapter, const std::string& unit = std::string());

  const std::string& Path() const { return m_path; }
  const std::string& UserPath() const { return m_userPath; }
  // Where a failed write is told: both files, or the INI file alone.
  std::string Places() const;

 private:
  static std::vector<PartImage> Read(const std::string& path);
  std::vector<PartImage> ReadUser() const;
  static bool Write(const std::string& path, const std::vector<PartImage>& parts);
  static bool PutIn(const std::string& path, const PartImage& part);
  static bool RemoveFrom(const std::string& path, const std::string& adapter, const std::string& unit);
  bool RemoveFromUser(const std::string& adapter, const std::string& unit);

  std::string m_path;
  std::string m_userPath;
  UserState m_user;
};

// The path of the user's state file (FindUserState). With make, its
// missing folders are made (mode 0700, one at a time by directory
// descriptor, no symbolic link followed) when the caller runs as that user
// (RunAsUser); without, nothing is made. "" when there is no such user or
// home, a folder cannot be made, or the home or a folder is not the user's.
std::string UserStatePath(bool make = false);
// The same for a given user state.
std::string UserStatePathOf(const UserState& user, bool make);

// The text that tells the user about a record: "<adapter>" holds up to
// <bytes> of <total> bytes.
std::string DescribePart(const PartImage& part);

}  // namespace fdstate
