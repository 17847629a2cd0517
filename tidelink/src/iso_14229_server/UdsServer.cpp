// UDS server: dispatch, handlers and the context's state.
#include "UdsServer.h"

#include <chrono>
#include <cstring>
#include <initializer_list>

namespace {

using namespace uds;

// Timing values are in milliseconds. The block-length limit 4095 is the largest value announced
// for a download.
constexpr uint32_t kDefaultS3Ms = 5000;
constexpr uint16_t kP2Ms = 150;
constexpr uint16_t kP2StarMs = 1500;
constexpr uint32_t kPowerDownMs = 10;
constexpr uint32_t kSecurityDelayMs = 1000;
constexpr uint16_t kMaxBlockLength = 4095;
constexpr uint8_t kDefaultSession = 0x01;

// Reads the monotonic steady clock, so a change of wall-clock time never moves the S3, ECU-reset
// or security-delay deadlines. Only differences between its values are used.
uint64_t SteadyMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// Every deadline in the context is taken and compared through this one function. An injected clock
// therefore has to be in place before the first deadline is set.
uint64_t Now(UdsServerContext* ctx) { return ctx->now ? ctx->now() : SteadyMs(); }

// Starts the answer with the positive response SID.
void Begin(UdsServerContext* ctx, uint8_t sid) {
  // The positive response SID is the request SID plus 0x40, for example 0x22 becomes 0x62.
  // Restarting the length at 1 discards anything written before.
  ctx->send[0] = static_cast<uint8_t>(sid + 0x40);
  ctx->sendLength = 1;
}

// Appends one byte at a time. If the buffer fills part way, the bytes already written stay and
// kResponseTooLong is returned; dispatch then overwrites them with a negative response.
uint8_t Put(UdsServerContext* ctx, std::initializer_list<uint8_t> bytes) {
  for (uint8_t b : bytes) {
    if (ctx->sendLength >= kBufferSize) return kResponseTooLong;
    ctx->send[ctx->sendLength++] = b;
  }
  return kPositiveResponse;
}

// With no event handler every service answers kServiceNotSupported. Otherwise the handler's code
// passes through unchanged. Handlers called after Begin can add their data to the answer.
uint8_t Event(UdsServerContext* ctx, int event, void* args) {
  if (ctx->handler == nullptr) return kServiceNotSupported;
  return ctx->handler(ctx, event, args);
}

// ---- handlers

uint8_t HandleSessionControl(UdsServerContext* ctx, const uint8_t* req, size_t len) {
  if (len < 2) return kIncorrectMessageLength;
  // The mask 0x4F clears bit 7 and bits 4–5. The handler may change args.type, and the stored
  // session is whatever type it leaves.
  SessionControlArgs args = {static_cast<uint8_t>(req[1] & 0x4F), kP2Ms, kP2StarMs};
  const uint8_t r = Event(ctx, kEvDiagnosticSessionControl, &args);
  if (r != kPositiveResponse) return r;
  if (args.type != ctx->session) {
    // A change of session locks the ECU again and ends a transfer.
    ctx->unlockedLevel = 0;
    ctx->transfer.active = false;
  }
  ctx->session = args.type;
  // The S3 timer runs only outside the default session. A deadline of 0 means off to dispatch.
  ctx->s3Deadline = ctx->session != kDefaultSession ? Now(ctx) + ctx->s3TimeoutMs : 0;
  Begin(ctx, 0x10);
  // P2 is sent as two big-endian bytes (150 gives 0x00 0x96). P2* is sent in 10 ms units (1500 /
  // 10 = 150, also 0x00 0x96).
  return Put(ctx, {args.type, static_cast<uint8_t>(kP2Ms >> 8), static_cast<uint8_t>(kP2Ms),
                   static_cast<uint8_t>((kP2StarMs / 10) >> 8), static_cast<uint8_t>(kP2StarMs / 10)});
}

uint8_t HandleEcuReset(UdsServerContext* ctx, const uint8_t* req, size_t len) {
  if (len < 2) return kIncorrectMessageLength;
  EcuResetArgs args = {static_cast<uint8_t>(req[1] & 0x3F), kPowerDownMs};
  const uint8_t r = Event(ctx, kEvEcuReset, &args);
  if (r != kPositiveResponse) return r;
  // The reset is not performed here. Dispatch performs it on the first request at or after the
  // deadline, and the session then returns to default.
  ctx->ecuReset.pending = true;
  ctx->ecuReset.type = args.type;
  ctx->ecuReset.deadline = Now(ctx) + args.powerDownTimeMs;
  Begin(ctx, 0x11);
  uint8_t out = Put(ctx, {args.type});
  // For type 4 the power-down time is also sent in whole seconds, capped at 255. The default 10 ms
  // gives 0.
  if (out == kPositiveResponse && args.type == 4) {
    const uint32_t seconds = args.powerDownTimeMs / 1000;
    out = Put(ctx, {static_cast<uint8_t>(seconds > 255 ? 255 : seconds)});
  }
  return out;
}

uint8_t HandleReadDtc(UdsServerContext* ctx, const uint8_t* req, size_t len) {
  // Only odd lengths of 3 or more pass, for example 3 or 5 bytes; a 4-byte request is refused.
  if (len < 3 || len % 2 == 0) return kIncorrectMessageLength;
  Begin(ctx, 0x19);
  uint8_t r = Put(ctx, {req[1], req[2]});
  if (r != kPositiveResponse) return r;
  ReadDtcArgs args = {req[1], req + 2, len - 2};
  return Event(ctx, kEvReadDtcInformation, &args);
}

uint8_t HandleReadDid(UdsServerContext* ctx, const uint8_t* req, size_t len) {
  if (len < 3 || len % 2 == 0) return kIncorrectMessageLength;
  Begin(ctx, 0x22);
  for (size_t i = 1; i + 1 < len; i += 2) {
    // Each DID is two big-endian bytes, e.g. 0xF1 0x90 gives 0xF190. The answer interleaves DID
    // and data, and the first failing DID ends the whole request with its code.
    ReadDidArgs args = {static_cast<uint16_t>((req[i] << 8) | req[i + 1])};
    uint8_t r = Put(ctx, {req[i], req[i + 1]});
    if (r != kPositiveResponse) return r;
    r = Event(ctx, kEvReadDataByIdentifier, &args);
    if (r != kPositiveResponse) return r;
  }
  return kPositiveResponse;
}

uint8_t HandleSecurityAccess(UdsServerContext* ctx, const uint8_t* req, size_t len) {
  if (len < 2) return kIncorrectMessageLength;
  const uint8_t sub = req[1] & 0x7F;
  // An odd sub-function asks for a seed. An even one sends the key for level sub − 1, so sub 2
  // checks level 1.
  if (sub == 0) return kSubFunctionNotSupported;
  // After a rejected key, every security access request is refused until the delay deadline has
  // passed.
  if (ctx->securityDelayDeadline != 0 && Now(ctx) < ctx->securityDelayDeadline) {
    return kRequiredTimeDelayNotExpired;
  }
  if (sub % 2 == 1) {
    Begin(ctx, 0x27);
    uint8_t r = Put(ctx, {sub});
    if (r != kPositiveResponse) return r;
    ctx->lastSeedLevel = sub;
    // A level already unlocked gets the zero seed 0x00 0x00 without calling the handler.
    if (ctx->unlockedLevel == sub) return Put(ctx, {0x00, 0x00});
    RequestSeedArgs args = {sub, req + 2, len - 2};
    r = Event(ctx, kEvSecurityAccessRequestSeed, &args);
    if (r != kPositiveResponse) return r;
    // The answer already holds 0x67 and sub (length 2). If the handler added no seed byte, the
    // request fails.
    if (ctx->sendLength <= 2) return kGeneralProgrammingFailure;
    return kPositiveResponse;
  }
  ValidateKeyArgs args = {static_cast<uint8_t>(sub - 1), req + 2, len - 2};
  const uint8_t r = Event(ctx, kEvSecurityAccessValidateKey, &args);
  ctx->lastSeedLevel = 0;
  if (r != kPositiveResponse) {
    // A rejected key starts the delay of kSecurityDelayMs counted from now.
    ctx->securityDelayDeadline = Now(ctx) + kSecurityDelayMs;
    return r;
  }
  ctx->unlockedLevel = static_cast<uint8_t>(sub - 1);
  Begin(ctx, 0x27);
  return Put(ctx, {sub});
}

uint8_t HandleRoutineControl(UdsServerContext* ctx, const uint8_t* req, size_t len) {
  if (len < 4) return kIncorrectMessageLength;
  const uint8_t sub = req[1] & 0x7F;
  // Only sub-functions 1 to 3 are accepted. The sub-function and the routine ID are echoed, and
  // the handler appends the status record.
  if (sub < 1 || sub > 3) return kRequestOutOfRange;
  Begin(ctx, 0x31);
  uint8_t r = Put(ctx, {sub, req[2], req[3]});
  if (r != kPositiveResponse) return r;
  RoutineControlArgs args = {sub, static_cast<uint16_t>((req[2] << 8) | req[3]), req + 4, len - 4};
  return Event(ctx, kEvRoutineControl, &args);
}

uint8_t HandleRequestTransfer(UdsServerContext* ctx, const uint8_t* req, size_t len, bool download) {
  // Only one transfer may be active at a time.
  if (ctx->transfer.active) return kConditionsNotCorrect;
  if (len < 3) return kIncorrectMessageLength;
  uint32_t address = 0, size = 0;
  // req[1] is the data format identifier, which goes to the handler. The address-and-length format
  // byte is at req[2].
  const uint8_t d = decodeAddressAndLength(req, len, 2, &address, &size);
  if (d != kPositiveResponse) return d;
  RequestTransferArgs args = {address, size, req[1], kMaxBlockLength};
  const uint8_t r = Event(ctx, download ? kEvRequestDownload : kEvRequestUpload, &args);
  if (r != kPositiveResponse) return r;
  // A TransferData block carries SID and counter, so a maximum below 3 leaves no room for data.
  if (args.maxBlockLength < 3) return kGeneralProgrammingFailure;
  ctx->transfer.active = true;
  ctx->transfer.blockCounter = 1;
  ctx->transfer.received = 0;
  ctx->transfer.total = size;
  ctx->transfer.maxBlockLength = args.maxBlockLength;
  uint16_t announced = args.maxBlockLength;
  // Downloads announce at most 4095 while the handler's own value is stored. Uploads announce the
  // handler's value as is. 0x20 says the length follows in two bytes, so 4095 is sent as 0x0F
  // 0xFF.
  if (download && announced > kMaxBlockLength) announced = kMaxBlockLength;
  Begin(ctx, download ? 0x34 : 0x35);
  return Put(ctx, {0x20, static_cast<uint8_t>(announced >> 8), static_cast<uint8_t>(announced)});
}

uint8_t HandleRequestDownload(UdsServerContext* ctx, const uint8_t* req, size_t len) {
  return HandleRequestTransfer(ctx, req, len, true);
}

uint8_t HandleRequestUpload(UdsServerContext* ctx, const uint8_t* req, size_t len) {
  return HandleRequestTransfer(ctx, req, len, false);
}

uint8_t HandleTransferData(UdsServerContext* ctx, const uint8_t* req, size_t len) {
  if (!ctx->transfer.active) return kUploadDownloadNotAccepted;
  if (len < 2) return kIncorrectMessageLength;
  const uint8_t counter = req[1];
  // A wrong counter ends the transfer; for example, expecting 1 but receiving 2.
  if (!ctx->transfer.noCounterCheck && counter != ctx->transfer.blockCounter) {
    ctx->transfer.active = false;
    return kRequestSequenceError;
  }
  const size_t dataLength = len - 2;
  // Example: total 100 and received 96, then a 6-byte block gives 102 > 100, so the transfer is
  // suspended and ended.
  if (ctx->transfer.received + dataLength > ctx->transfer.total) {
    ctx->transfer.active = false;
    return kTransferDataSuspended;
  }
  TransferDataArgs args = {req + 2, dataLength};
  const uint8_t r = Event(ctx, kEvTransferData, &args);
  // Response pending leaves the transfer active, with both counter and received count unchanged.
  if (r == kResponsePending) return r;
  if (r != kPositiveResponse) {
    ctx->transfer.active = false;
    return r;
  }
  ctx->transfer.received += static_cast<uint32_t>(dataLength);
  // The counter wraps from 0xFF to 0x00 through the uint8_t cast.
  ctx->transfer.blockCounter = static_cast<uint8_t>(ctx->transfer.blockCounter + 1);
  Begin(ctx, 0x36);
  return Put(ctx, {counter});
}

uint8_t HandleTransferExit(UdsServerContext* ctx, const uint8_t* req, size_t len) {
  const uint8_t r = Event(ctx, kEvRequestTransferExit, nullptr);
  if (r == kResponsePending) return r;
  // Any final result other than pending ends the transfer, including a failure.
  ctx->transfer.active = false;
  if (r != kPositiveResponse) return r;
  Begin(ctx, 0x37);
  return kPositiveResponse;
}

}  // namespace

