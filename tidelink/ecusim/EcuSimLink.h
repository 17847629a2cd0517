// What the ECU-simulation responder needs of the adapter: router channel 5
// (register its wake-up event, take its messages), the send of one device
// command, and closing the transport. CHubEcuSimLink puts it on the
// transport hub; tests put a recording double under the responder.
#pragma once

#include <platform/winapi.h>

#include <cstdint>
#include <memory>

#include "transport/MicroADB.h"

class CUSBTin;

class IEcuSimLink {
 public:
  virtual ~IEcuSimLink() = default;
  // Registers / removes the responder's event for router channel 5.
  virtual void Listen(HANDLE* event) = 0;
  virtual void Unlisten(HANDLE* event) = 0;
  // Takes the oldest message of channel 5 for this consumer; false when
  // there is none.
  virtual bool Pop(RoutedMessage* out, HANDLE* consumer) = 0;
  // Sends one WRTE command; false when it could not be built or written.
  virtual bool Send(uint32_t command, uint32_t argument, uint32_t channel, const uint8_t* payload,
                    uint32_t length) = 0;
  // Discards what the link holds for the library.
  virtual void Flush() = 0;
  // Closes the whole transport (every channel's link).
  virtual void CloseTransport() = 0;
};

// The responder's link on a transport hub (not owned).
std::unique_ptr<IEcuSimLink> MakeHubEcuSimLink(CUSBTin* hub);
