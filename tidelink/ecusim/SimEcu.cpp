/*
 * Answers the built-in UDS server's events as a simulated ECU. SimEcuEventHandler switches on the
 * event, checks the event's argument block and returns a response code; where the service carries
 * data, it appends the answer bytes to the server context through UdsServerAppend. DID reads
 * consult the process-wide DID table first and fall back to fixed built-in answers for a few
 * identifiers. Security access hands out a fixed seed and compares the key only for the two lowest
 * levels. Every event the switch does not name is answered positively.
 */
#include "ecusim/SimEcu.h"

#include <cstring>
#include <string>

#include "ecusim/SimDidTable.h"

namespace {

const char kSampleVin[] = "W0L000043MB541326";
const uint8_t kDid010A[] = {0xA6, 0x66, 0x07, 0x50, 0x20, 0x1A, 0x00, 0x63, 0x4A, 0x82, 0x7E};
const uint8_t kDid0110[] = {0x8C};
const uint8_t kDtcRecords[] = {0x0B, 0x79, 0x11, 0x0F, 0x0A, 0x05, 0x12, 0x0F};

uint8_t Append(UdsServerContext* ctx, const void* data, size_t length) {
  return UdsServerAppend(ctx, static_cast<const uint8_t*>(data), length);
}

// The table comes before the built-in answers, so a table row for F190 replaces the sample number
// below. A DID found neither in the table nor in the switch is refused with request-out-of-range.
uint8_t ReadDid(UdsServerContext* ctx, uint16_t did) {
  std::string response;
  if (SimDidTable::GetInstance()->LookupDid(did, response)) {
    return Append(ctx, response.data(), response.size());
  }
  switch (did) {
    case 0xF190:
    case 0xF191:
    case 0xF195:
    case 0xF182:
      // sizeof minus one drops the string's terminating zero, so only its characters are sent.
      return Append(ctx, kSampleVin, sizeof(kSampleVin) - 1);
    case 0x010A:
      return Append(ctx, kDid010A, sizeof(kDid010A));
    case 0x0110:
      return Append(ctx, kDid0110, sizeof(kDid0110));
    default:
      return uds::kRequestOutOfRange;
  }
}

}  // namespace

uint8_t SimEcuEventHandler(UdsServerContext* ctx, int event, void* args) {
  switch (event) {
    case uds::kEvDiagnosticSessionControl: {
      const auto* a = static_cast<uds::SessionControlArgs*>(args);
      // Session types 1 to 3 are accepted. A missing argument block or any other type is out of
      // range.
      return a != nullptr && a->type >= 1 && a->type <= 3 ? uds::kPositiveResponse
                                                          : uds::kRequestOutOfRange;
    }
    case uds::kEvReadDataByIdentifier: {
      const auto* a = static_cast<uds::ReadDidArgs*>(args);
      return a != nullptr ? ReadDid(ctx, a->did) : uds::kGeneralReject;
    }
    case uds::kEvSecurityAccessRequestSeed:
      return Append(ctx, simecu::kSeed, sizeof(simecu::kSeed));
    case uds::kEvSecurityAccessValidateKey: {
      const auto* a = static_cast<uds::ValidateKeyArgs*>(args);
      if (a == nullptr) return uds::kGeneralReject;
      // Levels above 1 accept any key. Levels 0 and 1 need exactly the eight bytes of
      // simecu::kKey.
      if (a->level > 1) return uds::kPositiveResponse;
      const bool match = a->key != nullptr && a->length == sizeof(simecu::kKey) &&
                         std::memcmp(a->key, simecu::kKey, sizeof(simecu::kKey)) == 0;
      return match ? uds::kPositiveResponse : uds::kSecurityAccessDenied;
    }
    case uds::kEvRoutineControl: {
      const auto* a = static_cast<uds::RoutineControlArgs*>(args);
      if (a == nullptr) return uds::kGeneralReject;
      static const uint8_t kZeros[2] = {0, 0};
      // Routine 0x0202 answers one zero byte and 0xFF00 answers two. Every other routine succeeds
      // without data.
      if (a->routineId == 0x0202) return Append(ctx, kZeros, 1);
      if (a->routineId == 0xFF00) return Append(ctx, kZeros, 2);
      return uds::kPositiveResponse;
    }
    case uds::kEvRequestDownload: {
      auto* a = static_cast<uds::RequestTransferArgs*>(args);
      if (a == nullptr) return uds::kGeneralReject;
      a->maxBlockLength = simecu::kDownloadMaxBlockLength;
      return uds::kPositiveResponse;
    }
    case uds::kEvReadDtcInformation: {
      const auto* a = static_cast<uds::ReadDtcArgs*>(args);
      if (a == nullptr) return uds::kGeneralReject;
      // Sub-functions 1 and 2 return the fixed DTC records, and 3 succeeds with no data.
      if (a->subFunction == 1 || a->subFunction == 2) return Append(ctx, kDtcRecords, sizeof(kDtcRecords));
      if (a->subFunction == 3) return uds::kPositiveResponse;
      return uds::kRequestOutOfRange;
    }
    default:
      return uds::kPositiveResponse;
  }
}
