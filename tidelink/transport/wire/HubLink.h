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
// each kind's link row gives the hub a factory that creates the concrete
// link, installs it in the hub and opens it (transport/hub/LinkRows.h).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "transport/wire/SlipCodec.h"

// Outcome of one deadline-bound write (CHubLink::WriteBy).
enum class LinkWriteResult {
  kWritten,  // every byte went out
  kFailed,   // closed, dead, interrupted, an I/O error
  kStalled,  // the link takes no bytes: this write (or one before it) ran
             // out of time, or waited behind one that did; see Accepting
};

// How long one write of a link may take: max(minimumMs, msPerByte x bytes).
struct LinkWriteBound {
  unsigned minimumMs;
  unsigned msPerByte;
  unsigned ForBytes(uint64_t bytes) const {
    const uint64_t perBytes = static_cast<uint64_t>(msPerByte) * bytes;
    return static_cast<unsigned>(std::min<uint64_t>(
        std::max<uint64_t>(minimumMs, perBytes), 0x7FFFFFFFu));
  }
};

class CHubLink {
 public:
  typedef std::chrono::steady_clock::time_point Deadline;

  virtual ~CHubLink() {}

  // True while the link is open and has not failed (hang-up, I/O error,
  // connection lost).
  virtual bool IsOpen() = 0;

  // Writes one encoded message. False at once when the link is closed or
  // dead, and when the write fails or does not finish in time.
  virtual bool Write(const uint8_t* data, uint32_t length) = 0;

  // Writes one encoded message, giving up at deadline: the wait for the
  // link's own write lock (another sender) counts, the deadline is never
  // added to it. A write that runs out of time marks the link not accepting
  // (kStalled, reason set when given): every later write fails at once with
  // that reason, without touching the link, until the link has drained what
  // it held (Accepting) or is closed. A write that waited for the lock until
  // deadline is kStalled too, but leaves the mark to the write it waited
  // for. Any thread. The default serves links without their own deadline
  // (their Write's own time-out applies).
  virtual LinkWriteResult WriteBy(const uint8_t* data, uint32_t length, Deadline deadline,
                                  std::string* reason) {
    (void)deadline;
    (void)reason;
    return Write(data, length) ? LinkWriteResult::kWritten : LinkWriteResult::kFailed;
  }

  // The longest one write takes (lock waits included) when its caller sets
  // no earlier deadline. The default is the socket's 10 s.
  virtual LinkWriteBound WriteBound() const { return LinkWriteBound{10000, 0}; }

  // False (with the reason, when given) while the link is marked not
  // accepting after a write ran out of time; checks whether the link has
  // drained meanwhile and then clears the mark. Never waits; any thread.
  virtual bool Accepting(std::string* reason) {
    (void)reason;
    return true;
  }

  // Ends every write that is waiting for room right now as if its time had
  // run out (kStalled; the link is marked not accepting until it drains).
  // Writes that are not waiting are not touched, and later writes go on as
  // usual once the link has drained. Takes no lock a writer holds; any
  // thread. Close and Disconnect call it (through the hub) before they
  // take locks or send.
  virtual void WakeBlocked() {}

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
