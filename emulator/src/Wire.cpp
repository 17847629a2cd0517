/*
 * Builds, encodes and checks the framed messages of the emulated wire link. Serialize lays a
 * Message out as a 48-byte little-endian header followed by its payload. SlipEncode wraps that in
 * SLIP framing, SlipDecoder recovers frames byte by byte, and ParseFrame rebuilds and validates
 * them. Sealing fills the length, the CRC and the check word (the bitwise inverse of the tag),
 * which are exactly what ParseFrame tests. BuildDamaged produces encoded frames that each break
 * one of those rules.
 */
#include "emulator/Wire.h"

#include <cstdio>

namespace tlemu {

// Bitwise CRC-16 taken low bit first: it starts at 0, shifts right and folds in the polynomial
// whenever the dropped bit is 1, with no final inversion; an empty input returns 0.
uint16_t Crc16(const uint8_t* data, size_t size) {
  uint16_t crc = 0;
  for (size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) {
      if (crc & 1u)
        crc = static_cast<uint16_t>((crc >> 1) ^ 0x8940u);
      else
        crc = static_cast<uint16_t>(crc >> 1);
    }
  }
  return crc;
}

Message MakeMessage(uint32_t tag, uint32_t command, uint32_t argument, uint16_t channel,
                    const Bytes& payload) {
  Message m;
  m.tag = tag;
  m.command = command;
  m.argument = argument;
  // The device type fills the upper 16 bits of the address and the channel fills the lower 16, so
  // channel 3 gives (kDeviceType << 16) | 3.
  m.address = (kDeviceType << 16) | channel;
  m.payload = payload;
  return m;
}

Message MakeMessage(uint32_t tag, uint32_t command, uint32_t argument, uint16_t channel,
                    const std::string& text) {
  return MakeMessage(tag, command, argument, channel, Bytes(text.begin(), text.end()));
}

namespace {
void Put32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void Put64(Bytes& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
uint32_t Get32(const Bytes& in, size_t at) {
  uint32_t v = 0;
  // Little-endian, reading from the highest byte down, so the bytes 01 02 03 04 yield 0x04030201.
  for (int i = 3; i >= 0; --i) v = (v << 8) | in[at + i];
  return v;
}
uint64_t Get64(const Bytes& in, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | in[at + i];
  return v;
}
}  // namespace

Bytes Serialize(const Message& src, bool seal) {
  // Works on a copy, so sealing never alters the caller's message. Unsealed output keeps whatever
  // length, crc and check the message already holds, which BuildDamaged relies on.
  Message m = src;
  if (seal) {
    m.length = static_cast<uint32_t>(m.payload.size());
    // An empty payload gets CRC 0, which matches ParseFrame skipping the CRC test when the length
    // is 0.
    m.crc = m.payload.empty() ? 0u : Crc16(m.payload);
    m.check = ~m.tag;
  }
  Bytes out;
  out.reserve(kHeaderSize + m.payload.size());
  Put32(out, m.tag);
  Put32(out, m.command);
  Put32(out, m.argument);
  Put32(out, m.length);
  Put32(out, m.crc);
  Put32(out, m.address);
  Put32(out, m.reserved);
  Put32(out, m.param1);
  Put64(out, m.param64);
  Put32(out, m.param2);
  Put32(out, m.check);
  out.insert(out.end(), m.payload.begin(), m.payload.end());
  return out;
}

Bytes SlipEncode(const uint8_t* data, size_t size) {
  Bytes out;
  out.reserve(size + size / 8 + 2);
  // The leading END makes a receiving SlipDecoder drop any partial bytes left over from earlier
  // noise, since an END on an empty buffer delivers nothing.
  out.push_back(kSlipEnd);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == kSlipEnd) {
      out.push_back(kSlipEsc);
      out.push_back(kSlipEscEnd);
    } else if (data[i] == kSlipEsc) {
      out.push_back(kSlipEsc);
      out.push_back(kSlipEscEsc);
    } else {
      out.push_back(data[i]);
    }
  }
  out.push_back(kSlipEnd);
  return out;
}

Bytes SlipEncode(const Bytes& raw) { return SlipEncode(raw.data(), raw.size()); }

bool SlipDecoder::Feed(uint8_t b, Bytes& frame) {
  if (b == kSlipEnd) {
    // An END delivers only a non-empty frame that never overflowed, so back-to-back END bytes and
    // oversized frames produce nothing. After the swap, buf_ holds the caller's old frame
    // contents, which is why it is cleared.
    bool deliver = !buf_.empty() && !overflow_;
    if (deliver) frame.swap(buf_);
    buf_.clear();
    escaped_ = false;
    overflow_ = false;
    return deliver;
  }
  if (b == kSlipEsc) {
    escaped_ = true;
    return false;
  }
  uint8_t v = b;
  // A byte after ESC is mapped back to END or ESC, and any other escaped byte is kept as it is. An
  // ESC directly before END is dropped, because END resets escaped_.
  if (escaped_) {
    if (b == kSlipEscEnd) v = kSlipEnd;
    if (b == kSlipEscEsc) v = kSlipEsc;
    escaped_ = false;
  }
  // A frame may hold up to maxFrame_ bytes. The next byte sets overflow, discards the buffer and
  // ignores everything until the next END, which then delivers nothing.
  if (buf_.size() >= maxFrame_) {
    overflow_ = true;
    buf_.clear();
  }
  if (!overflow_) buf_.push_back(v);
  return false;
}

