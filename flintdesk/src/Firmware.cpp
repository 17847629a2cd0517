// Firmware catalogue (AppConfig.dfu) and the chunked transfer of an image.
#include <FL/Fl.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Input_Choice.H>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <vector>

#include <boost/lexical_cast.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "appservices/AppConfig.h"
#include "appservices/BlowfishCipher.h"
#include "appservices/BlowfishFile.h"
#include "appservices/CCurl_Util.h"
#include "common/Base64.h"
#include "common/BoostFileUtils.h"
#include "common/CrcUtil.h"
#include "flintdesk/GuiTestHook.h"
#include "flintdesk/MainWindow.h"
#include "flintdesk/MenuText.h"
#include "platform/file_reader.h"
#include "platform/shell.h"
#include "platform/winapi.h"

namespace {
constexpr size_t kChunkSize = 1024;
// Largest firmware image file read: an image container is a few MiB.
constexpr uint64_t kMaxImageFile = 32u << 20;
// How far the firmware state's count runs ahead of the bytes sent.
constexpr size_t kRecordStep = 64 * kChunkSize;
// How the user ends the refusal: only a power cycle discards the chunks.
const char kPowerCycle[] =
    "unplug it from USB and from the vehicle so that it powers off, plug it in again, and confirm this when the "
    "tool asks on Connect or update.";

// Marks the window busy with a transfer for the scope's life.
class TransferScope {
 public:
  // Disables the update and Wifi Config buttons until the destructor runs, so every return from
  // TransferFirmware, early or not, turns them back on.
  explicit TransferScope(CJ2435_ESP32_GUI& w) : m_w(w) { m_w.SetTransferring(true); }
  ~TransferScope() { m_w.SetTransferring(false); }

 private:
  CJ2435_ESP32_GUI& m_w;
};
}

// Makes each folder of relative below base in turn, splitting on either slash kind; a "." or ".."
// part ends the walk, leaving the folders made before it in place.
void CJ2435_ESP32_GUI::CreateFolderPath(const std::string& base, const std::string& relative) {
  std::map<int, std::string> parts;
  SplitPath(relative, "\\/", parts);
  std::string folder = base;
  for (const auto& part : parts) {
    if (part.second == "." || part.second == "..") return;  // stays below the base
    folder = plat::JoinPath(folder, part.second);
    if (!PathFileExistsA(folder.c_str())) CBoostFileUtils::GetInstance()->CreateDirectory(folder);
  }
}

