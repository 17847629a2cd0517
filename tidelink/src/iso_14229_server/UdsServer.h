// A UDS (ISO 14229-1) server: one request in, one response out.
//
// UdsServerDispatch looks the service identifier up in the handler table
// (0x10, 0x11, 0x19, 0x22, 0x27, 0x31, 0x34, 0x35, 0x36, 0x37); the handlers
// check the request, ask the server's event callback (the simulated ECU)
// and build the answer. Every refusal is the three-byte negative response
// 7F <SID> <NRC>; a SID without a handler gives NRC 0x11.
//
// The server context carries the session, the unlocked security level and
// the transfer state from one request to the next, so that 0x34 followed by
// 0x36 works; outside the default session the S3 time-out (refreshed by
// every request) brings all of it back to the start state.
//
// Misuse (null pointers, sizes beyond the buffers) gives the negative
// response "generalReject" (0x10) instead of stopping the program. Not
// thread-safe: one thread serves one context.
#pragma once

#include <cstddef>
#include <cstdint>

namespace uds {

constexpr size_t kBufferSize = 8192;
constexpr uint8_t kPositiveResponse = 0x00;

// Negative response codes.
constexpr uint8_t kGeneralReject = 0x10;
constexpr uint8_t kServiceNotSupported = 0x11;
constexpr uint8_t kSubFunctionNotSupported = 0x12;
constexpr uint8_t kIncorrectMessageLength = 0x13;
constexpr uint8_t kResponseTooLong = 0x14;
constexpr uint8_t kConditionsNotCorrect = 0x22;
constexpr uint8_t kRequestSequenceError = 0x24;
constexpr uint8_t kRequestOutOfRange = 0x31;
constexpr uint8_t kSecurityAccessDenied = 0x33;
constexpr uint8_t kInvalidKey = 0x35;
constexpr uint8_t kRequiredTimeDelayNotExpired = 0x37;
constexpr uint8_t kUploadDownloadNotAccepted = 0x70;
constexpr uint8_t kTransferDataSuspended = 0x71;
constexpr uint8_t kGeneralProgrammingFailure = 0x72;
constexpr uint8_t kWrongBlockSequenceCounter = 0x73;
constexpr uint8_t kResponsePending = 0x78;

enum Event {
  kEvDiagnosticSessionControl,
  kEvEcuReset,
  kEvReadDataByIdentifier,
  kEvSecurityAccessRequestSeed,
  kEvSecurityAccessValidateKey,
  kEvRoutineControl,
  kEvRequestDownload,
  kEvRequestUpload,
  kEvTransferData,
  kEvRequestTransferExit,
  kEvReadDtcInformation,
};

struct SessionControlArgs {
  uint8_t type;
  uint16_t p2Ms;
  uint16_t p2StarMs;
};
struct EcuResetArgs {
  uint8_t type;
  uint32_t powerDownTimeMs;
};
struct ReadDidArgs {
  uint16_t did;
};
struct RequestSeedArgs {
  uint8_t level;
  const uint8_t* data;
  size_t length;
};
struct ValidateKeyArgs {
  uint8_t level;
  const uint8_t* key;
  size_t length;
};
struct RoutineControlArgs {
  uint8_t controlType;
  uint16_t routineId;
  const uint8_t* options;
  size_t length;
};
struct RequestTransferArgs {
  uint32_t address;
  uint32_t size;
  uint8_t dataFormat;
  uint16_t maxBlockLength;  // in: the server's limit; out: the ECU's choice
};
struct TransferDataArgs {
  const uint8_t* data;
  size_t length;
};
struct ReadDtcArgs {
  uint8_t subFunction;
  const uint8_t* data;
  size_t length;
};

}  // namespace uds

struct UdsServerContext;

// The event callback: 0 accepts, any other value is the NRC. Data for the
// answer is added with UdsServerAppend.
typedef uint8_t (*UdsEventHandler)(UdsServerContext* ctx, int event, void* args);

struct UdsServerContext {
  uint8_t send[uds::kBufferSize];
  size_t sendLength;
  UdsEventHandler handler;
  uint8_t session;
  uint32_t s3TimeoutMs;
  uint64_t s3Deadline;  // ms of the server's clock; 0: not running
  struct {
    bool pending;
    uint8_t type;
    uint64_t deadline;
  } ecuReset;
  uint8_t unlockedLevel;          // 0: locked
  uint8_t lastSeedLevel;          // level of the last seed request
  uint64_t securityDelayDeadline;
  struct {
    bool active;
    uint8_t blockCounter;  // expected next (starts at 1)
    uint32_t received;
    uint32_t total;
    uint16_t maxBlockLength;
    bool noCounterCheck;
  } transfer;
  // Clock of the context in ms (steady); replaced by tests.
  uint64_t (*now)();
};

struct UdsServerRequest {
  uint8_t recv[uds::kBufferSize];
  size_t recvLength;
  uint8_t send[uds::kBufferSize];
  size_t sendLength;
  size_t sendSize;
};

// Puts the context into its start state (default session, locked, no
// transfer) with the callback; S3 time-out 5000 ms.
void UdsServerInit(UdsServerContext* ctx, UdsEventHandler handler);
// Back to the default session, locked, transfer ended (S3 time-out).
void UdsServerResetSession(UdsServerContext* ctx);
// Appends answer data: 0, kGeneralReject without a context, or
// kResponseTooLong when it does not fit.
uint8_t UdsServerAppend(UdsServerContext* ctx, const uint8_t* data, size_t length);
// Builds 7F <SID> <NRC> in the context's send buffer.
void UdsNegativeResponse(UdsServerContext* ctx, uint8_t sid, uint8_t nrc);
// Runs one request [SID][data] through the handler table; the answer is in
// ctx->send. Returns 0 for a positive answer, else the NRC.
uint8_t UdsServerDispatch(UdsServerContext* ctx, const uint8_t* request, size_t length);
// Runs the request record through the server and copies the answer into
// it (at most sendSize bytes); true for a positive answer.
bool UdsServerProcess(UdsServerContext* ctx, UdsServerRequest* request);
// Decodes address and size from request[at] (format byte: upper nibble the
// size length, lower the address length, each 1 to 4) and the bytes after
// it, big-endian. 0, kIncorrectMessageLength, kRequestOutOfRange, or
// kGeneralReject for misuse.
uint8_t decodeAddressAndLength(const uint8_t* request, size_t length, size_t at,
                               uint32_t* address, uint32_t* size);

// The handler table: SID and handler, ending with a zero SID.
struct UdsServerHandlerEntry {
  uint8_t sid;
  uint8_t (*handler)(UdsServerContext* ctx, const uint8_t* request, size_t length);
};
extern const UdsServerHandlerEntry UdsServerHandlerTable[];
// The TesterPresent handler (0x3E); present but not in the table.
uint8_t UdsHandleTesterPresent(UdsServerContext* ctx, const uint8_t* request, size_t length);
