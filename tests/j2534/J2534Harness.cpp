/*
 * Sets up, for each test, a scratch folder, restorable environment variables, a Passthru.ini and
 * the registry values, then loads a numbered copy of the library through the registry's
 * FunctionLibrary entry and opens it against an emulated adapter on a pseudo-terminal. Tests call
 * LoadLibrary, StartAdapter, OpenDevice and ConnectCan in that order, or OpenQuietAdapter for the
 * first three, and TearDown undoes them in reverse. Checks read the emulator's request records,
 * each carrying a sequence number. The marker methods turn "everything before has arrived" into a
 * record to wait for, rather than a fixed delay.
 */
#include "J2534Harness.h"

#include <algorithm>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <boost/filesystem.hpp>
#include <platform/winapi.h>

namespace j2534test {

const char kHandshakeText[] = "0c9b7e21-5a44-4f0d-9e3b-61d2a8f4c7e5";

const std::string J2534Test::kLibraryKey =
    "SOFTWARE\\WOW6432Node\\PassThruSupport.04.04\\VRX_USB_J2534";

// ------------------------------------------------------------------ library

void PassThru::Unload() {
  // Unloaded as an application does at its end: the library stops its
  // threads and frees its process-wide objects, which the sanitizer builds
  // check. Each test loads a copy of its own, so nothing carries over.
  if (handle != nullptr) {
    // A non-zero dlclose result is recorded as a test failure. The object is then reset to a
    // default-constructed one, so a repeated call has no handle to close.
    EXPECT_EQ(0, dlclose(handle));
  }
  *this = PassThru();
}

// ------------------------------------------------------------------ registry

namespace {

// Opens the key under HKEY_LOCAL_MACHINE with full access, creating it when absent. A failure
// becomes a test failure rather than an exception, and the caller goes on with the handle as
// returned.
HKEY CreateKey(const std::string& key) {
  HKEY h = nullptr;
  DWORD disposition = 0;
  EXPECT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0,
                                           KEY_ALL_ACCESS, nullptr, &h, &disposition));
  return h;
}

}  // namespace

void RegSetString(const std::string& key, const std::string& name, const std::string& value) {
  HKEY h = CreateKey(key);
  // The size passed includes the terminating NUL, so "abc" is stored as 4 bytes.
  EXPECT_EQ(ERROR_SUCCESS, RegSetValueExA(h, name.c_str(), 0, REG_SZ,
                                          reinterpret_cast<const BYTE*>(value.c_str()),
                                          static_cast<DWORD>(value.size() + 1)));
  RegCloseKey(h);
}

void RegSetDword(const std::string& key, const std::string& name, uint32_t value) {
  HKEY h = CreateKey(key);
  // The value's four bytes are stored as they lie in memory.
  EXPECT_EQ(ERROR_SUCCESS, RegSetValueExA(h, name.c_str(), 0, REG_DWORD,
                                          reinterpret_cast<const BYTE*>(&value), sizeof(value)));
  RegCloseKey(h);
}

void RegDelete(const std::string& key, const std::string& name) {
  HKEY h = CreateKey(key);
  // The result is not checked, so deleting a value that is not there passes quietly. The key
  // itself is created if it is missing.
  RegDeleteValueA(h, name.c_str());
  RegCloseKey(h);
}

std::string RegGetString(const std::string& key, const std::string& name) {
  HKEY h = nullptr;
  // An absent key or value reads as an empty string, the same as a stored empty value.
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return "";
  char buffer[4096] = {0};
  // One byte of the zeroed buffer is held back, so the text stays terminated when the stored value
  // lacks its own NUL.
  DWORD type = REG_SZ, size = sizeof(buffer) - 1;
  std::string out;
  if (RegQueryValueExA(h, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) ==
      ERROR_SUCCESS) {
    out = buffer;
  }
  RegCloseKey(h);
  return out;
}

// ------------------------------------------------------------------ helpers

