/*
 * Each channel row plugs two optional command hooks and up to two fixed texts into ReplyText,
 * which chooses the text of an adapter's OKAY or FAIL in a set order. The hooks are stateless
 * functions, so the rows are constants that any thread may read.
 */
#include "device/ReplyText.h"

#include <cstdio>

#include "device/DeviceProtocol.h"

namespace tl {
namespace {

// CAN: the commands whose OKAY without payload reads "Function call
// successful".
std::string CanEmptyOkay(uint32_t command) {
  switch (command) {
    case kCmdCanConfigure:
    case kCmdCanOpen:
    case kCmdCanSendOne:
    case kCmdCanClose:
    case kCmdCanFilter:
    case kCmdCanPeriodicStart:
    case kCmdCanPeriodicStop:
    case kCmdCanFilterRemove:
      return kCallSuccessfulText;
    default:
      return std::string();
  }
}

// ISO 15765: "<command><word>" (for example "<A0001><UDS Tx OK>").
std::string IsoEmptyOkay(uint32_t command) {
  const char* word = "Unkown";
  switch (command) {
    case kCmdCanConfigure:
    case kCmdCanPeriodicStart:
    case kCmdCanPeriodicStop:
      word = "Set BaudRate OK";
      break;
    case kCmdCanOpen:
      word = "CAN Open OK";
      break;
    case kCmdIsoSend:
    case 0x1006:
      word = "UDS Tx OK";
      break;
    default:
      break;
  }
  // The longest result, eight hex digits with "Set BaudRate OK", is 27 characters, so 64 bytes
  // never truncate.
  char text[64];
  std::snprintf(text, sizeof(text), "<%X><%s>", command, word);
  return text;
}

// CH32V307: the vendor commands whose OKAY carries a reply text.
bool Ch32OkayCarriesText(uint32_t command) {
  return command == 0x4004 || command == 0x5004 || command == 0x6003;
}

}  // namespace

const ReplyTextRule kAdapterReplyTexts = {nullptr, nullptr, 0, nullptr, nullptr};
const ReplyTextRule kCanReplyTexts = {CanEmptyOkay, nullptr, kCmdCanSendOne, kCanSendFailedText,
                                      nullptr};
// An empty damaged-frame text, unlike a null one, makes a FAIL of kCrcErrorCommand without payload
// give "" instead of the unknown-error text.
const ReplyTextRule kIsoReplyTexts = {IsoEmptyOkay, nullptr, 0, nullptr, ""};
const ReplyTextRule kJ1939ReplyTexts = {nullptr, nullptr, 0, nullptr, ""};
const ReplyTextRule kKlineReplyTexts = {nullptr, nullptr, kCmdKlineSend, kKlineSendFailedText, ""};
const ReplyTextRule kEcuSimReplyTexts = {nullptr, nullptr, 0, nullptr, kCrcErrorText};
const ReplyTextRule kCh32ReplyTexts = {nullptr, Ch32OkayCarriesText, 0, nullptr, nullptr};

std::string ReplyText(const ReplyTextRule& rule, uint32_t tag, uint32_t command,
                      const uint8_t* payload, uint32_t length) {
  // Payload bytes are taken as they are, embedded zeros included; a null payload or a zero length
  // gives "".
  const std::string text = length > 0 && payload != nullptr
                               ? std::string(reinterpret_cast<const char*>(payload), length)
                               : std::string();
  if (tag == kTagOkay) {
    // The filter runs before the payload check, so on the CH32 row an OKAY of 0x4001 gives "" even
    // when it has a payload.
    if (rule.okayCarriesText != nullptr && !rule.okayCarriesText(command)) return std::string();
    if (!text.empty() || rule.emptyOkayText == nullptr) return text;
    return rule.emptyOkayText(command);
  }
  if (tag != kTagFail) return std::string();
  // The fixed text wins over the adapter's own payload; a null fixedFailText keeps a row whose
  // fixed command is 0 from matching command 0.
  if (rule.fixedFailText != nullptr && command == rule.fixedFailCommand) return rule.fixedFailText;
  if (!text.empty()) return text;
  // A payload still wins here, so the damaged-frame text applies only to a FAIL without one.
  if (rule.damagedFrameText != nullptr && command == kCrcErrorCommand) return rule.damagedFrameText;
  return kUnknownErrorText;
}

}  // namespace tl