// Dispatch scans this table until it reaches the entry with a null handler.
const UdsServerHandlerEntry UdsServerHandlerTable[] = {
    {0x10, HandleSessionControl}, {0x11, HandleEcuReset},        {0x19, HandleReadDtc},
    {0x22, HandleReadDid},        {0x27, HandleSecurityAccess},  {0x31, HandleRoutineControl},
    {0x34, HandleRequestDownload}, {0x35, HandleRequestUpload},  {0x36, HandleTransferData},
    {0x37, HandleTransferExit},   {0x00, nullptr},
};

// Accepts exactly 2 bytes with sub-function 0 (bit 7 ignored). Outside the default session it also
// pushes the S3 deadline forward.
uint8_t UdsHandleTesterPresent(UdsServerContext* ctx, const uint8_t* req, size_t len) {
  if (len != 2) return kIncorrectMessageLength;
  const uint8_t sub = req[1] & 0x7F;
  if (sub != 0x00) return kSubFunctionNotSupported;
  if (ctx->session != kDefaultSession) ctx->s3Deadline = Now(ctx) + ctx->s3TimeoutMs;
  Begin(ctx, 0x3E);
  return Put(ctx, {0x00});
}

void UdsServerInit(UdsServerContext* ctx, UdsEventHandler handler) {
  if (ctx == nullptr) return;
  // The caller's clock survives the memset, so set ctx->now before Init. Everything else,
  // including the pending ECU reset and the security delay, starts at zero.
  uint64_t (*clock)() = ctx->now;
  std::memset(ctx, 0, sizeof(*ctx));
  ctx->now = clock;
  ctx->handler = handler;
  ctx->s3TimeoutMs = kDefaultS3Ms;
  UdsServerResetSession(ctx);
}