// Decrypts the catalogue at path and fills m_firmwareCatalog, and when choice is given, the list
// of Embedded versions. With download it queues each entry's file and polls the download service
// until it reports no more status. It returns false when the file is missing, cannot be decrypted,
// or a field cannot be read.
bool CJ2435_ESP32_GUI::LoadFirmwareCatalog(const std::string& path, const std::string& passphrase,
                                           bool download, Fl_Input_Choice* choice) {
  // Its construction reads (or writes the defaults of) AppConfig.ini.
  std::unique_ptr<CCurl_Util> settings(new CCurl_Util());
  // A missing file returns before the catalogue is cleared, so the one loaded before stays.
  if (!PathFileExistsA(path.c_str())) return false;
  // From here a failed decryption or parse leaves the catalogue empty or partly filled.
  m_firmwareCatalog.clear();
  std::string payload;
  if (!appservices::ReadBlowfishFile(path, appconfig::CatalogKeyText(passphrase), payload)) {
    return false;
  }
  const std::string folder = GetExeFolder();
  // Versions come from the file: bounded and escaped (MenuText.h).
  const bool own = choice != nullptr && choice == m_pFirmwareVer && m_pVersionItems;
  try {
    boost::property_tree::ptree root;
    std::istringstream in(payload);
    boost::property_tree::read_json(in, root);
    if (own) m_pVersionItems->Clear();
    else if (choice != nullptr) choice->clear();
    // Two levels: each top-level group holds the entries; a missing field makes get throw, which
    // ends the whole load at the catch below.
    for (const auto& group : root) {
      for (const auto& item : group.second) {
        const boost::property_tree::ptree& e = item.second;
        FirmwareEntry entry;
        entry.APP_UUID = e.get<std::string>("APP_UUID");
        entry.Localfolder = e.get<std::string>("Localfolder");
        CreateFolderPath(folder, entry.Localfolder);
        entry.Remotefolder = e.get<std::string>("Remotefolder");
        entry.FwVersionInfo = e.get<std::string>("FwVersionInfo");
        entry.ReleaseNote = e.get<std::string>("ReleaseNote");
        DownloadRecord record;
        record.strAppId = e.get<std::string>("APP_UUID");
        record.strFileType = e.get<std::string>("FileType");
        entry.RemotefileName = e.get<std::string>("RemotefileName");
        entry.LocalfileName = e.get<std::string>("LocalfileName");
        // A FileCRC that is not a decimal number in uint32_t range makes lexical_cast throw,
        // caught as std::exception.
        record.uFileCrc32 = boost::lexical_cast<uint32_t>(e.get<std::string>("FileCRC"));
        if (choice != nullptr && e.get<std::string>("AppType") == "Embedded") {
          if (own) {
            m_pVersionItems->Add(entry.FwVersionInfo);
          } else {
            // add reads its text as a menu path, so a placeholder item is added first and its
            // label then replaced with the escaped version text, which replace takes as it is.
            const int index = choice->menubutton()->add("\x01");
            if (index >= 0) {
              choice->menubutton()->replace(index, fdmenu::MenuLabel(fdmenu::ShownText(entry.FwVersionInfo)).c_str());
            }
          }
        }
        if (download && m_pHttp != nullptr) {
          record.strRemoteFileName = entry.RemotefileName;
          // An entry with no Localfolder downloads straight into the program folder.
          record.strLocalPath = entry.Localfolder.empty()
                                    ? plat::JoinPath(folder, entry.LocalfileName)
                                    : plat::JoinPath(plat::JoinPath(folder, entry.Localfolder), entry.LocalfileName);
          m_pHttp->AddDownload(entry.Remotefolder + "//" + entry.RemotefileName, record);
        }
        m_firmwareCatalog.insert(std::make_pair(e.get<std::string>("CLSID"), entry));
      }
    }
  } catch (const std::exception&) {
    return false;  // what was read so far stays
  }
  // Fl::check between polls keeps the window drawn and its callbacks running while files come in.
  if (download && m_pHttp != nullptr && m_pHttp->StartDownloadService()) {
    std::string status;
    while (m_pHttp->GetDownloadStatus(status)) {
      if (!status.empty()) ShowInfo(status);
      Fl::check();
    }
  }
  // A menu's size counts its terminating item, so more than one means at least one version was
  // added; the first is then selected.
  if (choice != nullptr && choice->menubutton()->size() > 1) {
    if (own) m_pVersionItems->Select(0);
    else choice->value(0);
  }
  return true;
}

// The first entry whose FwVersionInfo equals version wins. With a non-empty catalogue it returns
// true even when nothing matches, leaving path and key as passed; cb_FwUpdate then stops at its
// empty-path check.
bool CJ2435_ESP32_GUI::FindFirmwareEntry(const std::string& version, std::string& path, std::string& key) {
  if (m_firmwareCatalog.empty()) return false;
  for (const auto& item : m_firmwareCatalog) {
    if (item.second.FwVersionInfo == version) {
      path = plat::JoinPath(plat::JoinPath(GetExeFolder(), item.second.Localfolder), item.second.RemotefileName);
      key = appconfig::ContainerKeyText(item.second.APP_UUID);
      break;
    }
  }
  return true;
}

