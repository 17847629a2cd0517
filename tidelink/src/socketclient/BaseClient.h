// Abstract byte-stream client: the network connection under the MQTT client.
#pragma once

#include <cstddef>
#include <cstdint>

class CBaseClient {
 public:
  // Connects to host:port; non-zero on success.
  virtual int connect(const char* host, uint16_t port) = 0;
  // Takes one received byte (0 when none is waiting).
  virtual int read() = 0;
  // Takes a block of received bytes.
  virtual int readBlock(uint8_t* buffer, size_t size) = 0;
  // Whether the connection is up.
  virtual uint8_t connected() = 0;
  // Sends one byte.
  virtual int writeByte(uint8_t value) = 0;
  // Sends a block; the count when all of it went out, 0 otherwise.
  virtual size_t write(const uint8_t* buffer, size_t size) = 0;
  // Ends the connection.
  virtual void stop() = 0;
  // Number of received bytes waiting.
  virtual int available() = 0;
  // Discards the received bytes waiting.
  virtual void flush() = 0;
  virtual ~CBaseClient() {}
};
