// The library's own reasons for PassThruGetLastError that are not an
// adapter's text, in one place: each fits the application's 80-byte buffer
// whole (at most tl::lasterror::kMaxTextChars characters, formatted ones
// with their longest arguments); tests/device/reason_texts_test.cpp checks
// every one. A new reason goes here (or into device/DeviceProtocol.h beside
// the adapter's fixed texts) and into that test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tl {
namespace reason {

// CAN transmit thread.
constexpr const char* kSendFailed = "Send failed";
constexpr const char* kNotConfirmed = "No reply from the adapter: message not confirmed";
// Why a drain dropped the transmit queue.
constexpr const char* kDropAdapterSilent = "adapter silent or send refused";
constexpr const char* kDropDrainTooLong = "the drain passed its time limit";
constexpr const char* kDropShutDown = "channel shut down";
constexpr const char* kDropLinkRefused = "the link refused a send";
// A call in progress ended by the Close or Disconnect of its channel.
constexpr const char* kCallEndedClosing = "Call ended: the device or channel is closing";
constexpr const char* kCallEndedDisconnect = "Call ended: the channel is disconnecting";
// A direct command whose time ended while earlier calls' commands were still
// queued ahead of it (nothing sent).
constexpr const char* kQueueAhead = "Not sent: earlier commands still queued at the time limit";
// "<messages> queued messages not sent: <why>".
std::string QueueDropped(uint64_t messages, const char* why);
// A call whose own queued command was not done (dropped, or still queued
// behind earlier commands at its bound): "<what>: <why>", cut to fit.
std::string NotDone(const char* what, const std::string& why);
constexpr const char* kPassFilterNotStarted = "PASS filter not started";
constexpr const char* kFlowFilterNotStarted = "FLOW_CONTROL filter not started";
constexpr const char* kFilterNotStopped = "Filter not stopped";
// A write with a Timeout: not sent (its Timeout passed while earlier writes
// of the channel went first), or sent and not answered within it.
constexpr const char* kWriteNotSentInTime = "Not sent: the Timeout passed while earlier writes went first";
constexpr const char* kWriteNoReply = "Sent; no reply from the adapter within the Timeout";
// Why: the call's bound passed while earlier commands were still queued.
constexpr const char* kEarlierStillQueued = "earlier commands still queued";

// A request the link did not take, from the link's own reason: the reason
// whole when it fits; else its head (up to the first ':', as "TCP link
// stalled") and a short tail, "...: the adapter does not read; nothing sent
// until it drains" when the link stalled, "...: the connection cannot go on"
// when it is down ("Link stalled" / "Link down" without a short head).
std::string LinkRefused(bool stalled, const std::string& linkReason);

// A connect refused because another channel holds the adapter port:
// "Port in use by the <name> channel (0x<ProtocolID>): disconnect it first".
std::string PortHeld(const char* channelName, uint32_t protocolId);
// A connect of a connected ProtocolID with another BaudRate or Flags:
// "Connected at <baud> baud, flags 0x<Flags>: disconnect first".
std::string ConnectedOtherwise(uint32_t baudRate, uint32_t flags);
// A connect at another rate on the CAN pins another channel runs:
// "The CAN pins run at <baud> baud for the <name> channel".
std::string CanPinsAtRate(uint32_t baudRate, const char* channelName);

// Every export in a forked child of the process that opened the device.
constexpr const char* kDeviceOfAnotherProcess =
    "The device belongs to the process that opened it, not to this forked child";

// An open over TLS whose CA file (Passthru.ini [MQTT] CAFile) was refused:
// "CA file refused: <what>" (as "not a regular file (a FIFO)"), cut to fit.
std::string CaFileRefused(const std::string& what);

// PassThruOpen found no adapter (the status stays the open's). On the USB
// link: no serial port of the adapter's USB ID 303A:1001 and none named in
// TIDELINK_COM_PORTS; or ports found, none answering as the adapter
// ("No adapter found: none answered on the <n> serial ports tried").
constexpr const char* kNoAdapterPort =
    "No adapter found: no serial port of USB 303A:1001 nor in TIDELINK_COM_PORTS";
std::string NoAdapterOnPorts(size_t portsTried);
// No link to the adapter's address: "No adapter found at <where> <address>:<port>"
// (where: "the access point", "the address"), the address cut to fit.
std::string NoAdapterAt(const char* where, const std::string& address, uint16_t port);
// No link through the MQTT broker of the registry value MQTT (the value is
// not shown: it holds the broker's credentials).
constexpr const char* kNoAdapterBroker =
    "No adapter found: no link through the MQTT broker of the registry value MQTT";

// Why PassThruOpen failed, each naming what the user can fix (the status
// stays the open's). A path in a reason is cut at its front ("...") so that
// the rest fits.
// "<head><path><tail>", the path cut at its front, then the whole cut, to fit.
std::string WithPath(const std::string& head, const std::string& path, const std::string& tail);
// A serial port that could not be opened, by the system's error number:
// "Cannot open <path>: Permission denied; the user must be in group <group>"
// (group: the port's group, empty when it grants its group no access),
// "...: it is in use by another program", "...: it does not exist",
// "...: not a serial port", else "...: <system's text>".
std::string PortOpenFailed(const std::string& path, int error, const std::string& group);
// An adapter answered on a port but runs other firmware than this library
// opens: "Adapter on <path> runs <version>, not <needed>" (as "... runs ECU
// Simulator firmware 1.3.0, not SAE J2534"). The adapter's version text is
// shown printable only and cut to 32 characters.
std::string OtherFirmware(const std::string& path, const std::string& version,
                          const std::string& needed);
constexpr const char* kDeviceAlreadyOpen =
    "The device is already open: PassThruClose it before opening it again";
constexpr const char* kDeviceOpening = "Another PassThruOpen of the device is still under way";
// The registry store cannot be read or was refused (problem: "<path> cannot
// be read: <why>" or "<path> refused: <why>", as the store gives it).
std::string RegistryStoreProblem(const std::string& storePath, const std::string& problem);
constexpr const char* kMqttUnset = "MQTT setting missing: the registry value MQTT is not set";
// The value is never shown: it holds the broker's credentials.
constexpr const char* kMqttUnreadable =
    "MQTT setting unreadable: the registry value MQTT gives no connection text";
// The seed/key handshake.
constexpr const char* kKeyLibraryUnset =
    "Key library not set: the registry value DeviceGatecalcLib is empty";
// "Key library <path>: <what>" (the loader's reason, as "No such file or
// directory", "Is a directory", "invalid ELF header").
std::string KeyLibraryRefused(const std::string& path, const std::string& what);
// "Key library <path> has no function GetKey".
std::string KeyLibraryWithoutGetKey(const std::string& path);
// "Key library GetKey failed (result <n>): no key sent".
std::string KeyComputeFailed(int result);
constexpr const char* kKeyRefused =
    "Key refused by the adapter: the key library or HandshakeText is not its own";
// The adapter's seed is not 16 hexadecimal digits: "Adapter seed refused:
// <n> characters, 16 hexadecimal digits needed", or "Adapter seed refused:
// character <i> is not a hexadecimal digit".
std::string SeedRefused(const std::string& seed);

// ECU simulation: DID table writes refused.
constexpr const char* kDidOnlyService22 = "DID table: only service 0x22 is kept";
constexpr const char* kDidRxStatus = "DID table: RxStatus must be 1 (add a row) or 2 (set a response)";
constexpr const char* kDidDataSize = "DID table: DataSize above the message's data";
constexpr const char* kDidWholeRecord = "DID table: a row needs a whole record (2343 bytes)";
constexpr const char* kDidResponseSize = "DID table: a response holds at most 256 bytes";
constexpr const char* kDidNotSaved = "DID table: the row could not be saved";
constexpr const char* kDidNoRow = "DID table: no row has this DID";
constexpr const char* kDidNotStored = "DID table: the row was not stored";

}  // namespace reason
}  // namespace tl