// Reads the container and checks that it is one line of base64. It then decodes it, decrypts it
// with key and checks the leading CRC32. On success image holds the plaintext after those four
// bytes; otherwise why holds a sentence for the user.
bool CJ2435_ESP32_GUI::ReadFirmwareImage(const std::string& path, const std::string& key, std::string* image,
                                         std::string* why) {
  // The size is known before anything is read: a huge file is refused at
  // once instead of holding the window while it is read.
  std::string reason;
  struct stat st {};
  // errno tells the failure cases apart below, so nothing that could change it may run between
  // this call and those checks.
  const int fd = plat::OpenFileForRead(plat::NativePath(path), &reason, &st);
  if (fd < 0) {
    if (errno == ENOENT) *why = "The file " + path + " does not exist.";
    else if (errno == EISDIR) *why = "The file " + path + " is a folder, not a regular file.";
    else if (errno == plat::kNotRegularFile) *why = "The file " + reason + ".";
    else *why = "The file cannot be read: " + reason + ".";
    return false;
  }
  std::string text;
  bool readFailed = false;
  // An empty or oversized file is not read at all; the size checks below then reject it by
  // st_size.
  if (st.st_size > 0 && uint64_t(st.st_size) <= kMaxImageFile) {
    text.reserve(size_t(st.st_size));
    char buffer[65536];
    // Reads to end of file but stops once text is past the limit, so a file that grows while being
    // read is refused below instead of read without end.
    while (text.size() <= kMaxImageFile) {
      const ssize_t n = read(fd, buffer, sizeof(buffer));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) readFailed = true;
      if (n <= 0) break;
      text.append(buffer, size_t(n));
    }
  }
  close(fd);
  if (readFailed) {
    *why = "The file " + path + " cannot be read.";
    return false;
  }
  if (st.st_size == 0) {
    *why = "The file " + path + " is empty.";
    return false;
  }
  // Either the size at open or the bytes actually read can exceed the limit; both give the same
  // message, quoting the size at open.
  if (uint64_t(st.st_size) > kMaxImageFile || text.size() > kMaxImageFile) {
    *why = "The file " + path + " holds " + std::to_string(uint64_t(st.st_size)) +
           " bytes, more than a firmware image file holds (at most " + std::to_string(kMaxImageFile) + ").";
    return false;
  }
  // One line of base64 text, a line break after it allowed.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  size_t padding = 0;
  // Padding may only end the text: after the first '=' any alphabet character fails, and so does a
  // third '='. Example: "QQ==" passes, "Q=Q=" fails at the second Q.
  for (char c : text) {
    const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                          c == '/';
    if (c == '=') ++padding;
    if ((!alphabet && c != '=') || (alphabet && padding > 0) || padding > 2) {
      *why = "The file " + path + " is not a firmware image container (it is not base64 text).";
      return false;
    }
  }
  // Base64 comes in groups of four characters; a length such as 4k+2 means the last group was cut.
  if (text.size() % 4 != 0) {
    *why = "The file " + path + " is truncated (its base64 text ends part-way through a group).";
    return false;
  }
  const std::string encrypted = base64_decode(text);
  // At least the four checksum bytes must remain after decoding.
  if (encrypted.size() < 4) {
    *why = "The file " + path + " is truncated (shorter than its checksum).";
    return false;
  }
  BlowfishCipher cipher;
  if (key.empty() || !cipher.SetKey(reinterpret_cast<const unsigned char*>(key.data()), key.size())) {
    *why = "The catalogue entry gives no key for the file " + path + ".";
    return false;
  }
  std::vector<unsigned char> plain(encrypted.size());
  cipher.Decrypt(plain.data(), reinterpret_cast<const unsigned char*>(encrypted.data()), encrypted.size());
  // Bytes 0..3 of the plaintext, least significant first, hold the CRC32 of everything after them.
  const uint32_t stored = uint32_t(plain[0]) | (uint32_t(plain[1]) << 8) | (uint32_t(plain[2]) << 16) |
                          (uint32_t(plain[3]) << 24);
  if (stored != CrcUtil::GetInstance()->Crc32(plain.data() + 4, plain.size() - 4)) {
    *why = "The checksum of the file " + path +
           " does not match: it is truncated or damaged, or not the image of the chosen version.";
    return false;
  }
  image->assign(reinterpret_cast<const char*>(plain.data()) + 4, plain.size() - 4);
  return true;
}

