/*
 * SAE J2534-1 (04.04) pass-thru interface of the tidelink library.
 *
 * Types, constants and prototypes as the J2534 04.04 interface declares
 * them: every field and argument is an `unsigned long` (64 bits on LP64
 * Linux), so applications written against the standard declarations load
 * this library unchanged. What goes to the adapter is always converted to
 * fixed-width little-endian words inside the library, whatever the size of
 * `unsigned long` here.
 *
 * Applications load the library at run time (dlopen / LoadLibraryA of the
 * registered FunctionLibrary path) and bind the fourteen PassThru* entry
 * points by name; the PTxxx function-pointer types below serve that.
 *
 * Vendor extensions of this adapter are gathered at the end of the file.
 */
#ifndef TIDELINK_J2534_H
#define TIDELINK_J2534_H

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define PTAPI __stdcall
#else
#define PTAPI
#endif

#if defined(_WIN32)
#define PTEXPORT __declspec(dllexport)
#else
#define PTEXPORT __attribute__((visibility("default")))
#endif

/* ------------------------------------------------------------------ message */

#define PASSTHRU_MSG_DATA_SIZE 4128

typedef struct {
  unsigned long ProtocolID;
  unsigned long RxStatus;
  unsigned long TxFlags;
  unsigned long Timestamp;
  unsigned long DataSize;
  unsigned long ExtraDataIndex;
  unsigned char Data[PASSTHRU_MSG_DATA_SIZE];
} PASSTHRU_MSG;

typedef struct {
  unsigned long Parameter;
  unsigned long Value;
} SCONFIG;

typedef struct {
  unsigned long NumOfParams;
  SCONFIG* ConfigPtr;
} SCONFIG_LIST;

typedef struct {
  unsigned long NumOfBytes;
  unsigned char* BytePtr;
} SBYTE_ARRAY;

/* ------------------------------------------------------------- protocol IDs */

#define J1850VPW 0x01
#define J1850PWM 0x02
#define ISO9141 0x03
#define ISO14230 0x04
#define CAN 0x05
#define ISO15765 0x06
#define SCI_A_ENGINE 0x07
#define SCI_A_TRANS 0x08
#define SCI_B_ENGINE 0x09
#define SCI_B_TRANS 0x0A

/* SAE J2534-2 protocol IDs that the library knows */
#define J1939_PS 0x800C
#define CAN_CH1 0x9000

/* ------------------------------------------------------------------- ioctls */

#define GET_CONFIG 0x01
#define SET_CONFIG 0x02
#define READ_VBATT 0x03
#define FIVE_BAUD_INIT 0x04
#define FAST_INIT 0x05
/* 0x06 is reserved */
#define CLEAR_TX_BUFFER 0x07
#define CLEAR_RX_BUFFER 0x08
#define CLEAR_PERIODIC_MSGS 0x09
#define CLEAR_MSG_FILTERS 0x0A
#define CLEAR_FUNCT_MSG_LOOKUP_TABLE 0x0B
#define ADD_TO_FUNCT_MSG_LOOKUP_TABLE 0x0C
#define DELETE_FROM_FUNCT_MSG_LOOKUP_TABLE 0x0D
#define READ_PROG_VOLTAGE 0x0E

/* ------------------------------------------------- configuration parameters */

#define DATA_RATE 0x01
#define LOOPBACK 0x03
#define NODE_ADDRESS 0x04
#define NETWORK_LINE 0x05
#define P1_MIN 0x06
#define P1_MAX 0x07
#define P2_MIN 0x08
#define P2_MAX 0x09
#define P3_MIN 0x0A
#define P3_MAX 0x0B
#define P4_MIN 0x0C
#define P4_MAX 0x0D
#define W1 0x0E
#define W2 0x0F
#define W3 0x10
#define W4 0x11
#define W5 0x12
#define TIDLE 0x13
#define TINIL 0x14
#define TWUP 0x15
#define PARITY 0x16
#define BIT_SAMPLE_POINT 0x17
#define SYNC_JUMP_WIDTH 0x18
#define W0 0x19
#define T1_MAX 0x1A
#define T2_MAX 0x1B
#define T4_MAX 0x1C
#define T5_MAX 0x1D
#define ISO15765_BS 0x1E
#define ISO15765_STMIN 0x1F
#define DATA_BITS 0x20
#define FIVE_BAUD_MOD 0x21
#define BS_TX 0x22
#define STMIN_TX 0x23
#define T3_MAX 0x24
#define ISO15765_WFT_MAX 0x25

