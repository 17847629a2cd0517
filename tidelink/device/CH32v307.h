// Device link of a CH32V307-based adapter (device type 0xF0010000). The
// manager routes reads, writes and vendor ioctls of that device type to it,
// but nothing in the library creates one.
//
// Vendor ioctls become device commands whose command number is the
// IoctlID, sent and awaited through the device layer's one reply path over
// the hub. The receive side is the device layer's one receiver
// (CChannelReceiver) on a device link over the hub's message list (which
// nothing fills; the hub's owner event wakes it): it would take the
// adapter's OKAY and FAIL messages and offer them, with their text under the
// one reply-text rule (row tl::kCh32ReplyTexts), to the reply path, so that
// a reply answers only the request it belongs to. The destructor closes the
// reply path and stops and joins the receive thread before anything they
// use goes.
#pragma once

#include <platform/winapi.h>

#include <atomic>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "device/ChannelReceiver.h"
#include "device/DeviceLink.h"
#include "device/ReplyPath.h"
#include "j2534.h"

class CUSBTin;

class CH32v307 {
 public:
  // Size of an ioctl output buffer the class writes at most (base64 of a
  // full device payload and the terminating NUL).
  static constexpr size_t kMaxIoctlOutput = ((4128 + 2) / 3) * 4 + 1;
  static constexpr DWORD kReplyWaitMs = 2000;

  // Creates the receiver (its event registered with the hub as owner),
  // flushes the hub and starts the receive thread. A null hub: the thread runs and
  // every ioctl fails.
  explicit CH32v307(CUSBTin* hub);
  // Closes the reply path (a waiting ioctl returns), unregisters from the
  // hub, closes (2000 ms) and flushes it, stops and joins the receive
  // thread; a hub of its own (Open) is deleted.
  ~CH32v307();

  CH32v307(const CH32v307&) = delete;
  CH32v307& operator=(const CH32v307&) = delete;

  // Nothing is read: ERR_BUFFER_EMPTY.
  long ReceivepassthruMsg(DWORD channel, PASSTHRU_MSG* pMsg, DWORD& requested, DWORD& count,
                          DWORD Timeout);
  // Nothing is sent: 0.
  long SendpassthruMsg(DWORD channel, DWORD NumMsgs, const PASSTHRU_MSG* pMsg, DWORD Timeout);
  // Vendor ioctl: sends the command and waits up to waitMs for its reply.
  // An OKAY of 0x4004, 0x5004 or 0x6003 with a text, and every FAIL (its
  // text, else "Unkonow Error"), go to pOutput as base64 text with its NUL,
  // cut to outputSize bytes. Results: 0 on a reply; ERR_NOT_SUPPORTED for
  // another IoctlID; ERR_NULL_PARAMETER when a payload command has no input
  // (nothing sent); ERR_INVALID_MSG for a payload above 4128 bytes;
  // ERR_FAILED when the send fails or the object is closing; ERR_TIMEOUT
  // without reply. Any thread; calls take turns.
  long DeviceIoctl(DWORD IoctlID, const char* pInput, char* pOutput,
                   size_t outputSize = kMaxIoctlOutput, DWORD waitMs = kReplyWaitMs);
  // Builds a hub of its own, opens it with interface kind "None" and starts
  // the receive thread; false when the open fails (the hub is deleted).
  // Not while an ioctl runs.
  bool Open();
  bool Reserved1() const { return false; }
  bool Reserved2() const { return true; }

  // Whether the IoctlID is a vendor command of this adapter; payload tells
  // whether it carries the decoded input, required that nothing is sent
  // without one.
  static bool IsVendorIoctl(DWORD IoctlID, bool& payload, bool& payloadRequired);
  // The receive thread's handling of one message from the adapter (also a
  // test seam: nothing fills the hub's list).
  void HandleMessage(const DeviceMessage& msg);
  bool IsRunning() const { return m_bRun.load(); }

 private:
  // Creates the receiver on the current link and starts its thread; the
  // hub is flushed when `flush` is true.
  void StartReceiver(bool flush);
  // Leaves the hub's owner slot and joins the receive thread.
  void StopReceiver();
  void AttachHub(CUSBTin* hub, bool owned);

  CUSBTin* m_pHub;
  std::unique_ptr<CHubDeviceLink> m_pLink;
  std::unique_ptr<CReplyPath> m_pReplies;
  std::recursive_mutex m_mutex;   // guards hub, link and reply path swaps
  std::unique_ptr<CChannelReceiver> m_pReceiver;
  std::atomic<bool> m_bRun{false};
  bool m_bOwnsHub = false;
};
