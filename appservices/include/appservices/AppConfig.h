// Settings of the tool programs in AppConfig.ini beside the program.
//
// Besides the HTTP keys of the HTTP service, the file holds (all optional):
//   [HTTP_SERVER] HttpCAFile    CA bundle that verifies the servers' certificates
//                               (empty or absent: the system's CA store)
//   [HTTP_SERVER] HttpMaxReply, HttpMaxDownload, HttpLowSpeedLimit,
//                 HttpLowSpeedTime   transfer limits (see CCurl_Util.h)
//   [APP_KEYS]    AppIdText     identifier text whose CRC-32 is the passphrase of
//                               the encrypted values of this file
//   [APP_KEYS]    CatalogAppId  identifier text from which the key of the
//                               firmware catalogue container is made
// A missing key means the built-in value.
#pragma once

#include <cstdint>
#include <string>

namespace appconfig {

extern const char kIniFileName[];          // "AppConfig.ini"
extern const char kBuiltInServer[];        // built-in HTTPS base URL (no trailing separator)
extern const char kBuiltInAppIdText[];     // built-in application identifier text
extern const char kBuiltInCatalogAppId[];  // built-in identifier of the catalogue key
extern const char kKeysSection[];          // "APP_KEYS"
extern const char kAppIdKey[];             // "AppIdText"
extern const char kCatalogAppIdKey[];      // "CatalogAppId"
extern const char kCAFileKey[];            // "HttpCAFile" (section HTTP_SERVER)
extern const char kMaxReplyKey[];          // "HttpMaxReply" (section HTTP_SERVER)
extern const char kMaxDownloadKey[];       // "HttpMaxDownload" (section HTTP_SERVER)
extern const char kLowSpeedLimitKey[];     // "HttpLowSpeedLimit" (section HTTP_SERVER)
extern const char kLowSpeedTimeKey[];      // "HttpLowSpeedTime" (section HTTP_SERVER)

// Program folder joined with "AppConfig.ini".
std::string IniPath();
// Value of section/key in AppConfig.ini, or fallback when the file or key is
// missing or the value is empty.
std::string ReadSetting(const std::string& section, const std::string& key,
                        const std::string& fallback);
// The application identifier text (setting or built-in).
std::string AppIdText();
// Key text of an encrypted container: the unsigned decimal text of the
// CRC-64 (initial value 0) over the characters of text.
std::string ContainerKeyText(const std::string& text);
// Key text of the firmware catalogue: made from passphrase, or, when that is
// empty, from the CatalogAppId setting (built-in default).
std::string CatalogKeyText(const std::string& passphrase);

}  // namespace appconfig
