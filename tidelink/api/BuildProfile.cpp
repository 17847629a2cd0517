/*
 * Picks the adapter's CAN pins and the name fragments at compile time from TL_CAN_PORT and
 * TL_PROFILE_KIND, and builds the one constant profile that ActiveBuildProfile returns. An unset
 * or out-of-range macro stops the build.
 */
#include "api/BuildProfile.h"

#if !defined(TL_PROFILE_KIND) || !defined(TL_CAN_PORT)
#error "TL_PROFILE_KIND (0 USB, 1 Wi-Fi MQTT, 2 Wi-Fi access point) and TL_CAN_PORT (0, 1) must be set"
#endif

namespace tl {
namespace {

#if TL_CAN_PORT == 1
constexpr uint16_t kCanRx = 41;
constexpr uint16_t kCanTx = 42;
#define TL_PORT_SUFFIX "CAN1"
#define TL_FILE_PORT "can1"
#elif TL_CAN_PORT == 0
constexpr uint16_t kCanRx = 48;
constexpr uint16_t kCanTx = 45;
#define TL_PORT_SUFFIX "CAN0"
#define TL_FILE_PORT "can0"
#else
#error "TL_CAN_PORT must be 0 or 1"
#endif

#if TL_PROFILE_KIND == 0
#define TL_FILE_KIND "usb"
#elif TL_PROFILE_KIND == 1
#define TL_FILE_KIND "mqtt"
#elif TL_PROFILE_KIND == 2
#define TL_FILE_KIND "ap"
#else
#error "TL_PROFILE_KIND must be 0, 1 or 2"
#endif

// Adjacent string literals join at compile time, so TL_PROFILE_KIND 1 with TL_CAN_PORT 0 gives the
// file name libtidelink_mqtt_can0.so.
const BuildProfile kProfile = {
    static_cast<ProfileKind>(TL_PROFILE_KIND),
    TL_CAN_PORT,
    kCanRx,
    kCanTx,
    "VRX_WIFI_AP_J2534_" TL_PORT_SUFFIX,
    "VRX_WIFI_MQTT_J2534_" TL_PORT_SUFFIX,
    "libtidelink_" TL_FILE_KIND "_" TL_FILE_PORT ".so",
};

}  // namespace

const BuildProfile& ActiveBuildProfile() { return kProfile; }

}  // namespace tl
