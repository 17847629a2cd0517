// Serial ports over termios, poll with a wake-up descriptor, and the port
// search in sysfs. See platform/serial.h.
#include "platform/serial.h"

#include "platform/file_reader.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace plat {
namespace serial {

namespace {

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A text of only blanks and line breaks gives "".
std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Compares lower-cased copies, so "com3" starts with "COM".
bool StartsWithNoCase(const std::string& s, const std::string& prefix) {
  return s.size() >= prefix.size() && Lower(s.substr(0, prefix.size())) == Lower(prefix);
}

// Only the exact rates in the table map to a termios speed constant; any other, such as 14400,
// gives false.
bool BaudToSpeed(uint32_t baud, speed_t* out) {
  static const struct {
    uint32_t baud;
    speed_t speed;
  } table[] = {
      {50, B50},           {75, B75},           {110, B110},         {134, B134},
      {150, B150},         {200, B200},         {300, B300},         {600, B600},
      {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
      {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
      {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
      {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
      {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
      {3500000, B3500000}, {4000000, B4000000},
  };
  for (const auto& e : table)
    if (e.baud == baud) {
      *out = e.speed;
      return true;
    }
  return false;
}

}  // namespace

bool BuildTermios(const LineSettings& s, termios& t) {
  speed_t speed;
  if (!BaudToSpeed(s.baudRate, &speed)) {
    errno = EINVAL;
    return false;
  }
  // cfmakeraw clears parity enable, so the bits read from the port are saved for the default case,
  // which keeps the port's parity.
  const tcflag_t parityBefore = t.c_cflag & (PARENB | PARODD | CMSPAR);
  cfmakeraw(&t);
  cfsetispeed(&t, speed);
  cfsetospeed(&t, speed);
  // CLOCAL makes the port ignore modem status lines and CREAD enables the receiver.
  t.c_cflag |= CLOCAL | CREAD;

  switch (s.parity) {
    case kParityEven: t.c_cflag = (t.c_cflag | PARENB) & ~(PARODD | CMSPAR); break;
    // Mark and space parity use CMSPAR, with PARODD choosing mark when set and space when clear.
    case kParityMark: t.c_cflag |= PARENB | PARODD | CMSPAR; break;
    case kParityNone: t.c_cflag &= ~(PARENB | PARODD | CMSPAR); break;
    case kParityOdd: t.c_cflag = (t.c_cflag | PARENB | PARODD) & ~CMSPAR; break;
    case kParitySpace: t.c_cflag = (t.c_cflag | PARENB | CMSPAR) & ~PARODD; break;
    default: t.c_cflag = (t.c_cflag & ~(PARENB | PARODD | CMSPAR)) | parityBefore; break;  // keep
  }

  tcflag_t size;
  switch (s.byteSize) {
    case 5: size = CS5; break;
    case 6: size = CS6; break;
    case 7: size = CS7; break;
    case 8: size = CS8; break;
    // Speed and parity have already been written into t; Open then discards t without applying it.
    default: errno = EINVAL; return false;
  }
  t.c_cflag = (t.c_cflag & ~CSIZE) | size;

  switch (s.stopBits) {
    case kStopOne: t.c_cflag &= ~CSTOPB; break;
    // termios has only one or two stop bits, so one and a half is sent as two; an unknown value
    // keeps the port's setting.
    case kStopOneAndHalf:
    case kStopTwo: t.c_cflag |= CSTOPB; break;
    default: break;
  }

  switch (s.flowControl) {
    case kFlowNone:
      t.c_cflag &= ~CRTSCTS;
      t.c_iflag &= ~(IXON | IXOFF | IXANY);
      break;
    // All four hardware handshake variants map to the single CRTSCTS flag.
    case kFlowCtsRts:
    case kFlowCtsDtr:
    case kFlowDsrRts:
    case kFlowDsrDtr:
      t.c_cflag |= CRTSCTS;
      t.c_iflag &= ~(IXON | IXOFF | IXANY);
      break;
    case kFlowXonXoff:
      t.c_cflag &= ~CRTSCTS;
      t.c_iflag |= IXON | IXOFF;
      // VSTART and VSTOP are the characters that resume and pause output under software flow
      // control.
      t.c_cc[VSTART] = 17;
      t.c_cc[VSTOP] = 19;
      break;
    default: break;
  }
  // With VMIN 1 and VTIME 0 a read completes once one byte is there; the port is opened
  // non-blocking, so Read gets EAGAIN instead of waiting.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  return true;
}

namespace {

bool ModemBit(int fd, int bit, bool on) {
  if (fd < 0) return false;
  // TIOCMBIS sets and TIOCMBIC clears the given modem line bits; ioctl takes them through a
  // pointer, hence the copy.
  int b = bit;
  return ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &b) == 0;
}

std::string ReadFileTrim(const std::string& path) {
  // A device attribute: a short regular file.
  std::string s;
  if (plat::ReadFileBytes(path, &s, 65536) != 0) return "";
  // Only the first line counts; a read failure gives "".
  return Trim(s.substr(0, s.find('\n')));
}

// stat follows symbolic links, so a link to a directory counts.
bool IsDir(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// lstat does not follow links, so a dangling link still exists.
bool Exists(const std::string& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}

// sysfs class entries are links into the device tree; this gives the resolved target, or "" on
// failure.
std::string RealPath(const std::string& p) {
  char buf[PATH_MAX];
  if (!realpath(p.c_str(), buf)) return "";
  return buf;
}

std::vector<std::string> TtyNames(const std::string& sysRoot) {
  std::vector<std::string> names;
  std::string cls = sysRoot + "/class/tty";
  DIR* d = opendir(cls.c_str());
  if (!d) return names;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    names.push_back(n);
  }
  closedir(d);
  // Sorted so every port list comes out in name order.
  std::sort(names.begin(), names.end());
  return names;
}

// Hex number text without leading "0x" and zeros, lower case.
std::string NormalHex(const std::string& s) {
  std::string t = Lower(Trim(s));
  if (t.rfind("0x", 0) == 0) t = t.substr(2);
  size_t nz = t.find_first_not_of('0');
  // "0x0403" gives "403" and "0000" gives "0", so sysfs text and user text compare equal.
  return nz == std::string::npos ? "0" : t.substr(nz);
}

// Rejects "" and a "0x" prefix, since 'x' is not a hex digit.
bool IsHexText(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

}  // namespace

// ------------------------------------------------------------------ names

std::string ResolvePortName(const std::string& name) {
  if (!name.empty() && name[0] == '/') return name;
  std::string n = name;
  // A "\\.\" prefix is dropped, so "\\.\COM3" is handled like "COM3".
  if (n.rfind("\\\\.\\", 0) == 0) n = n.substr(4);
  if (StartsWithNoCase(n, "COM") && n.size() > 3) {
    std::string digits = n.substr(3);
    if (digits.find_first_not_of("0123456789") == std::string::npos && digits.size() < 6) {
      long num = std::strtol(digits.c_str(), nullptr, 10);
      // COMn maps to /dev/ttyS(n-1): "COM1" gives "/dev/ttyS0". COM0 or five-plus digits fall
      // through to "/dev/" + name; fewer than six digits keep strtol far from overflow.
      if (num >= 1) return "/dev/ttyS" + std::to_string(num - 1);
    }
  }
  // Any other name is taken as a device file name, e.g. "ttyUSB0" gives "/dev/ttyUSB0".
  return "/dev/" + n;
}

// ------------------------------------------------------------------ Port

Port::Port() : m_fd(-1) {}

Port::~Port() { Close(); }

bool Port::Open(const std::string& name, const LineSettings& settings) {
  // A second Open on an open port fails with EBUSY.
  if (m_fd >= 0) {
    errno = EBUSY;
    return false;
  }
  std::string path = ResolvePortName(name);
  // O_NOCTTY keeps the port from becoming the controlling terminal; O_NONBLOCK keeps open from
  // waiting on modem lines and makes later reads and writes return at once.
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  // fail takes the error as an argument, read before ::close runs, so close cannot overwrite it.
  auto fail = [fd](int err) {
    ::close(fd);
    errno = err;
    return false;
  };
  if (!isatty(fd)) return fail(ENOTTY);
  // Another process holding the advisory lock makes this open fail with EBUSY.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) return fail(EBUSY);
  // TIOCEXCL refuses further opens of the tty while the port is held; its result is not checked.
  ioctl(fd, TIOCEXCL);
  termios t{};
  // tcgetattr comes first so BuildTermios starts from the port's current settings.
  if (tcgetattr(fd, &t) != 0) return fail(errno);
  if (!BuildTermios(settings, t)) return fail(errno);
  if (tcsetattr(fd, TCSANOW, &t) != 0) return fail(errno);
  // DTR is raised only without flow control.
  if (settings.flowControl == kFlowNone) ModemBit(fd, TIOCM_DTR, true);
  // Discards whatever was queued before this open.
  tcflush(fd, TCIOFLUSH);
  // The descriptor becomes the port's state only after every step succeeded.
  m_fd = fd;
  m_path = path;
  return true;
}

void Port::Close() {
  if (m_fd < 0) return;
  // Exclusive mode and the lock are released before close; on a closed port this returns at once.
  ioctl(m_fd, TIOCNXCL);
  flock(m_fd, LOCK_UN);
  ::close(m_fd);
  m_fd = -1;
  m_path.clear();
}

bool Port::Write(const uint8_t* data, size_t size, unsigned timeoutMs, const plat::Waker* abort) {
  if (m_fd < 0) return false;
  // One deadline covers the whole buffer, not each chunk.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  size_t done = 0;
  // Partial writes continue from done until all bytes are out.
  while (done < size) {
    ssize_t n = ::write(m_fd, data + done, size - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      errno = ETIMEDOUT;
      return false;
    }
    // Without an abort waker the second entry's fd is -1, which poll ignores.
    pollfd p[2] = {{m_fd, POLLOUT, 0}, {abort ? abort->Fd() : -1, POLLIN, 0}};
    int r = ::poll(p, 2, static_cast<int>(left.count()));
    if (r < 0 && errno != EINTR) return false;
    // An abort is checked before port errors and ends the write with ECANCELED.
    if (r > 0 && (p[1].revents & POLLIN)) {
      errno = ECANCELED;
      return false;
    }
    // Error or hang-up without writability ends with EIO; a poll timeout goes round the loop to
    // the deadline check.
    if (r > 0 && (p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) && !(p[0].revents & POLLOUT)) {
      errno = EIO;
      return false;
    }
  }
  return true;
}

// Returns the byte count, 0 when nothing is waiting, or -1 on an error, a hang-up or a closed
// port.
long Port::Read(uint8_t* buffer, size_t size) {
  if (m_fd < 0) return -1;
  for (;;) {
    ssize_t n = ::read(m_fd, buffer, size);
    if (n > 0) return static_cast<long>(n);
    if (n == 0) return -1;  // end of file: the other side hung up
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -1;
  }
}

size_t Port::BytesWaiting() const {
  int n = 0;
  // A closed port or a failing ioctl also reports 0, like an empty queue.
  if (m_fd < 0 || ioctl(m_fd, FIONREAD, &n) != 0 || n < 0) return 0;
  return static_cast<size_t>(n);
}

bool Port::Purge(bool input, bool output) {
  if (m_fd < 0) return false;
  // Neither direction asked for: nothing is flushed and the call succeeds.
  int which = input && output ? TCIOFLUSH : input ? TCIFLUSH : output ? TCOFLUSH : -1;
  return which < 0 || tcflush(m_fd, which) == 0;
}

// Blocks until all queued output has been sent.
bool Port::Drain() { return m_fd >= 0 && tcdrain(m_fd) == 0; }

bool Port::SetDtr(bool on) { return ModemBit(m_fd, TIOCM_DTR, on); }

bool Port::SetRts(bool on) { return ModemBit(m_fd, TIOCM_RTS, on); }

bool Port::GetModemLines(bool* dtr, bool* rts) const {
  int bits = 0;
  if (m_fd < 0 || ioctl(m_fd, TIOCMGET, &bits) != 0) return false;
  // Either pointer may be null to skip that line.
  if (dtr) *dtr = (bits & TIOCM_DTR) != 0;
  if (rts) *rts = (bits & TIOCM_RTS) != 0;
  return true;
}

// ------------------------------------------------------------------ waiting

WaitResult WaitReadable(int fd, const Waker& waker, int timeoutMs) {
  // The waker comes first so a wake-up wins when both are ready.
  pollfd p[2] = {{waker.Fd(), POLLIN, 0}, {fd, POLLIN, 0}};
  for (;;) {
    // A negative timeoutMs waits without limit; after EINTR the full timeout starts over.
    int r = ::poll(p, 2, timeoutMs);
    if (r < 0) {
      if (errno == EINTR) continue;
      return WaitResult::Error;
    }
    if (r == 0) return WaitResult::Timeout;
    if (p[0].revents & POLLIN) return WaitResult::Woken;
    // Data is reported before a hang-up so bytes still queued at hang-up are read first.
    if (p[1].revents & POLLIN) return WaitResult::Readable;
    if (p[1].revents & POLLHUP) return WaitResult::HangUp;
    if (p[1].revents & (POLLERR | POLLNVAL)) return WaitResult::Error;
    // Any other event on the waker, such as an error, is reported as Error.
    if (p[0].revents) return WaitResult::Error;
  }
}

// ------------------------------------------------------------------ search

std::vector<std::string> ComPortsOverride() {
  std::vector<std::string> out;
  // A comma-separated list; blanks around items and empty items are dropped, so " /dev/ttyS0,
  // ,/dev/ttyUSB1" gives two entries.
  const char* v = std::getenv("TIDELINK_COM_PORTS");
  if (!v) return out;
  std::string s = v;
  size_t start = 0;
  while (start <= s.size()) {
    size_t comma = s.find(',', start);
    if (comma == std::string::npos) comma = s.size();
    std::string item = Trim(s.substr(start, comma - start));
    if (!item.empty()) out.push_back(item);
    start = comma + 1;
  }
  return out;
}

std::vector<std::string> ListPortsIn(const std::string& sysRoot, const std::string& devDir) {
  std::vector<std::string> out;
  for (const auto& n : TtyNames(sysRoot)) {
    std::string base = sysRoot + "/class/tty/" + n;
    // Entries without device/driver are skipped.
    if (!Exists(base + "/device/driver")) continue;  // virtual terminals and the like
    std::string driver = RealPath(base + "/device/driver");
    if (driver.find("serial8250") != std::string::npos) {
      // The 8250 driver registers ports without hardware; type 0 means no UART.
      std::string type = ReadFileTrim(base + "/type");
      // An unreadable type also skips the port.
      if (type.empty() || type == "0") continue;
    }
    // The path is built from devDir and the name without checking it exists there.
    out.push_back(devDir + "/" + n);
  }
  return out;
}

std::vector<std::string> ListPorts() {
  // Override entries come first; found ports follow unless the identical text is already listed.
  std::vector<std::string> out = ComPortsOverride();
  for (auto& p : ListPortsIn("/sys", "/dev"))
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  return out;
}

std::vector<std::string> FindUsbPortsIn(const std::string& sysRoot, const std::string& devDir,
                                        const std::string& vendorId,
                                        const std::string& productId) {
  std::vector<std::string> out;
  // Ids that are not plain hex give an empty list; NormalHex then lets "0x0403" match sysfs
  // "0403".
  if (!IsHexText(Trim(vendorId)) || !IsHexText(Trim(productId))) return out;
  std::string vid = NormalHex(vendorId), pid = NormalHex(productId);
  for (const auto& n : TtyNames(sysRoot)) {
    std::string dev = RealPath(sysRoot + "/class/tty/" + n + "/device");
    if (dev.empty()) continue;
    // Walk up from the interface (or the port below it) to the USB device.
    std::string p = dev;
    // Walks up at most eight levels and stops at the first directory with both id files, whether
    // or not they match.
    for (int depth = 0; depth < 8 && p.size() > 1; ++depth) {
      if (IsDir(p) && Exists(p + "/idVendor") && Exists(p + "/idProduct")) {
        std::string v = ReadFileTrim(p + "/idVendor"), d = ReadFileTrim(p + "/idProduct");
        if (IsHexText(v) && IsHexText(d) && NormalHex(v) == vid && NormalHex(d) == pid)
          out.push_back(devDir + "/" + n);
        break;
      }
      size_t slash = p.find_last_of('/');
      // Stops at the filesystem root.
      if (slash == std::string::npos || slash == 0) break;
      p = p.substr(0, slash);
    }
  }
  return out;
}

std::vector<std::string> FindUsbPorts(const std::string& vendorId, const std::string& productId) {
  std::vector<std::string> over = ComPortsOverride();
  // A set override is returned as it is, not filtered by the ids.
  if (!over.empty()) return over;
  return FindUsbPortsIn("/sys", "/dev", vendorId, productId);
}

}  // namespace serial
}  // namespace plat