PASSTHRU_MSG CanMsg(uint32_t id, const std::vector<uint8_t>& data, uint32_t txFlags) {
  PASSTHRU_MSG m;
  // Zeroing first leaves every unused field and data byte at 0.
  std::memset(&m, 0, sizeof(m));
  m.ProtocolID = CAN;
  m.TxFlags = txFlags;
  // The identifier goes most significant byte first into the first four data bytes: 0x7E0 becomes
  // 00 00 07 E0.
  m.Data[0] = static_cast<uint8_t>(id >> 24);
  m.Data[1] = static_cast<uint8_t>(id >> 16);
  m.Data[2] = static_cast<uint8_t>(id >> 8);
  m.Data[3] = static_cast<uint8_t>(id);
  // Data bytes beyond what the buffer holds after the identifier are dropped.
  for (size_t i = 0; i < data.size() && i < sizeof(m.Data) - 4; ++i) m.Data[4 + i] = data[i];
  m.DataSize = 4 + data.size();
  return m;
}

std::vector<uint8_t> MsgData(const PASSTHRU_MSG& m) {
  // The returned bytes include the four identifier bytes. DataSize is clamped to the buffer size,
  // so an oversized value cannot read past it.
  return std::vector<uint8_t>(m.Data, m.Data + std::min<unsigned long>(m.DataSize, sizeof(m.Data)));
}