// Percent done from the bytes left. Example: 3072 of 10240 left gives quotient 0.3, floor(30) =
// 30, so the text is "Download:70 %".
std::string CJ2435_ESP32_GUI::ProgressText(size_t remaining, size_t total) {
  const float quotient = float(remaining) / float(total);
  const long percent = 100 - long(std::floor(double(quotient) * 100.0));
  char text[64];
  snprintf(text, sizeof(text), "Download:%ld%s", percent, " %");
  return text;
}

// Sends the image in kChunkSize pieces over channelID, recording before each send how many bytes
// the adapter may hold. It then sends the closing command and removes the record. The window loop
// runs between chunks, so Disconnect, Exit, the close box or a hand-over can set m_eStop, and any
// stop writes the exact count and reports.
bool CJ2435_ESP32_GUI::TransferFirmware(unsigned long channelID, const std::string& path, const std::string& key,
                                        const fdstate::AdapterKey& adapter) {
  std::string image, why;
  if (!ReadFirmwareImage(path, key, &image, &why)) {
    // Nothing was sent, so no transfer is closed.
    guihook::ShowAlert("Invalid file! " + fdmenu::MenuLabel(fdmenu::ShownText(why, 600)));
    return false;
  }
  CJ2534Client* client = CJ2534Client::GetInstance();
  const size_t total = image.size();
  size_t offset = 0;
  // 4096 bytes, larger than a chunk; only the first count bytes carry image data.
  std::vector<unsigned char> buffer(4096);
  m_eStop = TransferStop::kRunning;
  // Anything that would start a second transfer, or pull the device away
  // unannounced, waits: the window loop runs between the chunks.
  TransferScope busy(*this);
  // What the record says the adapter may hold: always at least what has
  // been sent. It runs ahead by kRecordStep so that not every chunk waits
  // for a synced write of the file; a stop then writes the exact count.
  size_t recorded = 0;
  // Shared exit for every stop: corrects the record to held when it differs from the last count
  // written, then reports with the bytes actually sent. A held of 0 removes the record instead of
  // storing zero.
  const auto stopAt = [&](size_t held, long status) {
    if (held != recorded) {
      // Best effort: when it fails the larger count stays, still an upper bound.
      if (held == 0) m_firmwareState.Remove(adapter.adapter, adapter.unit);
      else m_firmwareState.Put(fdstate::PartImage{adapter.adapter, held, total, adapter.unit});
    }
    ReportStoppedTransfer(adapter, offset, total, status);
    return false;
  };
  while (true) {
    const size_t remaining = total - offset;
    const size_t count = remaining > kChunkSize ? kChunkSize : remaining;
    if (count == 0) break;
    // A stop asked for while Fl::check ran is honoured before the next chunk goes out.
    if (m_eStop != TransferStop::kRunning) return stopAt(offset, 0);
    // Recorded before it is sent: whatever ends the tool meanwhile, the
    // next start knows what the adapter may hold.
    if (offset + count > recorded) {
      // Example with a 200000-byte image: the first chunk records 65536, the chunk at 65536
      // records 131072, and the one at 196608 records min(200000, 262144) = 200000.
      const size_t ahead = std::min(total, offset + kRecordStep);
      if (!m_firmwareState.Put(fdstate::PartImage{adapter.adapter, ahead, total, adapter.unit})) {
        ShowInfo("Download failed");
        // When an earlier, larger count was written, it is lowered to what was really sent; with
        // nothing sent, no record was made here.
        if (offset > 0 && offset != recorded) {
          m_firmwareState.Put(fdstate::PartImage{adapter.adapter, offset, total, adapter.unit});
        }
        char where[96];
        snprintf(where, sizeof(where), " before byte %zu of %zu", offset, total);
        const std::string text =
            std::string("Firmware update stopped") + where + ": the tool could not record in " +
            m_firmwareState.Places() +
            " what the adapter will hold, which it needs to know after a restart. Make the program folder or your "
            "home folder writable for you (or free space there), or start the tool with administrator rights, "
            "and update again.";
        const std::string held = HeldPartText(adapter);
        // HeldPartText is empty when no record of this adapter exists, which is the case when
        // nothing was sent.
        guihook::ShowAlert(text + (held.empty() ? std::string(" Nothing was sent.") : "\n" + held));
        return false;
      }
      recorded = ahead;
    }
    // Zeroing first means the unused tail of a short last chunk is zeros.
    std::fill(buffer.begin(), buffer.end(), 0);
    std::memcpy(buffer.data(), image.data() + offset, count);
    long status = 0;
    if (!client->SendFwChunk(channelID, uint16_t(count), buffer.data(), &status)) {
      // A refusal (ERR_FAILED: the adapter answered that it did not take
      // the chunk) leaves what came before; any other failure may have
      // left the chunk too.
      return stopAt(status == ERR_FAILED ? offset : offset + count, status);
    }
    offset += count;
    if (offset == total) break;  // the last chunk shows no progress
    // ShowInfo then Fl::check: the text is drawn and pending clicks handled before the next chunk.
    ShowInfo(ProgressText(total - offset, total));
    Fl::check();
  }
  // The closing command goes out only while no stop is pending; otherwise the exact count is
  // recorded as for any stop.
  if (m_eStop != TransferStop::kRunning) return stopAt(offset, 0);
  long status = 0;
  // On refusal the record stays, so the adapter stays marked as holding a part.
  if (!client->SendFwCommand(channelID, 0, "", &status)) {
    char text[128];
    snprintf(text, sizeof(text), "Firmware update failed: the device refused to complete it (error %ld).", status);
    guihook::ShowAlert(std::string(text) + "\n" + HeldPartText(adapter));
    return false;
  }
  // The record is dropped only after the adapter closed the image; if removal fails it stays, and
  // the next update asks for a power cycle.
  if (!m_firmwareState.Remove(adapter.adapter, adapter.unit)) {
    guihook::ShowAlert("The adapter closed the image, but the tool could not remove its record of the transfer from " +
                       m_firmwareState.Places() + "; when it asks whether the adapter was powered off and on, answer "
                       "after doing so.");
  }
  return true;
}

