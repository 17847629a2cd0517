#include "transport/wire/SlipCodec.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "common/SafeFifo.h"

namespace {

// Both trivially destroyed, so usable while the exit handlers run.
std::mutex g_instanceMutex;
std::atomic<CSlipCodec*> g_instance{nullptr};

}  // namespace

CSlipCodec* CSlipCodec::GetInstance() {
  CSlipCodec* codec = g_instance.load(std::memory_order_acquire);
  if (codec != nullptr) return codec;
  std::lock_guard<std::mutex> lock(g_instanceMutex);
  codec = g_instance.load(std::memory_order_relaxed);
  if (codec == nullptr) {
    codec = new CSlipCodec();
    g_instance.store(codec, std::memory_order_release);
  }
  return codec;
}

void CSlipCodec::ReleaseInstance() {
  std::lock_guard<std::mutex> lock(g_instanceMutex);
  delete g_instance.exchange(nullptr);
}

CSlipCodec::CSlipCodec()
    : m_capacity(kBufferSize), m_position(0), m_inFrame(false), m_overflow(false), m_previous(0) {
  std::memset(m_buffer, 0, sizeof m_buffer);
}

uint32_t CSlipCodec::Encode(const uint8_t* data, uint32_t length, SlipFrame* out) {
  if (!out) return 0;
  out->reserve(out->size() + length + length / 16 + 2);
  out->push_back(END);
  for (uint32_t i = 0; i < length; ++i) {
    uint8_t b = data[i];
    if (b == END) {
      out->push_back(ESC);
      out->push_back(ESC_END);
    } else if (b == ESC) {
      out->push_back(ESC);
      out->push_back(ESC_ESC);
    } else {
      out->push_back(b);
    }
  }
  out->push_back(END);
  return static_cast<uint32_t>(out->size());
}

uint32_t CSlipCodec::DecodeByte(uint8_t b) {
  boost::lock_guard<CodecMutex> lock(m_mutex);
  uint32_t result = 0;
  if (m_inFrame) {
    bool store = false;
    uint8_t value = b;
    if (m_previous == ESC && b == ESC_END) {
      value = END;
      store = true;
    } else if (m_previous == ESC && b == ESC_ESC) {
      value = ESC;
      store = true;
    } else if (b == END) {
      result = m_overflow ? 0 : m_position;
    } else if (b != ESC) {
      store = true;
    }
    if (store) {
      // A frame that outgrows the buffer is dropped whole at its END.
      if (m_position >= m_capacity)
        m_overflow = true;
      else
        m_buffer[m_position++] = value;
    }
  }
  m_previous = b;
  if (b == END) {
    // Every END ends the frame being collected and begins the next one: a
    // lost or extra END then costs at most the frame it belonged to, where
    // toggling in and out would drop the next good frame too. An END with
    // nothing collected (the opening END after a closing one, a lone END)
    // delivers nothing.
    m_inFrame = true;
    m_position = 0;
    m_overflow = false;
  }
  return result;
}

void CSlipCodec::GetFrameList(uint32_t length, SlipFrame& out) {
  boost::lock_guard<CodecMutex> lock(m_mutex);
  if (length > m_capacity) length = m_capacity;
  out.insert(out.end(), m_buffer, m_buffer + length);
}

void CSlipCodec::GetFrame(uint32_t length, std::string& out) {
  if (length > m_capacity) length = m_capacity;
  out.assign(reinterpret_cast<const char*>(m_buffer), length);
}

uint32_t CSlipCodec::DecodeInto(const uint8_t* data, size_t length, CSafeFifo<SlipFrame>& frames,
                                size_t limit, uint64_t* dropped) {
  boost::lock_guard<CodecMutex> lock(m_mutex);
  uint32_t completed = 0;
  for (size_t i = 0; i < length; ++i) {
    uint32_t n = DecodeByte(data[i]);
    if (n) {
      // Only the caller pushes: the queue cannot grow between the test and the push.
      if (frames.Size() >= limit) {
        SlipFrame oldest;
        if (frames.TryPop(oldest) && dropped) ++*dropped;
      }
      frames.Push(SlipFrame(m_buffer, m_buffer + n));
      ++completed;
    }
  }
  return completed;
}

void CSlipCodec::Reset() {
  boost::lock_guard<CodecMutex> lock(m_mutex);
  m_position = 0;
  m_inFrame = false;
  m_overflow = false;
  m_previous = 0;
}