void SlipDecoder::Reset() {
  buf_.clear();
  escaped_ = false;
  overflow_ = false;
}

ParsedFrame ParseFrame(const Bytes& f) {
  ParsedFrame r;
  Message& m = r.msg;
  // Header words are filled as far as the bytes allow, even on a short frame, so a caller can
  // still report the tag and command. headerSeen marks that the first six words were read.
  if (f.size() >= 24) {
    r.headerSeen = true;
    m.tag = Get32(f, 0);
    m.command = Get32(f, 4);
    m.argument = Get32(f, 8);
    m.length = Get32(f, 12);
    m.crc = Get32(f, 16);
    m.address = Get32(f, 20);
  } else if (f.size() >= 8) {
    m.tag = Get32(f, 0);
    m.command = Get32(f, 4);
  }
  if (f.size() < kHeaderSize) {
    r.problem = "short frame";
    return r;
  }
  m.reserved = Get32(f, 24);
  m.param1 = Get32(f, 28);
  m.param64 = Get64(f, 32);
  m.param2 = Get32(f, 40);
  m.check = Get32(f, 44);
  size_t have = f.size() - kHeaderSize;
  m.payload.assign(f.begin() + kHeaderSize, f.end());
  // The checks run in a fixed order, and only the first failure is reported. The stored crc is a
  // 32-bit word compared with a 16-bit CRC, so any set upper bit fails.
  if (m.check != static_cast<uint32_t>(~m.tag)) {
    r.problem = "bad check word";
  } else if (m.length > kMaxPayload) {
    r.problem = "length above 4128";
  } else if (have != m.length) {
    r.problem = have < m.length ? "payload cut short" : "bytes after the payload";
  } else if (m.length != 0 && m.crc != Crc16(m.payload)) {
    r.problem = "bad crc";
  } else {
    r.ok = true;
  }
  return r;
}

Bytes BuildDamaged(Damage d, const Message& m, const Message& n) {
  switch (d) {
    case Damage::BadCheckWord: {
      Message x = m;
      x.length = static_cast<uint32_t>(x.payload.size());
      x.crc = x.payload.empty() ? 0u : Crc16(x.payload);
      x.check = ~x.tag ^ 0x00010000u;
      return SlipEncode(Serialize(x, false));
    }
    case Damage::BadCrc: {
      Message x = m;
      if (x.payload.empty()) x.payload = {0x55};
      x.length = static_cast<uint32_t>(x.payload.size());
      x.crc = static_cast<uint16_t>(Crc16(x.payload) ^ 0x0101u);
      x.check = ~x.tag;
      return SlipEncode(Serialize(x, false));
    }
    case Damage::CrcUpperBits: {
      Message x = m;
      if (x.payload.empty()) x.payload = {0x55};
      x.length = static_cast<uint32_t>(x.payload.size());
      // The low 16 bits are the correct CRC, so only ParseFrame's 32-bit comparison rejects this
      // frame.
      x.crc = 0x00010000u | Crc16(x.payload);
      x.check = ~x.tag;
      return SlipEncode(Serialize(x, false));
    }
    case Damage::Length4129: {
      Message x = m;
      x.payload.clear();
      x.length = 4129;
      x.crc = 0;
      x.check = ~x.tag;
      return SlipEncode(Serialize(x, false));
    }
    case Damage::SplitOverTwoFrames: {
      Bytes raw = Serialize(m);
      // Each half gets its own pair of END bytes, so a receiver sees two frames. With an empty
      // payload, the 48 header bytes become two 24-byte frames, and each is a short frame.
      size_t cut = raw.size() / 2;
      Bytes a = SlipEncode(raw.data(), cut);
      Bytes b = SlipEncode(raw.data() + cut, raw.size() - cut);
      a.insert(a.end(), b.begin(), b.end());
      return a;
    }
    case Damage::TwoInOneFrame: {
      Bytes raw = Serialize(m);
      Bytes second = Serialize(n);
      raw.insert(raw.end(), second.begin(), second.end());
      return SlipEncode(raw);
    }
    case Damage::StrayEnd: {
      Bytes out{kSlipEnd};
      Bytes good = SlipEncode(Serialize(m));
      out.insert(out.end(), good.begin(), good.end());
      return out;
    }
    case Damage::ForeignDeviceType: {
      Message x = m;
      // Only the upper half of the address changes. The channel is kept and the message is sealed,
      // so it passes every ParseFrame test.
      x.address = (0xF003u << 16) | (x.address & 0xFFFFu);
      return SlipEncode(Serialize(x));
    }
    case Damage::MissingPayloadByte:
    case Damage::MissingHeaderByte:
    case Damage::ExtraByte:
    case Damage::DamagedLength:
    case Damage::OversizedWithPayload:
      return BuildByteDamage(d, m);
  }
  return {};
}

std::string TagName(uint32_t tag) {
  switch (tag) {
    case kTagWrte: return "WRTE";
    case kTagOkay: return "OKAY";
    case kTagFail: return "FAIL";
    case kTagOpen: return "OPEN";
    default: {
      char buf[16];
      std::snprintf(buf, sizeof buf, "0x%08X", tag);
      return buf;
    }
  }
}

}  // namespace tlemu