// Builds the user's message for a stopped transfer from m_eStop. A user action names itself; a
// stop while running names the adapter's status and the client's last error text. The held-part
// advice follows when a record remains.
void CJ2435_ESP32_GUI::ReportStoppedTransfer(const fdstate::AdapterKey& adapter, size_t offset, size_t total, long status) {
  ShowInfo("Download failed");
  std::string cause;
  char where[96];
  snprintf(where, sizeof(where), " at byte %zu of %zu", offset, total);
  // m_eStop still holds the cause here; a device refusal leaves it at kRunning because nothing
  // asked to stop.
  switch (m_eStop) {
    case TransferStop::kDisconnect:
      cause = std::string("Firmware update cancelled by Disconnect") + where + ".";
      break;
    case TransferStop::kExit:
      cause = std::string("Firmware update cancelled by Exit") + where + ".";
      break;
    case TransferStop::kCloseBox:
      cause = std::string("Firmware update cancelled by closing the window") + where + ".";
      break;
    case TransferStop::kHandOver:
      cause = std::string("Firmware update cancelled") + where +
              ": the tool handed the adapter over to its copy with administrator rights.";
      break;
    case TransferStop::kRunning:
      if (status == ERR_DEVICE_NOT_CONNECTED) {
        cause = std::string("Firmware update stopped") + where + ": the adapter is not connected.";
      } else {
        char text[160];
        snprintf(text, sizeof(text), "Firmware update stopped: the device refused the data at byte %zu of %zu (error %ld",
                 offset, total, status);
        cause = text;
        const std::string said = CJ2534Client::GetInstance()->GetLastError();
        if (!said.empty()) cause += ": " + fdmenu::ShownText(said);
        cause += ").";
      }
      break;
  }
  const std::string held = HeldPartText(adapter);
  if (!held.empty()) cause += "\n" + held;
  // Shown also when Exit or the close box asked to leave: the window closes
  // only after this.
  guihook::ShowAlert(cause);
}

