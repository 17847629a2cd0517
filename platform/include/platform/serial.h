// Serial ports for the host software, in place of Windows COM ports and
// SetupAPI.
//
// Port names: a name that starts with "/" is a device path and is used as it
// is. The Windows device-namespace prefix "\\.\" is removed; a Windows name
// "COMn" (any case) stands for /dev/ttyS<n-1>; any other name is taken
// relative to /dev ("ttyACM0" is /dev/ttyACM0).
//
// The adapter's port is found by its USB vendor and product number: the
// search walks /sys/class/tty, follows each port's device link up to the USB
// device that carries idVendor and idProduct, compares the hexadecimal
// digits case-insensitively and returns the matching ports as /dev paths.
// The environment variable TIDELINK_COM_PORTS (a comma-separated list of
// device paths) replaces that search: each listed path counts as a matching
// port, in the order given.
#pragma once

#include "platform/waker.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct termios;

namespace plat {
namespace serial {

// Line-setting codes of the callers (the Windows DCB values).
enum ParityCode { kParityEven = 0, kParityMark = 1, kParityNone = 2, kParityOdd = 3, kParitySpace = 4 };
enum StopBitsCode { kStopOne = 0, kStopOneAndHalf = 1, kStopTwo = 2 };
// 0 none (DTR on); 1 CTS flow with RTS handshake; 2 CTS flow with DTR
// handshake; 3 DSR flow with RTS handshake; 4 DSR flow with DTR handshake;
// 5 XON/XOFF both ways (XON 17, XOFF 19). Linux offers one hardware flow
// control, RTS/CTS, which codes 1 to 4 all select. Other values keep the
// port's setting, as do unknown parity and stop-bit codes. One and a half
// stop bits become two.
enum FlowCode { kFlowNone = 0, kFlowCtsRts = 1, kFlowCtsDtr = 2, kFlowDsrRts = 3, kFlowDsrDtr = 4, kFlowXonXoff = 5 };

struct LineSettings {
  uint32_t baudRate = 115200;
  int parity = kParityNone;
  int byteSize = 8;
  int stopBits = kStopOne;
  int flowControl = kFlowNone;
};

// Raw-mode terminal settings for the line settings, on top of t (unknown
// parity, stop-bit and flow codes keep t's values). False for a baud rate
// or byte size the terminal cannot take.
bool BuildTermios(const LineSettings& settings, termios& t);

// The device path for a port name (rules above).
std::string ResolvePortName(const std::string& name);

// One open serial device: raw mode, non-blocking descriptor, exclusive
// (TIOCEXCL and an exclusive flock, so a second open fails). Not
// thread-safe by itself: the owner serialises calls and closes it only
// after its reader has stopped.
class Port {
 public:
  Port();
  ~Port();
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;

  // Opens and configures; false (and closed) when the device does not
  // exist, is not a terminal, is in use, or a setting cannot be applied
  // (unsupported baud rate or byte size). errno tells why.
  bool Open(const std::string& name, const LineSettings& settings);
  void Close();
  bool IsOpen() const { return m_fd >= 0; }
  int Fd() const { return m_fd; }
  const std::string& Path() const { return m_path; }

  // Writes every byte within timeoutMs; false on an error (a hung-up port
  // gives one at once), on a time-out and when closed. With abort given, a
  // wake-up of it ends the write at once (false, errno ECANCELED).
  bool Write(const uint8_t* data, size_t size, unsigned timeoutMs,
             const plat::Waker* abort = nullptr);
  // Reads what is waiting: the count (> 0), 0 when nothing is waiting, -1
  // at hang-up or on an I/O error.
  long Read(uint8_t* buffer, size_t size);
  // Number of received bytes waiting in the driver.
  size_t BytesWaiting() const;
  // Discards received and/or unsent bytes in the driver.
  bool Purge(bool input, bool output);
  // Waits until everything written has gone out.
  bool Drain();
  // Modem-control lines; false where the device has none (pseudo-terminals).
  bool SetDtr(bool on);
  bool SetRts(bool on);
  bool GetModemLines(bool* dtr, bool* rts) const;

 private:
  int m_fd;
  std::string m_path;
};

// A wake-up descriptor for a thread that waits in poll.
using Waker = plat::Waker;

enum class WaitResult { Readable, Woken, HangUp, Error, Timeout };

// Blocks until fd has input, the waker is woken, fd reports a hang-up or an
// error, or timeoutMs passes (-1: no limit). A wake-up wins over input.
WaitResult WaitReadable(int fd, const Waker& waker, int timeoutMs);

// The serial ports present: the TIDELINK_COM_PORTS entries first, then
// /dev paths of the tty devices in sysfs that have a driver (8250 ports
// only when a UART was detected), sorted by name.
std::vector<std::string> ListPorts();
// The same, with the sysfs root and /dev folder given (for tests).
std::vector<std::string> ListPortsIn(const std::string& sysRoot, const std::string& devDir);

// Ports of the USB device with this vendor and product number (hex texts,
// compared case-insensitively), or the TIDELINK_COM_PORTS list when set.
std::vector<std::string> FindUsbPorts(const std::string& vendorId, const std::string& productId);
// The sysfs search alone, with the sysfs root and /dev folder given.
std::vector<std::string> FindUsbPortsIn(const std::string& sysRoot, const std::string& devDir,
                                        const std::string& vendorId,
                                        const std::string& productId);
// The TIDELINK_COM_PORTS entries (empty when unset or empty).
std::vector<std::string> ComPortsOverride();

}  // namespace serial
}  // namespace plat
