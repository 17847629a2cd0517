// Serial link to the adapter (USB serial port).
//
// Open configures the port and starts the reader thread, which blocks in
// poll on the port and a wake-up descriptor, reads whatever the driver
// holds, decodes it with the SLIP codec into frames, queues them and sets
// the hub's receive event. A hang-up or an I/O error marks the link dead:
// the reader ends and writes fail at once. Writes go straight from the
// sender's thread to the port under the serial lock. Close wakes and joins
// the threads before the port is closed.
//
// The class also lists the serial ports present (used by the device tool).
#pragma once

#include <platform/serial.h>
#include <platform/winapi.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>

#include "common/SafeFifo.h"
#include "common/Worker.h"
#include "transport/wire/HubLink.h"
#include "transport/wire/TimedMutex.h"

class CSerialPort : public CHubLink {
 public:
  // The two owner pointers are kept but not used; phRxEvent is the address
  // of the hub's receive-event handle (may be null).
  CSerialPort(void* pOwner, void* pParent, HANDLE* phRxEvent);
  virtual ~CSerialPort();

  CSerialPort(const CSerialPort&) = delete;
  CSerialPort& operator=(const CSerialPort&) = delete;

  // Codes: parity 0 even, 1 mark, 2 none, 3 odd, 4 space; stop bits 0 one,
  // 1 one and a half, 2 two; flow control 0 none (DTR on), 1-4 hardware,
  // 5 XON/XOFF. False when the port is already open or cannot be opened or
  // configured.
  bool Open(const std::string& portName, uint32_t baudRate, int parity, int byteSize,
            int stopBits, int flowControl);
  // Why the last Open failed: the system's error number (EACCES: no
  // permission, EBUSY: in use by another program, ENOENT: no such device,
  // ENOTTY: not a terminal, ...); 0 after an Open that succeeded. Read by
  // the thread that called Open.
  int OpenError() const { return m_openError; }
  // Stops the threads, purges, sets DTR and clears RTS, closes. Always true.
  bool Close() override;
  // Ends a write under way at once; later writes fail until the next Open.
  // Takes no lock (a writer holds the serial lock while it waits).
  void Interrupt() override;
  bool IsOpen() override;
  // True after a hang-up or an I/O error, until the port is closed.
  bool IsDead() const { return m_dead.load(); }

  // The bound of one write, counted from the call: 2 ms per byte, at least
  // 100 ms (kWriteBound). The wait for the serial lock (another writer, the
  // reader's decode, a purge) is part of it. Several threads writing at
  // once: each returns within its own bound. A write that runs out of time
  // marks the link not accepting: later writes fail at once with the reason
  // (each tries the port once without waiting, and fails if it takes
  // nothing) until the port takes bytes again, or the port is opened again.
  // Accepting reports the link drained once the port has room, its output
  // queue is empty and the adapter has sent something since the stall
  // (which it does once it reads again: it answers every request). The bytes of a cut frame are closed off by the
  // adapter's decoder at the next frame's first END.
  static constexpr LinkWriteBound kWriteBound{100, 2};

  // Writes all bytes within the bound; false when closed or dead, on an
  // error, when the link is not accepting or the write runs out of time.
  bool Write(const uint8_t* data, uint32_t count) override;
  // Write, by deadline (at the latest the bound); see CHubLink::WriteBy.
  LinkWriteResult WriteBy(const uint8_t* data, uint32_t count, Deadline deadline,
                          std::string* reason) override;
  LinkWriteBound WriteBound() const override { return kWriteBound; }
  bool Accepting(std::string* reason) override;
  // Ends a write waiting for the port now (kStalled); nothing else changes.
  void WakeBlocked() override;
  // Writes in chunks of chunkSize bytes with pauseMs after each; chunk size
  // 0, or a count below it, writes once.
  bool WriteChunked(const uint8_t* data, uint32_t count, uint16_t chunkSize, uint32_t pauseMs);
  // Reads what the driver holds, at most maxCount bytes; 0 when nothing.
  uint32_t ReadAvailable(uint8_t* buffer, uint32_t maxCount);
  // Frames queued before the call; the oldest is moved into out. The queue
  // is bounded (transport/wire/LinkQueue.h): when full, the oldest is dropped.
  size_t PopFrames(SlipFrame& out) override;
  // Frames dropped because the queue was full.
  uint64_t DroppedFrames() const { return m_droppedFrames.load(); }
  // Purges both directions of the driver and resets the SLIP decoder; the
  // flag selects which of two text queues is emptied as well.
  void Purge(int direction);
  void PurgeInput() override { Purge(0); }

  // Port listing (device paths; see platform/serial.h for names).
  static void ListComPorts(std::list<std::string>& out);
  static std::string GetComPortName(size_t index);
  static size_t GetComPortCount();

  // Waits for a count of 100 ns units given as low and high halves (a
  // negative value is a relative wait, as the Windows timer takes it).
  bool Delay(uint32_t low, uint32_t high);
  // Clears DTR and sets RTS (the counterpart of what Close leaves).
  void ClearDtrSetRts();

  // Modem lines as the port reports them (false on ports without them).
  bool GetModemLines(bool* dtr, bool* rts);

 private:
  void ProcessSerialThread();
  void ProcessRxThread();
  void ProcessRxData(const uint8_t* data, uint32_t count);
  void ProcessData(std::string& pending);
  void SignalHub();
  void StopThreads();
  // True when the port takes bytes and holds none unsent. Caller holds the
  // serial lock.
  bool DrainedLocked();
  enum StallState { kAccepting, kStallTimedOut, kStallWoken };
  static const char* StallText(int state);
  // The serial lock: recursive, timed (a write waits for it only until its
  // deadline).
  typedef CTimedMutex SerialMutex;

  // Text hand-over of the idle thread (nothing fills it).
  CSafeFifo<std::string> m_idleTexts;
  HANDLE m_hIdleEvent;
  void* m_pOwner;
  void* m_pParent;
  plat::serial::Port m_port;
  // Text queues and buffer of the older text protocol (never filled).
  CSafeFifo<std::string> m_textQueue1;
  CSafeFifo<std::string> m_textQueue2;
  CSafeFifo<std::string> m_textQueue3;
  std::string m_textBuffer;
  CSafeFifo<SlipFrame> m_frames;
  // Reader (woken by m_waker) and idle thread (woken by m_hIdleEvent).
  tl::Worker m_reader;
  tl::Worker m_idle;
  HANDLE* m_phRxEvent;
  SerialMutex m_serialLock;
  std::atomic<int> m_stall{kAccepting};
  std::atomic<bool> m_writing{false};  // a write is under way (WakeBlocked)
  // Bytes the reader took from the port, and their count when a write
  // stalled (the drain check).
  std::atomic<uint64_t> m_receivedBytes{0};
  std::atomic<uint64_t> m_receivedAtStall{0};

  plat::serial::Waker m_waker;
  plat::serial::Waker m_writeWaker;  // ends a waiting write (Interrupt, WakeBlocked)
  std::atomic<bool> m_writeAborted{false};
  std::atomic<bool> m_open;
  std::atomic<bool> m_dead;
  std::atomic<uint32_t> m_purgeGeneration{0};
  std::atomic<uint64_t> m_droppedFrames{0};
  int m_openError = 0;
};