// Leaves the handler, the clock, s3TimeoutMs, the ECU-reset record and the security-delay deadline
// untouched.
void UdsServerResetSession(UdsServerContext* ctx) {
  if (ctx == nullptr) return;
  ctx->session = kDefaultSession;
  ctx->s3Deadline = 0;
  ctx->unlockedLevel = 0;
  ctx->lastSeedLevel = 0;
  ctx->transfer.active = false;
  ctx->transfer.blockCounter = 1;
  ctx->transfer.received = 0;
  ctx->transfer.total = 0;
}

uint8_t UdsServerAppend(UdsServerContext* ctx, const uint8_t* data, size_t length) {
  if (ctx == nullptr) return kGeneralReject;
  if (length == 0) return kPositiveResponse;
  if (data == nullptr) return kGeneralReject;
  // The check is written as a subtraction so that sendLength + length cannot wrap. A zero length
  // succeeds even with null data.
  if (ctx->sendLength > kBufferSize || length > kBufferSize - ctx->sendLength) return kResponseTooLong;
  std::memcpy(ctx->send + ctx->sendLength, data, length);
  ctx->sendLength += length;
  return kPositiveResponse;
}

void UdsNegativeResponse(UdsServerContext* ctx, uint8_t sid, uint8_t nrc) {
  if (ctx == nullptr) return;
  // The negative response replaces any partial positive answer already in send.
  ctx->send[0] = 0x7F;
  ctx->send[1] = sid;
  ctx->send[2] = nrc;
  ctx->sendLength = 3;
}

