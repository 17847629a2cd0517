// Device link of a CH32V307-based adapter (device type 0xF0010000). The
// manager routes reads, writes and vendor ioctls of that device type to it,
// but nothing in the library creates one.
//
// Vendor ioctls become device commands whose command number is the
// IoctlID; the receive thread would take the adapter's OKAY and FAIL
// messages from the hub's message list (which nothing fills) into the reply
// and error queues and wake the ioctl's wait. The destructor stops and
// joins the receive thread before anything it uses goes.
#pragma once

#include <platform/winapi.h>

#include <atomic>
#include <cstddef>
#include <list>
#include <mutex>
#include <string>

#include <boost/thread/thread.hpp>

#include "device/TextQueue.h"
#include "j2534.h"

class CUSBTin;
struct DeviceMessage;

class CH32v307 {
 public:
  // Size of an ioctl output buffer the class writes at most (base64 of a
  // full device payload and the terminating NUL).
  static constexpr size_t kMaxIoctlOutput = ((4128 + 2) / 3) * 4 + 1;
  static constexpr DWORD kReplyWaitMs = 2000;

  // Creates the events, registers the reply event with the hub as owner,
  // flushes the hub and starts the receive thread. A null hub: the thread
  // runs and every send fails.
  explicit CH32v307(CUSBTin* hub);
  // Unregisters from the hub, closes (2000 ms) and flushes it, stops and
  // joins the receive thread; a hub of its own (Open) is deleted.
  ~CH32v307();

  CH32v307(const CH32v307&) = delete;
  CH32v307& operator=(const CH32v307&) = delete;

  // Nothing is read: ERR_BUFFER_EMPTY.
  long ReceivepassthruMsg(DWORD channel, PASSTHRU_MSG* pMsg, DWORD& requested, DWORD& count,
                          DWORD Timeout);
  // Nothing is sent: 0.
  long SendpassthruMsg(DWORD channel, DWORD NumMsgs, const PASSTHRU_MSG* pMsg, DWORD Timeout);
  // Vendor ioctl: sends the command, waits up to waitMs for the receive
  // thread's reply and writes the base64 text of the oldest reply (or of the
  // oldest error text) with its NUL to pOutput, cut to outputSize bytes.
  // ERR_NOT_SUPPORTED for another IoctlID; ERR_NULL_PARAMETER when a
  // payload command has no input (nothing sent); ERR_FAILED when the send
  // fails; ERR_TIMEOUT without reply. One caller at a time.
  long DeviceIoctl(DWORD IoctlID, const char* pInput, char* pOutput,
                   size_t outputSize = kMaxIoctlOutput, DWORD waitMs = kReplyWaitMs);
  // Builds a hub of its own, opens it with interface kind "None" and starts
  // the receive thread; false when the open fails (the hub is deleted).
  bool Open();
  bool Reserved1() const { return false; }
  bool Reserved2() const { return true; }

  // Whether the IoctlID is a vendor command of this adapter; payload tells
  // whether it carries the decoded input (required: nothing is sent
  // without one).
  static bool IsVendorIoctl(DWORD IoctlID, bool& payload, bool& payloadRequired);
  // The receive thread's handling of one message from the adapter (a
  // test seam: nothing fills the hub's list).
  void HandleMessage(const DeviceMessage& msg);
  bool IsRunning() const { return m_bRun.load(); }

 private:
  class CRxH32v307ThreadAdapter {
   public:
    explicit CRxH32v307ThreadAdapter(CH32v307* owner) : m_pOwner(owner) {}
    void operator()() const { m_pOwner->ProcessRxThread(); }

   private:
    CH32v307* m_pOwner;
  };

  void ProcessRxThread();
  void StartRxThread();
  void StopRxThread();

  HANDLE m_hReplyEvent;   // wakes the receive thread; the hub's owner event
  CUSBTin* m_pHub;
  HANDLE m_hAnswerEvent;  // set by the receive thread for each queued text
  CTextQueue m_replies;
  CTextQueue m_errors;
  std::list<std::string> m_list;
  std::recursive_mutex m_mutex;
  boost::thread* m_pRxThread = nullptr;
  std::atomic<bool> m_bRun{false};
  bool m_bOwnsHub = false;
};
