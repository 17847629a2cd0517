/*
 * Supplies the tool's shared settings: the log file path, the MQTT user and password defaults read
 * from the application's settings with built-in fallbacks, password encryption under a passphrase
 * derived from the application id, and a title stamped with the build date and time. The password
 * reader and EncryptPasswordSetting use the same passphrase and the same third Cipher argument.
 */
#include "flintdesk/ToolSettings.h"

#include <cstdio>

#include "appservices/AppConfig.h"
#include "appservices/ToolUtil.h"
#include "common/Cipher.h"
#include "platform/shell.h"
#include "platform/winapi.h"

namespace fdsettings {

const char kMqttSection[] = "MQTT";
const char kMqttUserKey[] = "User";
const char kMqttPasswordKey[] = "Password";
const char kBuiltInMqttUser[] = "root";
const char kDownloadSite1[] = "https://downloads.ledgrin.example/flintdesk";
const char kDownloadSite2[] = "https://mirror.ledgrin.example/flintdesk";

namespace {
// Built-in default of the MQTT password setting.
const char kBuiltInMqttPassword[] = "frotle";

std::string Passphrase() { return toolutil::MakeIdText(appconfig::AppIdText()); }
}  // namespace

std::string DefaultLogFilePath() {
  char folder[MAX_PATH + 1] = {0};
  // When the common documents folder cannot be found, the log goes to a fixed folder instead.
  if (SHGetFolderPathA(nullptr, CSIDL_COMMON_DOCUMENTS, nullptr, 0, folder) != S_OK) {
    return plat::JoinPath("/var/lib/tidelink/public", "j2534_API.log");
  }
  return plat::JoinPath(folder, "j2534_API.log");
}

std::string MqttDefaultUser() {
  return appconfig::ReadSetting(kMqttSection, kMqttUserKey, kBuiltInMqttUser);
}

std::string MqttDefaultPassword() {
  const std::string stored = appconfig::ReadSetting(kMqttSection, kMqttPasswordKey, "");
  // An empty or absent stored value falls back to the built-in password; any stored value is taken
  // as cipher text and decrypted.
  if (stored.empty()) return kBuiltInMqttPassword;
  Cipher cipher;
  return cipher.Decrypt(stored, Passphrase(), true);
}

std::string EncryptPasswordSetting(const std::string& plain) {
  Cipher cipher;
  return cipher.Encrypt(plain, Passphrase(), true);
}

std::string VersionTitle(const char* name, const char* version, bool blankAfterComma) {
  char title[256];
  // __DATE__ and __TIME__ are the build's, not the call's; a title longer than 255 characters is
  // cut short by snprintf.
  snprintf(title, sizeof(title), blankAfterComma ? "%s(Ver:%s, Date:%s-%s)" : "%s(Ver:%s,Date:%s-%s)",
           name, version, __DATE__, __TIME__);
  return title;
}

}  // namespace fdsettings
