// Every reason text the library itself gives PassThruGetLastError fits the
// application's 80-byte buffer whole (79 characters and the NUL): the texts
// of the J2534 statuses, the library's own reasons (formatted ones with
// their longest arguments: the largest counts, every channel name of the
// channel table, the ECU simulation's included), the fixed texts that stand
// for adapter answers and the reply texts the reply rules make without a
// payload.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/LastError.h"
#include "common/ReasonTexts.h"
#include "device/ChannelFactory.h"
#include "device/ChannelTable.h"
#include "device/DeviceProtocol.h"
#include "device/ESP32_S3_ISO9141.h"
#include "device/ReplyText.h"
#include "ecusim/channel/EcuSimChannel.h"
#include "j2534.h"
#include "src/socketclient/socketclient.h"
#include "transport/wire/WireFacts.h"

namespace {

constexpr size_t kFits = TL_J2534_TEXT_SIZE - 1;

std::vector<std::string> EveryReasonText() {
  std::vector<std::string> texts;
  // The statuses the exports can return, and one the library never does.
  for (long status = 0; status <= 0x1A; ++status) texts.push_back(tl::lasterror::StatusText(status));
  texts.push_back(tl::lasterror::StatusText(0xFFF0));
  texts.push_back(tl::lasterror::StatusText(0x7FFFFFFF));

  for (const char* why : {tl::reason::kDropAdapterSilent, tl::reason::kDropDrainTooLong,
                          tl::reason::kDropShutDown, tl::reason::kDropLinkRefused}) {
    texts.push_back(tl::reason::QueueDropped(UINT64_MAX, why));
    for (const char* what : {tl::reason::kPassFilterNotStarted, tl::reason::kFlowFilterNotStarted,
                             tl::reason::kFilterNotStopped}) {
      texts.push_back(tl::reason::NotDone(what, why));
      texts.push_back(tl::reason::NotDone(what, tl::reason::kEarlierStillQueued));
    }
  }
  texts.push_back(tl::reason::kWriteNotSentInTime);
  texts.push_back(tl::reason::kWriteNoReply);
  texts.push_back(tl::reason::kCallEndedClosing);
  texts.push_back(tl::reason::kCallEndedDisconnect);
  // A link's reason for a refused send, made to fit: long ones with and
  // without a short head, for a stall and a link down.
  for (bool stalled : {true, false}) {
    for (const std::string& linkReason :
         {std::string("TCP link stalled: a send found no room before its deadline (the adapter "
                      "does not read); nothing is sent until the link has drained"),
          std::string(200, 'x'), std::string()}) {
      texts.push_back(tl::reason::LinkRefused(stalled, linkReason));
    }
  }
  texts.push_back(tl::reason::ConnectedOtherwise(0xFFFFFFFFu, 0xFFFFFFFFu));
  // The open's reasons for a missing adapter, with the largest count and a
  // long address (a host name of 253 characters).
  texts.push_back(tl::reason::NoAdapterOnPorts(SIZE_MAX));
  for (const char* where : {"the access point", "the address"}) {
    texts.push_back(tl::reason::NoAdapterAt(where, std::string(253, 'h'), 65535));
  }
  AddEcuSimChannelRow();  // the row the library adds at load (false: already added)
  for (const ChannelRow& row : ChannelRows()) {
    texts.push_back(tl::reason::PortHeld(ChannelName(row.protocolId), 0xFFFFFFFFu));
    texts.push_back(tl::reason::CanPinsAtRate(0xFFFFFFFFu, row.name));
  }
  for (const char* text :
       {tl::reason::kSendFailed, tl::reason::kNotConfirmed, tl::reason::kNoAdapterPort,
        tl::reason::kNoAdapterBroker, tl::reason::kDidOnlyService22,
        tl::reason::kDidRxStatus, tl::reason::kDidDataSize, tl::reason::kDidWholeRecord,
        tl::reason::kDidResponseSize, tl::reason::kDidNotSaved, tl::reason::kDidNoRow,
        tl::reason::kDidNotStored, tl::kCrcErrorText, tl::kUnknownErrorText,
        tl::kCallSuccessfulText, tl::kCanSendFailedText, tl::kKlineSendFailedText,
        CESP32_S3_ISO9141::kKlineNotServedText, tl::reason::kDeviceOfAnotherProcess}) {
    texts.push_back(text);
  }
  // A refused CA file's reason, cut to fit however long the cause.
  texts.push_back(tl::reason::CaFileRefused(std::string(300, 'x')));
  // The open's reasons with a long path (PATH_MAX), a long group name and
  // every kind of port failure; the store, key library and seed reasons.
  const std::string longPath = "/" + std::string(4095, 'p');
  for (int error : {EACCES, EPERM, EBUSY, ENOENT, ENOTTY, EIO, EINVAL}) {
    texts.push_back(tl::reason::PortOpenFailed(longPath, error, std::string(64, 'g')));
    texts.push_back(tl::reason::PortOpenFailed(longPath, error, ""));
    texts.push_back(tl::reason::PortOpenFailed("/dev/ttyACM0", error, std::string(64, 'g')));
  }
  texts.push_back(tl::reason::RegistryStoreProblem(longPath, longPath + " cannot be read: " +
                                                                  std::string(200, 'w')));
  texts.push_back(tl::reason::RegistryStoreProblem("/etc/tidelink/registry.reg",
                                                   "/etc/tidelink/registry.reg refused: " +
                                                       std::string(200, 'w')));
  texts.push_back(tl::reason::KeyLibraryRefused(longPath, std::string(300, 'w')));
  texts.push_back(tl::reason::KeyLibraryRefused("/a.so", std::string(300, 'w')));
  texts.push_back(tl::reason::KeyLibraryWithoutGetKey(longPath));
  texts.push_back(tl::reason::KeyComputeFailed(-2147483647 - 1));
  texts.push_back(tl::reason::SeedRefused(std::string(5000, 'z')));
  texts.push_back(tl::reason::SeedRefused(std::string(16, 'z')));
  for (const char* text : {tl::reason::kDeviceAlreadyOpen, tl::reason::kDeviceOpening,
                           tl::reason::kMqttUnset, tl::reason::kMqttUnreadable,
                           tl::reason::kKeyLibraryUnset, tl::reason::kKeyRefused}) {
    texts.push_back(text);
  }
  texts.push_back(CSocketClient::kTextPeerVanished);
  // Reply texts made without a payload: an OKAY's and a FAIL's, under every
  // row, for the commands that have their own and for the widest number.
  const tl::ReplyTextRule* rules[] = {&tl::kAdapterReplyTexts, &tl::kCanReplyTexts,
                                      &tl::kIsoReplyTexts,     &tl::kJ1939ReplyTexts,
                                      &tl::kKlineReplyTexts,   &tl::kEcuSimReplyTexts,
                                      &tl::kCh32ReplyTexts};
  std::vector<uint32_t> commands = {0xFFFFFFFFu, tl::kCrcErrorCommand};
  for (uint32_t c = 0; c <= 0x20; ++c) {
    commands.push_back(0x1000 + c);
    commands.push_back(0x2000 + c);
    commands.push_back(0xA0000 + c);
    commands.push_back(0x11000 + c);
  }
  for (const tl::ReplyTextRule* rule : rules) {
    for (uint32_t command : commands) {
      for (uint32_t tag : {tl::kTagOkay, tl::kTagFail}) {
        texts.push_back(tl::ReplyText(*rule, tag, command, nullptr, 0));
      }
    }
  }
  return texts;
}

TEST(ReasonTexts, EveryReasonFitsTheErrorBufferWhole) {
  const std::vector<std::string> texts = EveryReasonText();
  ASSERT_GT(texts.size(), 50u);
  for (const std::string& text : texts) {
    EXPECT_LE(text.size(), kFits) << "\"" << text << "\" (" << text.size() << " characters)";
  }
}

}  // namespace