/* ------------------------------------------------------------------ filters */

#define PASS_FILTER 0x01
#define BLOCK_FILTER 0x02
#define FLOW_CONTROL_FILTER 0x03

/* --------------------------------------------------------- PassThruConnect */

#define CAN_29BIT_ID 0x00000100
#define ISO9141_NO_CHECKSUM 0x00000200
#define CAN_ID_BOTH 0x00000800
#define ISO9141_K_LINE_ONLY 0x00001000

/* ---------------------------------------------------------------- RxStatus */

#define TX_MSG_TYPE 0x00000001
#define START_OF_MESSAGE 0x00000002
#define RX_BREAK 0x00000004
#define TX_INDICATION 0x00000008
#define ISO15765_PADDING_ERROR 0x00000010
#define ISO15765_ADDR_TYPE 0x00000080
/* CAN_29BIT_ID 0x00000100 as above */

/* ----------------------------------------------------------------- TxFlags */

#define ISO15765_FRAME_PAD 0x00000040
/* ISO15765_ADDR_TYPE 0x00000080 as above */
/* CAN_29BIT_ID 0x00000100 as above */
#define WAIT_P3_MIN_ONLY 0x00000200
#define SW_CAN_HV_TX 0x00000400
#define SCI_MODE 0x00400000
#define SCI_TX_VOLTAGE 0x00800000

/* ------------------------------------------------- programming voltages */

#define SHORT_TO_GROUND 0xFFFFFFFE
#define VOLTAGE_OFF 0xFFFFFFFF

/* ------------------------------------------------------------ status codes */

#define STATUS_NOERROR 0x00
#define ERR_NOT_SUPPORTED 0x01
#define ERR_INVALID_CHANNEL_ID 0x02
#define ERR_INVALID_PROTOCOL_ID 0x03
#define ERR_NULL_PARAMETER 0x04
#define ERR_INVALID_IOCTL_VALUE 0x05
#define ERR_INVALID_FLAGS 0x06
#define ERR_FAILED 0x07
#define ERR_DEVICE_NOT_CONNECTED 0x08
#define ERR_TIMEOUT 0x09
#define ERR_INVALID_MSG 0x0A
#define ERR_INVALID_TIME_INTERVAL 0x0B
#define ERR_EXCEEDED_LIMIT 0x0C
#define ERR_INVALID_MSG_ID 0x0D
#define ERR_DEVICE_IN_USE 0x0E
#define ERR_INVALID_IOCTL_ID 0x0F
#define ERR_BUFFER_EMPTY 0x10
#define ERR_BUFFER_FULL 0x11
#define ERR_BUFFER_OVERFLOW 0x12
#define ERR_PIN_INVALID 0x13
#define ERR_CHANNEL_IN_USE 0x14
#define ERR_MSG_PROTOCOL_ID 0x15
#define ERR_INVALID_FILTER_ID 0x16
#define ERR_NO_FLOW_CONTROL 0x17
#define ERR_NOT_UNIQUE 0x18
#define ERR_INVALID_BAUDRATE 0x19
#define ERR_INVALID_DEVICE_ID 0x1A

/* ------------------------------------------------------------- the exports */

PTEXPORT long PTAPI PassThruOpen(void* pName, unsigned long* pDeviceID);
PTEXPORT long PTAPI PassThruClose(unsigned long DeviceID);
PTEXPORT long PTAPI PassThruConnect(unsigned long DeviceID, unsigned long ProtocolID,
                                    unsigned long Flags, unsigned long BaudRate,
                                    unsigned long* pChannelID);
PTEXPORT long PTAPI PassThruDisconnect(unsigned long ChannelID);
PTEXPORT long PTAPI PassThruReadMsgs(unsigned long ChannelID, PASSTHRU_MSG* pMsg,
                                     unsigned long* pNumMsgs, unsigned long Timeout);