// Empty when the store has no record for exactly this adapter and unit; otherwise the sentence
// continues DescribePart, e.g. "The adapter "x" holds up to 65536 of 200000 bytes of an image and
// adds ...".
std::string CJ2435_ESP32_GUI::HeldPartText(const fdstate::AdapterKey& adapter) {
  fdstate::PartImage part;
  if (!m_firmwareState.Find(adapter.adapter, &part, adapter.unit)) return "";
  return "The adapter " + fdmenu::ShownText(fdstate::DescribePart(part)) +
         " of an image and adds every chunk it receives to them until it is powered off, so further updates of it "
         "are refused until then: " + kPowerCycle;
}

// Covers all records, not only the connected adapter's: one record reads as a sentence, several as
// a list.
std::string CJ2435_ESP32_GUI::HeldPartsAtStartUp() {
  const std::vector<fdstate::PartImage> parts = m_firmwareState.Records();
  if (parts.empty()) return "";
  std::string text = parts.size() == 1 ? "A firmware update stopped part-way. The adapter "
                                       : "Firmware updates stopped part-way. These adapters hold part of an image:";
  for (const fdstate::PartImage& part : parts) {
    text += (parts.size() == 1 ? "" : "\n- ") + fdmenu::ShownText(fdstate::DescribePart(part)) +
            (parts.size() == 1 ? " of an image." : ".");
  }
  return text + "\nAn adapter adds every chunk it receives to its part until it is powered off, so the tool refuses "
                "to update it until then: " + kPowerCycle;
}

// Reads the device information over the open channel into a zero-filled 4 KiB buffer, taken as a C
// string, then derives both identities; on false adapter is left unchanged.
bool CJ2435_ESP32_GUI::IdentifyAdapter(fdstate::AdapterKey* adapter) {
  std::vector<char> info(4096, '\0');
  if (CJ2534Client::GetInstance()->ReadDeviceInfo(m_ulChannelID, info.data(), info.size()) != STATUS_NOERROR) {
    return false;
  }
  adapter->adapter = fdstate::AdapterIdentity(info.data());
  adapter->unit = fdstate::UnitIdentity(m_strDeviceName);
  return true;
}

namespace {
// Why the records cannot be told apart from the connected adapter: its
// own identity is unknown (by its interface), or a record names none of
// the same kind.
std::string UnknownUnitCause(const std::string& deviceName, const fdstate::AdapterKey& adapter) {
  // When this adapter has an identity of its own, the records lacking one are the reason;
  // otherwise the reason depends on how it is reached.
  if (!fdstate::OwnIdentityKind(adapter.unit).empty()) {
    return "the update was made over another kind of link, or where the tool could not read which unit it was";
  }
  if (!adapter.unit.empty()) return "it is reached at an address, which names the link, not the adapter";
  if (deviceName == "VRX_WIFI_MQTT_J2534") return "no MQTT device identifier is set up";
  if (deviceName == "VRX_WIFIAP_J2534") return "it is reached at the access point's default address";
  return "the USB serial number of its port cannot be read, or several adapters are plugged in";
}
}  // namespace

