// libFuzzer target: the ISO 15765-2 server framing (CIsoTpServer) and the
// UDS server behind it (UdsServerDispatch with the simulated ECU) take any
// sequence of received CAN frames without crashing, reading or writing out
// of bounds, or sending a frame longer than 8 bytes; every request handed
// up is at most 4095 bytes, and every answer the UDS server builds is sent
// back through the framing (its flow controls come from the input too).
//
// Input: a sequence of 10-byte records: identifier choice (low 2 bits:
// physical, functional, the answer's identifier, another), the frame's
// length (0 to 8, more is cut), 8 data bytes. A record whose first byte
// has bit 7 set makes the adapter refuse the frames sent while it is
// handled; bit 6 moves the UDS server's clock by 6 s (its S3 time-out).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ecusim/IsoTpServer.h"
#include "ecusim/SimEcu.h"
#include "src/iso_14229_server/UdsServer.h"

namespace {

uint64_t g_clockMs = 1000;
uint64_t FuzzClock() { return g_clockMs; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool setup = [] {
    // The DID table lookups find no host folder: the defaults from memory.
    setenv("TIDELINK_HOST_DIR", "/nonexistent/tidelink-fuzz", 1);
    setenv("TIDELINK_REGISTRY", "/nonexistent/tidelink-fuzz.reg", 1);
    return true;
  }();
  (void)setup;
  g_clockMs = 1000;
  static UdsServerContext uds;
  UdsServerInit(&uds, SimEcuEventHandler);
  uds.now = FuzzClock;

  bool refuse = false;
  size_t framesSent = 0;
  std::vector<std::vector<uint8_t>> requests;
  CIsoTpServer::Options options;
  CIsoTpServer server(
      options,
      [&](const CanFrameRecord& f) {
        if (f.dlc > 8) std::abort();
        ++framesSent;
        return !refuse;
      },
      [&](const std::vector<uint8_t>& request) {
        if (request.empty() || request.size() > CIsoTpServer::kMaxMessage) std::abort();
        requests.push_back(request);
      },
      [](uint32_t) { return true; });

  static const uint32_t kIds[4] = {0x7E0, 0x7DF, 0x7E8, 0x123};
  for (size_t at = 0; at + 10 <= size; at += 10) {
    const uint8_t control = data[at];
    refuse = (control & 0x80) != 0;
    if (control & 0x40) g_clockMs += 6000;
    CanFrameRecord f;
    std::memset(&f, 0, sizeof(f));
    f.id = kIds[control & 3];
    f.dlc = static_cast<uint8_t>(data[at + 1] > 8 ? 8 : data[at + 1]);
    std::memcpy(f.data, data + at + 2, 8);
    server.OnFrame(f);
    // Each request through the UDS server, its answer back as frames.
    for (const std::vector<uint8_t>& request : requests) {
      UdsServerDispatch(&uds, request.data(), request.size());
      if (uds.sendLength > sizeof(uds.send)) std::abort();
      if (uds.sendLength > 0 && uds.sendLength <= CIsoTpServer::kMaxMessage) {
        server.SendAnswer(uds.send, uds.sendLength);
      }
    }
    requests.clear();
  }
  return 0;
}