PTEXPORT long PTAPI PassThruWriteMsgs(unsigned long ChannelID, PASSTHRU_MSG* pMsg,
                                      unsigned long* pNumMsgs, unsigned long Timeout);
PTEXPORT long PTAPI PassThruStartPeriodicMsg(unsigned long ChannelID, PASSTHRU_MSG* pMsg,
                                             unsigned long* pMsgID, unsigned long TimeInterval);
PTEXPORT long PTAPI PassThruStopPeriodicMsg(unsigned long ChannelID, unsigned long MsgID);
PTEXPORT long PTAPI PassThruStartMsgFilter(unsigned long ChannelID, unsigned long FilterType,
                                           PASSTHRU_MSG* pMaskMsg, PASSTHRU_MSG* pPatternMsg,
                                           PASSTHRU_MSG* pFlowControlMsg,
                                           unsigned long* pFilterID);
PTEXPORT long PTAPI PassThruStopMsgFilter(unsigned long ChannelID, unsigned long FilterID);
PTEXPORT long PTAPI PassThruSetProgrammingVoltage(unsigned long DeviceID, unsigned long PinNumber,
                                                  unsigned long Voltage);
PTEXPORT long PTAPI PassThruReadVersion(unsigned long DeviceID, char* pFirmwareVersion,
                                        char* pDllVersion, char* pApiVersion);
/* PassThruGetLastError (any thread, takes no lock): writes a text (at most
 * 79 characters and the NUL; "" when there is none) and returns
 * STATUS_NOERROR, or ERR_NULL_PARAMETER for a NULL buffer. After a call
 * of this thread failed (any result but STATUS_NOERROR and
 * ERR_BUFFER_EMPTY), the first PassThruGetLastError of the thread gives
 * that failure's text: the adapter's refusal, a report of dropped queued
 * messages, the library's own reason, or, without one, the text of the
 * status ("ERR_TIMEOUT: ..."); then the rest of that call's texts, newest
 * first; then the texts the channels queued (answers to queued commands,
 * refusals of writes sent with Timeout 0, adapter notices), oldest first.
 * Each text is given once, except that every thread whose failure it
 * explains gets it. The library's own texts fit whole; a longer adapter
 * text is cut at 79 characters. */
PTEXPORT long PTAPI PassThruGetLastError(char* pErrorDescription);
PTEXPORT long PTAPI PassThruIoctl(unsigned long ChannelID, unsigned long IoctlID, void* pInput,
                                  void* pOutput);

/* Function-pointer types for applications that bind the entry points. */
typedef long(PTAPI* PTOPEN)(void*, unsigned long*);
typedef long(PTAPI* PTCLOSE)(unsigned long);
typedef long(PTAPI* PTCONNECT)(unsigned long, unsigned long, unsigned long, unsigned long,
                               unsigned long*);
typedef long(PTAPI* PTDISCONNECT)(unsigned long);
typedef long(PTAPI* PTREADMSGS)(unsigned long, PASSTHRU_MSG*, unsigned long*, unsigned long);
typedef long(PTAPI* PTWRITEMSGS)(unsigned long, PASSTHRU_MSG*, unsigned long*, unsigned long);
typedef long(PTAPI* PTSTARTPERIODICMSG)(unsigned long, PASSTHRU_MSG*, unsigned long*,
                                        unsigned long);
typedef long(PTAPI* PTSTOPPERIODICMSG)(unsigned long, unsigned long);
typedef long(PTAPI* PTSTARTMSGFILTER)(unsigned long, unsigned long, PASSTHRU_MSG*, PASSTHRU_MSG*,
                                      PASSTHRU_MSG*, unsigned long*);
typedef long(PTAPI* PTSTOPMSGFILTER)(unsigned long, unsigned long);
typedef long(PTAPI* PTSETPROGRAMMINGVOLTAGE)(unsigned long, unsigned long, unsigned long);
typedef long(PTAPI* PTREADVERSION)(unsigned long, char*, char*, char*);
typedef long(PTAPI* PTGETLASTERROR)(char*);
typedef long(PTAPI* PTIOCTL)(unsigned long, unsigned long, void*, void*);

