// SAE J1939 on the emulated adapter's CAN port (router channel 5).
//
// The host's J1939 channel reads every WRTE 0x1007 of channel 5 as one frame
// in the form [4-byte identifier, most significant first][data]; switch the
// CAN port to that form with CanPort::SetOneFrameForm(true). This file builds
// the frames of the J1939 sequences a test plays to the host:
//   - identifiers from priority, PGN, destination and source address;
//   - transport protocol transfers: BAM or RTS (TP.CM, PGN 0xEC00) followed
//     by the TP.DT frames (PGN 0xEB00), 7 data bytes each, the last one padded
//     with 0xFF;
//   - DM16 binary data frames (PGN 0xD700) and DM15 responses (PGN 0xD800)
//     with a status (0 proceed, 1 busy, 4 operation completed, 5 failed);
//   - DM1 broadcasts (PGN 0xFECA);
// and a J1939 ECU for the scripted ECU of the CAN port: it answers a DM14
// memory read request (PGN 0xD900) to its address with DM15 "proceed", the
// DM16 frames of its memory block and DM15 "operation completed".
#pragma once

#include <cstdint>
#include <vector>

#include "emulator/Wire.h"
#include "emulator/adapter_can.h"

namespace tlemu {

class Emulator;

constexpr uint32_t kPgnTpCm = 0xEC00;
constexpr uint32_t kPgnTpDt = 0xEB00;
constexpr uint32_t kPgnDm14 = 0xD900;
constexpr uint32_t kPgnDm15 = 0xD800;
constexpr uint32_t kPgnDm16 = 0xD700;
constexpr uint32_t kPgnDm1 = 0xFECA;
constexpr uint8_t kTpCmRts = 16;
constexpr uint8_t kTpCmCts = 17;
constexpr uint8_t kTpCmBam = 32;

// 29-bit identifier: priority << 26 | PGN << 8 | SA, with DA in the PS byte
// when the PDU format is below 240.
uint32_t J1939Id(uint8_t priority, uint32_t pgn, uint8_t da, uint8_t sa);

// A 29-bit frame with this identifier and data.
CanFrame J1939Frame(uint32_t id, const Bytes& data);

// TP.CM BAM (to 255) or RTS (to da) announcing data of the PGN, then the
// TP.DT frames carrying it.
std::vector<CanFrame> BuildBamTransfer(uint8_t sa, uint32_t pgn, const Bytes& data);
std::vector<CanFrame> BuildRtsTransfer(uint8_t sa, uint8_t da, uint32_t pgn, const Bytes& data);
// The TP.CM frame alone: control byte, size, packets, 0xFF (or CTS bytes),
// the PGN in three bytes, least significant first.
CanFrame TpCmFrame(uint8_t sa, uint8_t da, uint8_t control, uint16_t size, uint8_t packets,
                   uint32_t pgn);
// One TP.DT frame: sequence number and up to 7 bytes (padded with 0xFF).
CanFrame TpDtFrame(uint8_t sa, uint8_t da, uint8_t sequence, const Bytes& seven);

// DM16 frames carrying data: each [n, n bytes, 0xFF padding], n up to 7.
std::vector<CanFrame> BuildDm16Frames(uint8_t sa, uint8_t da, const Bytes& data);
// DM15: data length in byte 0 and bits 5-7 of byte 1, status in bits 1-3 of
// byte 1, EDC (3 bytes), extension, seed (2 bytes).
CanFrame Dm15Frame(uint8_t sa, uint8_t da, uint16_t length, uint8_t status, uint32_t edc = 0,
                   uint8_t extension = 0, uint16_t seed = 0xFFFF);
CanFrame Dm1Frame(uint8_t sa, const Bytes& data);

// Sends frames to the host, each as one WRTE 0x1007 of channel 5 in the
// one-frame form (param64 = the time in ms); false when the link refused
// one.
bool SendJ1939Frames(Emulator& emu, const std::vector<CanFrame>& frames);
// A WRTE 0x1007 of channel 5 with exactly this payload (malformed frames).
bool SendJ1939Raw(Emulator& emu, const Bytes& payload);

// The memory block of the command-line emulator's J1939 ECU.
Bytes DefaultJ1939Memory();

// An ECU at `address` that serves DM14 reads of `memory` (the whole block,
// whatever pointer and length are asked).
class J1939MemoryEcu {
 public:
  J1939MemoryEcu(uint8_t address, Bytes memory) : address_(address), memory_(std::move(memory)) {}
  // The answer frames to one frame on the bus (empty when it is not a DM14
  // to this ECU).
  std::vector<CanFrame> Answer(const CanFrame& request) const;
  // Installs Answer as the scripted ECU's handler.
  void Install(ScriptedEcu& ecu) const;

 private:
  uint8_t address_;
  Bytes memory_;
};

}  // namespace tlemu