uint8_t decodeAddressAndLength(const uint8_t* req, size_t len, size_t at, uint32_t* address,
                               uint32_t* size) {
  if (req == nullptr || address == nullptr || size == nullptr || at >= len) return kGeneralReject;
  if (len <= 2) return kIncorrectMessageLength;
  const uint8_t format = req[at];
  // The high nibble gives the count of size bytes and the low nibble the count of address bytes,
  // each 1 to 4. For example, 0x44 needs 8 bytes after the format byte.
  const size_t sizeLength = format >> 4;
  const size_t addressLength = format & 0x0F;
  if (sizeLength < 1 || sizeLength > 4 || addressLength < 1 || addressLength > 4) {
    return kRequestOutOfRange;
  }
  // Because at < len was already checked, len − at − 1 cannot wrap.
  if (len - at - 1 < addressLength + sizeLength) return kIncorrectMessageLength;
  uint32_t a = 0, s = 0;
  size_t p = at + 1;
  for (size_t i = 0; i < addressLength; ++i) a = (a << 8) | req[p++];
  for (size_t i = 0; i < sizeLength; ++i) s = (s << 8) | req[p++];
  *address = a;
  *size = s;
  return kPositiveResponse;
}

uint8_t UdsServerDispatch(UdsServerContext* ctx, const uint8_t* request, size_t length) {
  if (ctx == nullptr) return kGeneralReject;
  ctx->sendLength = 0;
  // When a first byte exists it is echoed as the SID of the reject.
  if (request == nullptr || length == 0 || length > kBufferSize) {
    UdsNegativeResponse(ctx, request != nullptr && length > 0 ? request[0] : 0, kGeneralReject);
    return kGeneralReject;
  }
  const uint8_t sid = request[0];
  // S3: outside the default session, a server left alone too long goes
  // back to its start state; every request keeps the session alive.
  if (ctx->ecuReset.pending && Now(ctx) >= ctx->ecuReset.deadline) {
    // The simulated reset has happened: the ECU starts again.
    ctx->ecuReset.pending = false;
    UdsServerResetSession(ctx);
  }
  // An expired S3 resets the session before the handler runs, so the request is served in the
  // default session. Otherwise each request extends the deadline.
  if (ctx->session != kDefaultSession && ctx->s3Deadline != 0) {
    const uint64_t now = Now(ctx);
    if (now >= ctx->s3Deadline) {
      UdsServerResetSession(ctx);
    } else {
      ctx->s3Deadline = now + ctx->s3TimeoutMs;
    }
  }
  uint8_t (*handler)(UdsServerContext*, const uint8_t*, size_t) = nullptr;
  for (const UdsServerHandlerEntry* e = UdsServerHandlerTable; e->handler != nullptr; ++e) {
    if (e->sid == sid) handler = e->handler;
  }
  uint8_t r = kServiceNotSupported;
  // Without an event handler every SID is unsupported, even one whose handler never calls Event.
  if (handler != nullptr && ctx->handler != nullptr) r = handler(ctx, request, length);
  // Every non-positive result, response pending included, becomes 0x7F, SID, code.
  if (r != kPositiveResponse) UdsNegativeResponse(ctx, sid, r);
  return r;
}

bool UdsServerProcess(UdsServerContext* ctx, UdsServerRequest* request) {
  if (ctx == nullptr || request == nullptr) return false;
  const size_t length = request->recvLength;
  // An overlong request is passed with length 0, which dispatch refuses with a general reject.
  const uint8_t r = UdsServerDispatch(ctx, request->recv, length > uds::kBufferSize ? 0 : length);
  // The copy is cut to the caller's sendSize without notice, and sendLength reports the bytes
  // actually copied.
  const size_t room = request->sendSize < uds::kBufferSize ? request->sendSize : uds::kBufferSize;
  const size_t n = ctx->sendLength < room ? ctx->sendLength : room;
  std::memcpy(request->send, ctx->send, n);
  request->sendLength = n;
  return r == kPositiveResponse;
}
