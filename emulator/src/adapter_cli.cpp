// Command-line options of the adapter model.
#include "emulator/adapter_cli.h"
#include "emulator/adapter_boottouch.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "emulator/adapter_j1939.h"

namespace tlemu {

namespace {

// Reads the whole file in binary mode, so CR and NUL bytes are kept. It returns false only when
// the file cannot be opened, and then leaves out untouched.
bool ReadFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

}  // namespace

// Handles one adapter option at argv[i]. It returns false when the word is not an adapter option,
// so the caller can try other parsers. It returns true for any recognised option, even when error
// is set. For an option that takes a value, it moves i onto that value so the caller's loop goes
// on after it.
bool ParseAdapterOption(int argc, char** argv, int& i, AdapterCliOptions& o, std::string& error) {
  const std::string a = argv[i];
  // Each option in this list takes the next argument as its value; the bare flags checked below
  // take none.
  static const char* const kWithValue[] = {"--persona",     "--version-text", "--seed",
                                           "--handshake-file", "--handshake-text",
                                           "--ecu-script",  "--rx-status",
                                           "--firmware-out"};
  bool needsValue = false;
  for (const char* n : kWithValue)
    if (a == n) needsValue = true;
  if (!needsValue && a != "--adapter" && a != "--no-ecu" && a != "--require-key" &&
      a != "--block-without-filter" && a != "--j1939")
    return false;
  o.enabled = true;
  // error is cleared only for recognised words, so a word this call rejects leaves an earlier
  // message in place.
  error.clear();
  std::string v;
  if (needsValue) {
    // When the value is missing, i is not advanced and the setting stays as it was, but o.enabled
    // is already set.
    if (i + 1 >= argc) {
      error = a + " needs a value";
      return true;
    }
    v = argv[++i];
  }
  if (a == "--persona") {
    if (!ParsePersona(v, o.cfg.persona)) error = "unknown persona \"" + v + "\"";
  } else if (a == "--version-text") {
    o.cfg.versionText = v;
  } else if (a == "--seed") {
    // Three reserved words pick a mode; any other text, e.g. "0011223344556677", becomes a fixed
    // seed text used as given.
    if (v == "random") o.cfg.seedMode = SeedMode::Random;
    else if (v == "empty") o.cfg.seedMode = SeedMode::Empty;
    else if (v == "absent") o.cfg.seedMode = SeedMode::Absent;
    else {
      o.cfg.seedMode = SeedMode::Fixed;
      o.cfg.seedText = v;
    }
  } else if (a == "--handshake-file") {
    std::string text;
    if (!ReadFile(v, text)) {
      error = "cannot read " + v;
    } else {
      // Only the first line is kept: a file holding "abc\r\ndef" gives "abc". An empty file gives
      // an empty handshake text that still counts as given.
      const size_t nl = text.find_first_of("\r\n");
      if (nl != std::string::npos) text.resize(nl);
      o.cfg.handshakeText = text;
      // handshakeGiven stops InstallAdapter from reading TIDELINK_HANDSHAKE_TEXT, so an explicit
      // option wins over the environment.
      o.handshakeGiven = true;
    }
  } else if (a == "--handshake-text") {
    o.cfg.handshakeText = v;
    o.handshakeGiven = true;
  } else if (a == "--ecu-script") {
    o.ecuScriptPath = v;
  } else if (a == "--rx-status") {
    char* end = nullptr;
    // Base 0 accepts decimal, 0x-prefixed hex and leading-zero octal, so "16", "0x10" and "020"
    // all give 16. Trailing text such as "16k" leaves end on 'k' and is rejected. Empty text is
    // rejected explicitly because strtoul would return 0 for it. The upper bound matters where
    // unsigned long is 64 bits.
    const unsigned long n = std::strtoul(v.c_str(), &end, 0);
    if (v.empty() || !end || *end || n > 0xFFFFFFFFul) error = "bad --rx-status \"" + v + "\"";
    else o.rxStatus = static_cast<uint32_t>(n);
  } else if (a == "--firmware-out") {
    o.firmwareOut = v;
  } else if (a == "--no-ecu") {
    o.noEcu = true;
  } else if (a == "--require-key") {
    o.cfg.requireKey = true;
  } else if (a == "--block-without-filter") {
    o.blockWithoutFilter = true;
  } else if (a == "--j1939") {
    o.j1939 = true;
  }
  return true;
}

// The words and argument forms listed here must match those handled by ParseAdapterOption.
const char* AdapterOptionsUsage() {
  return "adapter model (any of these enables it):\n"
         "  --adapter                 play the adapter firmware with its defaults\n"
         "  --persona NAME            j2534 (default), ecusim, boot, wrong, silent\n"
         "  --version-text TEXT       \"version\" text of the device information\n"
         "  --seed MODE               random (default), empty, absent, or the seed text\n"
         "  --handshake-file PATH     handshake text: first line of PATH\n"
         "  --handshake-text TEXT     handshake text (or TIDELINK_HANDSHAKE_TEXT; default: the\n"
         "                            library's built-in text)\n"
         "  --ecu-script PATH         simulated ECU rules: REQ_ID [BYTES|*] => RESP_ID BYTES [; ...]\n"
         "  --no-ecu                  no simulated ECU\n"
         "  --require-key             refuse other commands until the key was accepted\n"
         "  --rx-status N             status word of received-frame messages\n"
         "  --block-without-filter    deliver no frame while no pass filter is set\n"
         "  --firmware-out PATH       write each firmware image the host sends to PATH\n"
         "  --j1939                   frames to the host in the J1939 form; DM14 memory ECU at 0\n";
}

// Builds the model from the parsed options, sets up its ECU, ISO rules and CAN port, and registers
// it. When the ECU script cannot be read or parsed, it returns null with error set and nothing has
// been added to emu.
std::shared_ptr<AdapterModel> InstallAdapter(Emulator& emu, const AdapterCliOptions& o,
                                             std::string& error) {
  // Works on a copy, so the environment fallback leaves the caller's options unchanged.
  AdapterConfig cfg = o.cfg;
  if (!o.handshakeGiven) {
    // The environment variable is used only when no --handshake option was given; a variable that
    // is set but empty still replaces the default text.
    if (const char* env = std::getenv("TIDELINK_HANDSHAKE_TEXT")) cfg.handshakeText = env;
  }
  auto model = std::make_shared<AdapterModel>(cfg);
  if (!o.firmwareOut.empty()) model->SetFirmwareSink(FirmwareFileWriter(o.firmwareOut));
  // --no-ecu wins over --ecu-script: the script is then neither read nor checked. Clear also drops
  // the default script that the model's constructor loaded.
  if (o.noEcu) {
    model->Ecu().Clear();
  } else if (!o.ecuScriptPath.empty()) {
    std::string text;
    if (!ReadFile(o.ecuScriptPath, text)) {
      error = "cannot read ECU script " + o.ecuScriptPath;
      return nullptr;
    }
    std::string why;
    // A script that loads replaces the default rules rather than adding to them.
    if (!model->Ecu().LoadScript(text, why)) {
      error = o.ecuScriptPath + ": " + why;
      return nullptr;
    }
  }
  if (!o.noEcu) {
    // The default ISO rules are added only when an ECU is simulated.
    for (const IsoRule& rule : DefaultIsoRules()) model->Iso().AddRule(rule);
  }
  if (o.j1939) {
    model->Can().SetOneFrameForm(true);
    // The DM14 memory ECU at address 0 is installed after any script has loaded, and only when the
    // simulated ECU is kept.
    if (!o.noEcu) J1939MemoryEcu(0x00, DefaultJ1939Memory()).Install(model->Ecu());
  }
  // These CAN port settings apply whichever ECU choice was made.
  model->Can().SetRxStatus(o.rxStatus);
  model->Can().SetPassWhenNoFilter(!o.blockWithoutFilter);
  // The model is registered before the watcher that holds a pointer to it.
  emu.AddExtension(model);
  // A port opened at 1200 baud puts the adapter into its boot loader.
  emu.AddExtension(std::make_shared<BootTouchWatcher>(model));
  return model;
}

}  // namespace tlemu
