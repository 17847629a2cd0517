// The link rows of the transport hub: one row per kind of link to the
// adapter. A row names the kind text of CUSBTin::Open that picks it, its
// open function (a free factory), the text its link gets for CAN frame
// records, the PassThruOpen device names that open the adapter over it and
// how the hub writes and drains it. The hub, its record texts and the
// device open walk the rows; none of them names a link.
//
// Adding a link: its class (a CHubLink, transport/links/) and one row: a
// line in kLinkRows (transport/hub/USBTinLinks.cpp) with its slot name in
// CUSBTin::LinkSlot (a static_assert holds the two together), or, for a
// link outside the library (a test), AddLinkRow.
//
// Threads: the table is guarded; rows are read as copies. A hub takes its
// copy when it is constructed, so a row added or removed later is seen by
// the next hub only.
#pragma once

#include <platform/winapi.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class CHubLink;
struct HubCanFrameRecord;

namespace tl {

// Why a link did not open, as far as its factory knows: the system's error
// number (0: not known) and the device path it concerns (the serial row).
struct LinkOpenFailure {
  int error = 0;
  std::string path;
};

// What CUSBTin::Open was given, and where the link it makes goes.
struct LinkTarget {
  typedef std::chrono::steady_clock::time_point Deadline;
  std::string kind;     // Open's kind text (for the serial row: the port name)
  std::string address;  // host, connection text, ... (the row's own use)
  uint16_t port = 0;
  Deadline deadline = Deadline::max();  // the open gives up by then
  // The hub's receive event: the link sets it when it has queued frames.
  HANDLE* receiveEvent = nullptr;
  // The link the row's slot holds now (null: none). A factory may open it
  // again and return it; the hub keeps owning it.
  CHubLink* current = nullptr;
  // Puts a link into the row's slot (the hub owns it from then on; a
  // different link that was there is interrupted, closed and deleted; null
  // empties the slot). A factory installs its link as soon as it exists, so
  // that a Close of the hub during a long connect reaches it.
  std::function<void(CHubLink*)> install;
  // Where the factory says why its link did not open (null: not asked).
  LinkOpenFailure* failure = nullptr;
};

// Creates the row's link for the target, installs it (target.install) and
// opens it within target.deadline. Returns the link when it is open; null
// otherwise (what it installed stays in the slot until the hub closes,
// unless it installed null). Runs on the thread of CUSBTin::Open.
typedef CHubLink* (*LinkFactory)(const LinkTarget& target);

// The bytes a link of this kind gets for "PS" and CAN frame records.
typedef std::string (*LinkRecordsTextRule)(const std::vector<HubCanFrameRecord>& records);

struct LinkRow {
  const char* name;  // for messages
  // Open's kind text of this link; null for the one row that takes every
  // kind no row names (the serial link: the kind is a port name, and the
  // device open searches the adapter's ports for it).
  const char* kind;
  LinkFactory open;
  LinkRecordsTextRule recordsText;
  // The PassThruOpen device names that open the adapter over this link,
  // ended by null (null: none).
  const char* const* deviceNames;
  // The port a device open gives Open when the application gives none.
  uint16_t defaultPort;
  // A device open without a connection text reaches the adapter's own
  // access point instead (TCP at its default address, not asked), as the
  // Wi-Fi device names do; otherwise it opens this link with the empty text
  // and asks the adapter.
  bool accessPointWithoutText;
  // Written after the links without this mark.
  bool writtenLast;
  // Its frames are also taken when the frame thread wakes without the
  // receive event (the poll every 25 ms); otherwise only on the event.
  bool drainedOnPoll;
};

// How many rows AddLinkRow takes beyond the built-in ones.
constexpr int kMaxAddedLinkRows = 4;

// Copies the rows to out, at most capacity of them: the built-in rows in
// slot order (CUSBTin::LinkSlot), then the added rows in the order added.
// Returns how many were copied.
int CopyLinkRows(LinkRow* out, int capacity);
// The row whose device names hold deviceName; false when none does (row
// untouched; row may be null).
bool FindLinkRowOfDevice(const std::string& deviceName, LinkRow* row);
// Adds a row for a link class outside the built-in rows. False (nothing
// added) when the row has no kind, factory or records text, when a row
// already has its kind or one of its device names, or when kMaxAddedLinkRows
// rows are added already. Its texts must outlive every hub (static storage).
bool AddLinkRow(const LinkRow& row);
// Removes a row added by AddLinkRow; false when there is none of that kind.
bool RemoveLinkRow(const std::string& kind);

}  // namespace tl
