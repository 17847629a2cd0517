// Settings of the device tool and the Linux places of its Windows paths.
//
//   Windows                                     Linux
//   C:\Users\Public\Documents\j2534_API.log     $TIDELINK_PUBLIC_DOCUMENTS/j2534_API.log, else
//                                               /var/lib/tidelink/public/j2534_API.log
//   <program folder>\AppConfig.dfu, \AppConfig.ini, \images\off.jpg, firmware folders
//                                               the program's folder, or $TIDELINK_HOST_DIR
//   %HOME%\j2534_api.log (file chooser preset)  $HOME/j2534_api.log
//
// MQTT defaults of the Wi-Fi settings window, in AppConfig.ini:
//   [MQTT] User      default user text            (built-in "root")
//   [MQTT] Password  Cipher text of the password  (built-in "frotle")
// The password setting is stored encrypted (the Cipher form of the other
// encrypted values of AppConfig.ini, passphrase from [APP_KEYS] AppIdText)
// and is never written to a log or shown in clear.
#pragma once

#include <string>

namespace fdsettings {

extern const char kMqttSection[];      // "MQTT"
extern const char kMqttUserKey[];      // "User"
extern const char kMqttPasswordKey[];  // "Password"
extern const char kBuiltInMqttUser[];  // "root"
extern const char kDownloadSite1[];
extern const char kDownloadSite2[];

// The library's default log file (Linux place of the public documents).
std::string DefaultLogFilePath();

// The MQTT defaults: setting, else built-in.
std::string MqttDefaultUser();
std::string MqttDefaultPassword();
// The stored form of a password setting (Cipher text).
std::string EncryptPasswordSetting(const std::string& plain);

// "%s(Ver:..., Date:%s-%s)" of a name with the build date and time.
std::string VersionTitle(const char* name, const char* version, bool blankAfterComma = true);

}  // namespace fdsettings
