// The transport hub's view of one link to the adapter (serial port, socket,
// MQTT client).
//
// A link owns its reader thread. It decodes received bytes with the SLIP
// codec into frames, queues them and sets the hub's receive event (the
// HANDLE variable whose address it was given); the hub's frame thread takes
// the frames with PopFrames. Writes come from the senders' threads, one
// whole encoded message per call, under the hub's send lock.
//
// Opening is specific to each kind of link (a port name and line settings,
// a host and port, a connection text), so it is not part of this interface;
// the hub creates the concrete link, opens it and then installs it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "transport/wire/SlipCodec.h"

class CHubLink {
 public:
  virtual ~CHubLink() {}

  // True while the link is open and has not failed (hang-up, I/O error,
  // connection lost).
  virtual bool IsOpen() = 0;

  // Writes one encoded message. False at once when the link is closed or
  // dead, and when the write fails or does not finish in time.
  virtual bool Write(const uint8_t* data, uint32_t length) = 0;

  // The number of frames queued before the call; when there was one, the
  // oldest is moved into out (which it replaces).
  virtual size_t PopFrames(SlipFrame& out) = 0;

  // Closes the link: its threads are woken and joined before this returns.
  // Closing a closed link does nothing. Always true.
  virtual bool Close() = 0;

  // The first step of closing: a write waiting on the peer gives up at
  // once, and no later write waits, whatever the peer does (the socket's
  // and the serial writer's waits are woken; a socket still puts out what
  // fits without waiting, so the MQTT client can say goodbye). Takes none of
  // the hub's locks and never waits for a write, so the hub calls it before
  // it takes its own locks. Only Close (or a new open) ends this state.
  virtual void Interrupt() {}

  // Discards input that the link holds but has not decoded yet, and resets
  // the decoder, so that a cut frame cannot upset later traffic. Links
  // without such input do nothing.
  virtual void PurgeInput() {}
};
