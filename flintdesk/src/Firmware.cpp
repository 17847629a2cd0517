// Firmware catalogue (AppConfig.dfu) and the chunked transfer of an image.
#include <FL/Fl.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Input_Choice.H>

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
#include "appservices/BlowfishFile.h"
#include "appservices/CCurl_Util.h"
#include "common/BoostFileUtils.h"
#include "flintdesk/GuiTestHook.h"
#include "flintdesk/MainWindow.h"
#include "flintdesk/MenuText.h"
#include "platform/shell.h"

namespace {
constexpr size_t kChunkSize = 1024;
const char kHoldsPart[] = "The adapter holds part of an image; restart it before updating again";

// Marks the window busy with a transfer for the scope's life.
class TransferScope {
 public:
  explicit TransferScope(CJ2435_ESP32_GUI& w) : m_w(w) { m_w.SetTransferring(true); }
  ~TransferScope() { m_w.SetTransferring(false); }

 private:
  CJ2435_ESP32_GUI& m_w;
};
}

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

bool CJ2435_ESP32_GUI::LoadFirmwareCatalog(const std::string& path, const std::string& passphrase,
                                           bool download, Fl_Input_Choice* choice) {
  // Its construction reads (or writes the defaults of) AppConfig.ini.
  std::unique_ptr<CCurl_Util> settings(new CCurl_Util());
  if (!PathFileExistsA(path.c_str())) return false;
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
        record.uFileCrc32 = boost::lexical_cast<uint32_t>(e.get<std::string>("FileCRC"));
        if (choice != nullptr && e.get<std::string>("AppType") == "Embedded") {
          if (own) {
            m_pVersionItems->Add(entry.FwVersionInfo);
          } else {
            const int index = choice->menubutton()->add("\x01");
            if (index >= 0) {
              choice->menubutton()->replace(index, fdmenu::MenuLabel(fdmenu::ShownText(entry.FwVersionInfo)).c_str());
            }
          }
        }
        if (download && m_pHttp != nullptr) {
          record.strRemoteFileName = entry.RemotefileName;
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
  if (download && m_pHttp != nullptr && m_pHttp->StartDownloadService()) {
    std::string status;
    while (m_pHttp->GetDownloadStatus(status)) {
      if (!status.empty()) ShowInfo(status);
      Fl::check();
    }
  }
  if (choice != nullptr && choice->menubutton()->size() > 1) {
    if (own) m_pVersionItems->Select(0);
    else choice->value(0);
  }
  return true;
}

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

std::string CJ2435_ESP32_GUI::ProgressText(size_t remaining, size_t total) {
  const float quotient = float(remaining) / float(total);
  const long percent = 100 - long(std::floor(double(quotient) * 100.0));
  char text[64];
  snprintf(text, sizeof(text), "Download:%ld%s", percent, " %");
  return text;
}

bool CJ2435_ESP32_GUI::TransferFirmware(unsigned long channelID, const std::string& path, const std::string& key) {
  std::string image;
  if (!appservices::ReadBlowfishFile(path, key, image)) {
    // Nothing was sent, so no transfer is closed.
    guihook::ShowAlert("Invalid file!");
    return false;
  }
  CJ2534Client* client = CJ2534Client::GetInstance();
  const size_t total = image.size();
  size_t offset = 0;
  std::vector<unsigned char> buffer(4096);
  m_eStop = TransferStop::kRunning;
  // Anything that would start a second transfer, or pull the device away
  // unannounced, waits: the window loop runs between the chunks.
  TransferScope busy(*this);
  while (true) {
    const size_t remaining = total - offset;
    const size_t count = remaining > kChunkSize ? kChunkSize : remaining;
    if (count == 0) break;
    std::fill(buffer.begin(), buffer.end(), 0);
    std::memcpy(buffer.data(), image.data() + offset, count);
    long status = 0;
    if (m_eStop != TransferStop::kRunning || !client->SendFwChunk(channelID, uint16_t(count), buffer.data(), &status)) {
      ReportStoppedTransfer(offset, total, status);
      return false;
    }
    offset += count;
    m_bAdapterHoldsPart = true;  // until the closing command succeeds
    if (offset == total) break;  // the last chunk shows no progress
    ShowInfo(ProgressText(total - offset, total));
    Fl::check();
  }
  long status = 0;
  if (m_eStop != TransferStop::kRunning || !client->SendFwCommand(channelID, 0, "", &status)) {
    if (m_eStop != TransferStop::kRunning) {
      ReportStoppedTransfer(offset, total, status);
      return false;
    }
    char text[128];
    snprintf(text, sizeof(text), "Firmware update failed: the device refused to complete it (error %ld).", status);
    if (status == ERR_DEVICE_NOT_CONNECTED) m_bAdapterGone = true;
    guihook::ShowAlert(std::string(text) + "\n" + kHoldsPart);
    return false;
  }
  m_bAdapterHoldsPart = false;
  return true;
}

void CJ2435_ESP32_GUI::ReportStoppedTransfer(size_t offset, size_t total, long status) {
  ShowInfo("Download failed");
  std::string cause;
  char where[96];
  snprintf(where, sizeof(where), " at byte %zu of %zu", offset, total);
  switch (m_eStop) {
    case TransferStop::kDisconnect:
      cause = std::string("Firmware update cancelled by Disconnect") + where + ".";
      break;
    case TransferStop::kExit:
      cause = std::string("Firmware update cancelled by Exit") + where + ".";
      break;
    case TransferStop::kRunning:
      if (status == ERR_DEVICE_NOT_CONNECTED) {
        m_bAdapterGone = true;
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
  if (m_bAdapterHoldsPart) cause += std::string("\n") + kHoldsPart;
  // No alert once the main window is closed (Exit during the transfer).
  if (shown()) guihook::ShowAlert(cause);
  else if (guihook::Enabled()) guihook::Record("INFO", cause);
}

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

void CJ2435_ESP32_GUI::cb_FwUpdate(Fl_Widget*, void* data) {
  guihook::CallbackScope scope("cb_FwUpdate");
  CJ2435_ESP32_GUI* self = Self(data);
  if (self->m_bTransferring) return;  // one transfer at a time
  if (self->m_ulChannelID == 0 || !self->m_bConnected) {
    guihook::ShowAlert("Please connect with device");
    return;
  }
  if (self->m_bAdapterHoldsPart) {
    // The adapter's commands only add chunks and close the image: the
    // chunks it kept from the stopped transfer would become part of the
    // next image, so nothing is sent until it was restarted.
    guihook::ShowAlert(kHoldsPart);
    return;
  }
  std::vector<char> info(4096, '\0');
  if (CJ2534Client::GetInstance()->ReadDeviceInfo(self->m_ulChannelID, info.data(), info.size()) != STATUS_NOERROR) {
    guihook::ShowAlert("Please connect with device");
    return;
  }
  std::string path, key;
  const std::string version = self->m_pVersionItems ? self->m_pVersionItems->Text() : std::string();
  if (!self->FindFirmwareEntry(version, path, key)) {
    guihook::ShowAlert("No firmware catalogue is loaded (AppConfig.dfu).");
    return;
  }
  if (path.empty() || !CBoostFileUtils::GetInstance()->FileExists(path)) {
    guihook::ShowAlert("File Not Found!");
    return;
  }
  if (self->TransferFirmware(self->m_ulChannelID, path, key)) {
    guihook::ShowAlert("Software Update Done. Please reset device");
  }
}