/* ========================================================================
 * Vendor extensions of the ESP32-S3 adapter
 * ======================================================================== */

/* Text buffers: PassThruReadVersion fills each of its three texts with at
 * most 80 characters including the NUL; PassThruGetLastError writes at most
 * 79 characters and the NUL. */
#define TL_J2534_TEXT_SIZE 80

/* Device names accepted by PassThruOpen (which of them open which path
 * depends on the build profile of the library file). */
#define TL_DEVICE_USB "VRX_USB_J2534"
#define TL_DEVICE_UDS_SIM "VRX_USB_J2534_UDS_SIM"
#define TL_DEVICE_WIFI_AP "VRX_WIFIAP_J2534"
#define TL_DEVICE_WIFI_MQTT "VRX_WIFI_MQTT_J2534"
#define TL_DEVICE_WIFI_MQTT_CAN0 "VRX_WIFI_MQTT_J2534_CAN0"
#define TL_DEVICE_WIFI_MQTT_CAN1 "VRX_WIFI_MQTT_J2534_CAN1"
#define TL_DEVICE_WIFI_AP_CAN0 "VRX_WIFI_AP_J2534_CAN0"
#define TL_DEVICE_WIFI_AP_CAN1 "VRX_WIFI_AP_J2534_CAN1"

/* The DeviceID of an opened adapter, and the vendor ProtocolIDs. */
#define TL_DEVICE_ID_ESP32_S3 0xF002
#define TL_PROTOCOL_ADAPTER 0xF001    /* the adapter itself: vendor ioctls */
#define TL_PROTOCOL_ECU_SIM 0xF002    /* ECU simulation on the CAN bus */
#define TL_PROTOCOL_SIM_TABLE 0x1F    /* messages of the simulator table upload */

/* Vendor IoctlIDs on the adapter channel (ChannelID 0xF002F001, from
 * PassThruConnect with ProtocolID TL_PROTOCOL_ADAPTER).
 *
 * pInput: NULL or a NUL-terminated base64 text of the command's payload.
 * pOutput: NULL or a buffer that receives the adapter's reply as base64
 * text and a NUL. The reply is at most 4128 bytes, so the output is at most
 * TL_VENDOR_IOCTL_OUTPUT_SIZE (5505) bytes: every pOutput buffer must
 * provide that room.
 * Results: 0 reply received; ERR_TIMEOUT no reply; ERR_FAILED the adapter
 * refused (pOutput then holds the base64 of its failure text); 0xFFF0 the
 * adapter reported a damaged frame on every try; ERR_INVALID_MSG a required
 * input was NULL; ERR_NOT_SUPPORTED unknown IoctlID. */
#define TL_VENDOR_IOCTL_OUTPUT_SIZE 5505
#define TL_DEVICE_CRC_ERROR 0xFFF0 /* "Data Frame CRC Error" on every try */

#define FW_COMMAND 0xA005
#define FW_CHUNK 0xA006
#define READ_DEVICE_INFO 0xA102 /* reply: JSON {"seed", "mcu_info", "version"} */
#define SEND_DEVICE_KEY 0xA107
#define SET_WIFI_SSID 0xF1001
#define SET_WIFI_PASSWORD 0xF1002
#define SET_STATIC_IP 0xF1003
#define SET_GATEWAY 0xF1004
#define SET_SUBNET 0xF1005
#define SET_NETWORK_MODE 0xF1011
#define SET_MQTT_SERVER 0xF1030
#define SET_MQTT_PORT 0xF1031
#define SET_MQTT_USER 0xF1032
#define SET_MQTT_PASSWORD 0xF1033
#define SET_SIM_ISO15765_LOG 0xF6001
#define SET_SIM_TX_ID 0xF6002
#define SET_SIM_RX_ID 0xF6003
#define SET_SIM_BAUD 0xF6004
#define SET_SIM_CAN_TX_PIN 0xF6005
#define SET_SIM_CAN_RX_PIN 0xF6006
#define SET_SIM_ISO14229_LOG 0xF8001

#ifdef __cplusplus
}
#endif

#endif /* TIDELINK_J2534_H */