bool CJ2435_ESP32_GUI::ConfirmNoHeldPart(const fdstate::AdapterKey& adapter) {
  // Records whose adapter text matches and that the unit cannot rule out (see MayBe).
  const std::vector<fdstate::PartImage> parts = m_firmwareState.Matching(adapter);
  if (parts.empty()) return true;
  // Only a record of this very unit is about this adapter for sure; any
  // other match may be another adapter of the same device information.
  const bool exact = parts.size() == 1 && fdstate::IsExactly(parts[0], adapter);
  std::string question;
  if (parts.size() == 1) {
    question = "This adapter, " + fdmenu::ShownText(fdstate::DescribePart(parts[0])) +
               " of a firmware image from an update that stopped part-way.";
  } else {
    question = "This adapter may be one of these, which hold part of a firmware image from an update that stopped "
               "part-way:";
    for (const fdstate::PartImage& part : parts) question += "\n- " + fdmenu::ShownText(fdstate::DescribePart(part));
  }
  if (!exact) {
    question += "\nThe tool cannot tell adapters with this device information apart (" +
                UnknownUnitCause(m_strDeviceName, adapter) + "), so it refuses to update every one of them.";
  }
  question += " An adapter adds every chunk it receives to its part until it is powered off, so the tool refuses "
              "to update it until then: " + std::string(kPowerCycle) +
              "\n\nWas the adapter unplugged from USB and from the vehicle, and so powered off and on, since the "
              "update stopped" +
              (exact ? std::string("?") : std::string(" (each adapter with this device information)?"));
  // Answering "Not yet" keeps the records and stops the update.
  if (!guihook::AskConfirm(question, "Not yet", "&Powered off and on")) return false;
  // Every matching record is removed, since the user confirmed for each; the first failure stops
  // here, and the removals before it stay done.
  for (const fdstate::PartImage& part : parts) {
    if (!m_firmwareState.Remove(part.adapter, part.unit)) {
      guihook::ShowAlert("The tool could not remove its record of the adapter's part image from " +
                         m_firmwareState.Places() +
                         "; updates of the adapter stay refused. Start the tool with administrator rights (as Wifi "
                         "Config does) or make that file writable for you, and confirm again.");
      return false;
    }
  }
  return true;
}

// m_bTransferring also makes HandOverElevated set a hand-over stop; the two buttons are the ways
// to start a second transfer or Wifi Config meanwhile.
void CJ2435_ESP32_GUI::SetTransferring(bool on) {
  m_bTransferring = on;
  if (on) {
    m_pFwUpdate->deactivate();
    m_pWifiConfig->deactivate();
  } else {
    m_pFwUpdate->activate();
    m_pWifiConfig->activate();
  }
}

// The checks run in order: the channel and adapter, then the user clears any held parts, then the
// version's file is found, and only then does the transfer run. Afterwards the window leaves when
// Exit or the close box came during the transfer.
void CJ2435_ESP32_GUI::cb_FwUpdate(Fl_Widget*, void* data) {
  guihook::CallbackScope scope("cb_FwUpdate");
  CJ2435_ESP32_GUI* self = Self(data);
  if (self->m_bTransferring) return;  // one transfer at a time
  if (self->m_ulChannelID == 0 || !self->m_bConnected) {
    guihook::ShowAlert("Please connect with device");
    return;
  }
  fdstate::AdapterKey adapter;
  if (!self->IdentifyAdapter(&adapter)) {
    guihook::ShowAlert("Please connect with device");
    return;
  }
  // The chunks a stopped transfer left would become part of this image.
  if (!self->ConfirmNoHeldPart(adapter)) return;
  std::string path, key;
  const std::string version = self->m_pVersionItems ? self->m_pVersionItems->Text() : std::string();
  if (!self->FindFirmwareEntry(version, path, key)) {
    guihook::ShowAlert("No firmware catalogue is loaded (AppConfig.dfu).");
    return;
  }
  // An empty path also covers a version not found in the catalogue.
  if (path.empty() || !CBoostFileUtils::GetInstance()->FileExists(path)) {
    guihook::ShowAlert("File Not Found!");
    return;
  }
  if (self->TransferFirmware(self->m_ulChannelID, path, key, adapter)) {
    guihook::ShowAlert("Software Update Done. Please reset device");
  }
  if (self->m_bLeaveAfterTransfer) {
    // Exit or the close box came during the transfer; its stop was shown.
    self->m_bLeaveAfterTransfer = false;
    // Leave runs only after the transfer's own alert was shown, with the exit code set earlier.
    self->Leave(self->ExitCode(), false);
  }
}