std::string Base64Encode(const std::vector<uint8_t>& bytes) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Each full group of three bytes becomes four characters of six bits each.
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // A leftover byte or pair is padded with zero bits and '='. For example, the single byte 0xFF
  // gives v = 0xFF0000, alphabet indices 63 and 48, and so "/w==".
  if (bytes.size() - i == 1) {
    const uint32_t v = bytes[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (bytes.size() - i == 2) {
    const uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string Base64Decode(const std::string& text) {
  static const std::string kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t value = 0;
  int bits = 0;
  for (char c : text) {
    const size_t pos = kAlphabet.find(c);
    // Decoding stops at the first character outside the alphabet, so a padding '=' ends the input
    // and anything after it is ignored.
    if (pos == std::string::npos) break;
    value = (value << 6) | static_cast<uint32_t>(pos);
    bits += 6;
    // A byte is emitted whenever eight bits are pending. For "/w==", the two characters give 12
    // bits and one byte, (4080 >> 4) & 0xFF = 0xFF, and the remaining 4 bits are dropped.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((value >> bits) & 0xFF));
    }
  }
  return out;
}

// Returns the file's bytes unchanged; a file that cannot be opened yields an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// ------------------------------------------------------------------ fixture

void J2534Test::SetUp() {
  const char* out = std::getenv("TIDELINK_OUT_DIR");
  // An ASSERT in SetUp ends the test here, with nothing else prepared.
  ASSERT_NE(out, nullptr) << "TIDELINK_OUT_DIR is not set";
  outDir_ = out;
  scratchDir_.reset(new testsupport::TempDir());
  scratch_ = scratchDir_->path();
  // Put back as they were when the test ends.
  env_.emplace_back(new testsupport::EnvGuard("TIDELINK_REGISTRY", scratch_ + "/registry.reg"));
  env_.emplace_back(new testsupport::EnvGuard("TIDELINK_HOST_DIR", scratch_));
  // Unset here, so no port is named until StartAdapter supplies the emulator's pty.
  env_.emplace_back(new testsupport::EnvGuard("TIDELINK_COM_PORTS", nullptr));
  std::ofstream ini(scratch_ + "/Passthru.ini");
  ini << "[J2435_CFG]\nRxWait=80\nTxWait=80\n[USBSER]\nbaudrate=921600\n";
  ini.close();
  WriteRegistry();
  // The emulator is created here but has no pty until StartAdapter starts one.
  emu_.reset(new tlemu::Emulator());
}

void J2534Test::WriteRegistry() {
  RegSetString(kLibraryKey, "Name", "VRX_USB_J2534");
  RegSetString(kLibraryKey, "Vendor", "tidelink tests");
  RegSetString(kLibraryKey, "DeviceGatecalcLib", outDir_ + "/libgatecalc.so");
  RegSetString(kLibraryKey, "HandshakeText", kHandshakeText);
  RegSetDword(kLibraryKey, "Enablelog", 0);
  RegSetDword(kLibraryKey, "Enablefilter", 1);
  RegSetDword(kLibraryKey, "DiscoveryFrame", 0);
  RegSetDword(kLibraryKey, "ISO15765_SERVER", 0);
}

void J2534Test::TearDown() {
  // Close is called only for a device whose open succeeded, and while the library that provides
  // Close is still loaded.
  if (open_ && pt_.Close != nullptr) pt_.Close(deviceId_);
  open_ = false;
  pt_.Unload();
  if (emu_) emu_->Stop();
  emu_.reset();
  model_.reset();
  // The library is unloaded: the scratch folder and the environment go.
  env_.clear();
  scratchDir_.reset();
}

void J2534Test::LoadLibrary(const std::string& file) {
  // A file name of its own for every load: a loaded file is never
  // overwritten, and each load is a fresh library instance.
  static int loads = 0;
  // The counter is static, so it keeps rising across all tests in the process. For example, the
  // third load of the default file is named "3-libtidelink_usb_can1.so", and copy_file, which by
  // default refuses an existing target, always gets a new name.
  const std::string copy = scratch_ + "/" + std::to_string(++loads) + "-" + file;
  boost::filesystem::copy_file(outDir_ + "/" + file, copy);
  RegSetString(kLibraryKey, "FunctionLibrary", copy);
  // Loaded the way an application finds it: through the registry entry.
  const std::string registered = RegGetString(kLibraryKey, "FunctionLibrary");
  std::string error;
  // This ASSERT_TRUE returns from LoadLibrary only, so the calling test continues unless it checks
  // for a fatal failure.
  ASSERT_TRUE(pt_.Load(registered, error)) << error;
}

tlemu::AdapterConfig J2534Test::DefaultConfig() const {
  tlemu::AdapterConfig cfg;
  cfg.persona = tlemu::Persona::J2534;
  cfg.handshakeText = kHandshakeText;
  return cfg;
}

std::shared_ptr<tlemu::AdapterModel> J2534Test::StartAdapter(const tlemu::AdapterConfig& cfg) {
  // The model is kept in model_ and added to the emulator before its pty starts. The pty path then
  // overwrites TIDELINK_COM_PORTS, which the guard made in SetUp restores when env_ is cleared.
  model_ = std::make_shared<tlemu::AdapterModel>(cfg);
  emu_->AddExtension(model_);
  const std::string path = emu_->StartPty();
  EXPECT_FALSE(path.empty());
  setenv("TIDELINK_COM_PORTS", path.c_str(), 1);
  return model_;
}

unsigned long J2534Test::OpenDevice(const char* name) {
  // The open waits for the adapter's first answer only a short, fixed time
  // (the library's own bound). On a machine busy with other work the
  // emulator or the library's threads can miss it: the open then fails
  // with ERR_TIMEOUT and leaves nothing open, and is made again, as an
  // application would. Any other result, and the last try's, is final.
  constexpr int kOpenTries = 5;
  unsigned long id = 0;
  long r = ERR_TIMEOUT;
  // r starts as ERR_TIMEOUT, so the first try always runs. The loop ends on the first other
  // result, or after the fifth try.
  for (int tries = 0; tries < kOpenTries && r == ERR_TIMEOUT; ++tries) {
    if (tries > 0) std::fprintf(stderr, "OpenDevice: open timed out, try %d\n", tries + 1);
    r = pt_.Open(const_cast<char*>(name), &id);
  }
  EXPECT_EQ(STATUS_NOERROR, r);
  // Only a successful open is recorded for TearDown. On failure, the returned id is whatever Open
  // left in it, or 0 if it was untouched.
  if (r == STATUS_NOERROR) {
    open_ = true;
    deviceId_ = id;
  }
  return id;
}

void J2534Test::OpenQuietAdapter() {
  LoadLibrary();
  StartAdapter(DefaultConfig());
  model_->Ecu().Clear();
  OpenDevice();
}

unsigned long J2534Test::ConnectCan(unsigned long flags, unsigned long baud) {
  unsigned long channel = 0;
  EXPECT_EQ(STATUS_NOERROR, pt_.Connect(deviceId_, CAN, flags, baud, &channel));
  // The channel handle is compared against a fixed value, so any change in the library's channel
  // numbering fails here.
  EXPECT_EQ(0xF0020005ul, channel);
  // The port is configured and opened by the transmit thread.
  EXPECT_TRUE(WaitCommand(tlemu::kCmdCanOpen));
  return channel;
}

bool J2534Test::WaitCommand(uint32_t command, tlemu::RxRecord* out, int timeoutMs,
                            uint64_t afterSeq) {
  return emu_->WaitForRecord(
      [&](const tlemu::RxRecord& r) { return r.seq > afterSeq && r.ok && r.msg.command == command; },
      timeoutMs, out);
}

std::vector<tlemu::RxRecord> J2534Test::Requests(uint32_t command) {
  std::vector<tlemu::RxRecord> out;
  for (const tlemu::RxRecord& r : emu_->Records()) {
    if (r.ok && r.msg.command == command) out.push_back(r);
  }
  return out;
}

std::vector<tlemu::RxRecord> J2534Test::On(uint32_t channel, uint32_t command) {
  std::vector<tlemu::RxRecord> out;
  for (const tlemu::RxRecord& r : Requests(command)) {
    if (r.msg.Channel() == channel) out.push_back(r);
  }
  return out;
}

uint64_t J2534Test::LastSeq() {
  const std::vector<tlemu::RxRecord> records = emu_->Records();
  // 0 stands for "no record yet", so passing it as afterSeq matches every record.
  return records.empty() ? 0 : records.back().seq;
}

uint64_t J2534Test::Marker(unsigned long canChannel) {
  static const std::vector<uint8_t> kMark = {0x4D, 0x41, 0x52, 0x4B};
  // The sequence number is captured before the write, so only records that arrive after it can
  // match.
  const uint64_t from = LastSeq();
  PASSTHRU_MSG marker = CanMsg(0x7FF, kMark);
  unsigned long num = 1;
  EXPECT_EQ(STATUS_NOERROR, pt_.WriteMsgs(canChannel, &marker, &num, testsupport::kHangMs)) << "the marker";
  tlemu::RxRecord rec;
  const bool seen = emu_->WaitForRecord(
      [&](const tlemu::RxRecord& r) {
        // The marker is found by its four data bytes anywhere in the send payload, not at a fixed
        // position.
        return r.seq > from && r.ok && r.msg.command == tlemu::kCmdCanSend &&
               std::search(r.msg.payload.begin(), r.msg.payload.end(), kMark.begin(), kMark.end()) !=
                   r.msg.payload.end();
      },
      testsupport::kHangMs, &rec);
  EXPECT_TRUE(seen) << "the marker did not reach the adapter";
  // Returns 0 on timeout, with the failure already added.
  return seen ? rec.seq : 0;
}

uint64_t J2534Test::AdapterMarker() {
  const uint64_t from = LastSeq();
  unsigned long adapter = 0;
  // Each call connects the adapter channel anew before sending READ_DEVICE_INFO; the wait counts
  // only records after the sequence number captured at entry.
  EXPECT_EQ(STATUS_NOERROR, pt_.Connect(deviceId_, TL_PROTOCOL_ADAPTER, 0, 0, &adapter));
  std::vector<char> out(TL_VENDOR_IOCTL_OUTPUT_SIZE, 0);
  EXPECT_EQ(STATUS_NOERROR, pt_.Ioctl(adapter, READ_DEVICE_INFO, nullptr, out.data())) << "the marker";
  tlemu::RxRecord rec;
  const bool seen = WaitCommand(READ_DEVICE_INFO, &rec, testsupport::kHangMs, from);
  EXPECT_TRUE(seen) << "the marker did not reach the adapter";
  return seen ? rec.seq : 0;
}

uint64_t J2534Test::SeqBefore(uint64_t seq) {
  // Keeps the last record below seq in iteration order. With records 3, 5 and 9, SeqBefore(9) is 5
  // and SeqBefore(3) is 0.
  uint64_t last = 0;
  for (const tlemu::RxRecord& r : emu_->Records()) {
    if (r.seq < seq) last = r.seq;
  }
  return last;
}

}  // namespace j2534test
