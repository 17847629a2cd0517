/*
 * Finds the application's INI file in the executable's folder and reads settings from it. A
 * missing file, key or value falls back to a built-in text. Key texts for containers are made by
 * hashing a text with CRC-64 and writing the result as a decimal number.
 */
#include "appservices/AppConfig.h"

#include "appservices/CFltfDBUtil.h"
#include "common/CrcUtil.h"
#include "platform/winapi.h"

namespace appconfig {

const char kIniFileName[] = "AppConfig.ini";
const char kBuiltInServer[] = "https://server.ledgrin.example";
const char kBuiltInAppIdText[] = "3F6C2A91-7B4E-4D08-9C15-E2A7B05D8C34";
const char kBuiltInCatalogAppId[] = "8d1e4b7a-25c3-4f96-b0a8-6e3d9c71f250";
const char kKeysSection[] = "APP_KEYS";
const char kAppIdKey[] = "AppIdText";
const char kCatalogAppIdKey[] = "CatalogAppId";
const char kCAFileKey[] = "HttpCAFile";
const char kMaxReplyKey[] = "HttpMaxReply";
const char kMaxDownloadKey[] = "HttpMaxDownload";
const char kLowSpeedLimitKey[] = "HttpLowSpeedLimit";
const char kLowSpeedTimeKey[] = "HttpLowSpeedTime";

std::string IniPath() {
  CFltfDBUtil util;
  return plat::JoinPath(util.GetExeFolder(), kIniFileName);
}

std::string ReadSetting(const std::string& section, const std::string& key,
                        const std::string& fallback) {
  // A fresh utility object is made for each read, so calls keep no state between them.
  CFltfDBUtil util;
  std::string value = util.ReadIniString(IniPath(), section, key);
  // The two marker texts that ReadIniString returns for a missing file or key count as absent, as
  // does an empty value, so all three give the fallback.
  if (value == "File Not Found" || value == "Error" || value.empty()) return fallback;
  return value;
}

std::string AppIdText() { return ReadSetting(kKeysSection, kAppIdKey, kBuiltInAppIdText); }

std::string ContainerKeyText(const std::string& text) {
  // The 64-bit CRC of the raw bytes is written in decimal, so the key text is 1 to 20 digits long.
  return std::to_string(CrcUtil::GetInstance()->Crc64(text.data(), text.size()));
}

std::string CatalogKeyText(const std::string& passphrase) {
  // A non-empty passphrase takes precedence; only an empty one uses the configured or built-in
  // catalogue ID.
  if (!passphrase.empty()) return ContainerKeyText(passphrase);
  return ContainerKeyText(ReadSetting(kKeysSection, kCatalogAppIdKey, kBuiltInCatalogAppId));
}

}  // namespace appconfig
