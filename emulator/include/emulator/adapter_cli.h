// Command-line options of the adapter model for the program
// tidelink-emulator. With --adapter or any option below, the program plays
// the adapter firmware (emulator/adapter.h) instead of answering OKAY to
// everything.
//
//   --adapter                  enable the adapter model with its defaults
//   --persona NAME             j2534 (default), ecusim, boot, wrong, silent
//   --version-text TEXT        "version" of the device information
//   --seed MODE                random (default), empty, absent, or the seed
//                              text itself (sent as given)
//   --handshake-file PATH      the handshake text: first line of PATH
//   --handshake-text TEXT      the handshake text (visible to other users in
//                              the process list: prefer the file or the
//                              environment variable TIDELINK_HANDSHAKE_TEXT)
//   --ecu-script PATH          rules of the simulated ECU (format in
//                              emulator/adapter_can.h); default: a built-in
//                              engine ECU on 7E0/7E8
//   --no-ecu                   no simulated ECU
//   --require-key              refuse other commands until the key is right
//   --rx-status N              status word (param1) of received-frame messages
//   --block-without-filter     deliver no frame while no pass filter is set
#pragma once

#include <memory>
#include <string>

#include "emulator/adapter.h"

namespace tlemu {

struct AdapterCliOptions {
  bool enabled = false;
  AdapterConfig cfg;
  bool handshakeGiven = false;
  std::string ecuScriptPath;
  bool noEcu = false;
  uint32_t rxStatus = 0;
  bool blockWithoutFilter = false;
  std::string firmwareOut;  // --firmware-out: file of the last closed firmware image
};

// Takes the adapter option at argv[i] (and its value, advancing i). Returns
// false when argv[i] is not an adapter option; error is set when it is one
// with a bad or missing value.
bool ParseAdapterOption(int argc, char** argv, int& i, AdapterCliOptions& o, std::string& error);

// Usage lines of the options above.
const char* AdapterOptionsUsage();

// Creates the model, loads the ECU script and adds it to the emulator; the
// handshake text comes from the options or TIDELINK_HANDSHAKE_TEXT. nullptr
// with error set when the script cannot be read or parsed.
std::shared_ptr<AdapterModel> InstallAdapter(Emulator& emu, const AdapterCliOptions& o,
                                             std::string& error);

}  // namespace tlemu
