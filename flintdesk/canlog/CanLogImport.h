// CAN log import of the device tool: text logs of CAN traffic (USBtin logs)
// into a plain text list of frames or an MF4 file (Mf4Logger.h).
//
// Accepted line: begins with "INFO" and does not contain "LogCANMsg"
// (a line end of CR LF or LF; the CR is not part of the line).
//   time text  = between the line's first '(' and its first ')' (which must
//                follow that '(');
//   remainder  = everything after the line's first ':'.
// Text mode: direction part = the remainder before its first '(', frame
//   part = the remainder after its first ')'; output line = time text +
//   " Tx  " (direction part contains "OUT") or " Rx  " + frame part + "\n".
// MF4 mode: the remainder with '(' and ')' turned into blanks, split at
//   every blank (empty words count), must give exactly four words:
//   direction, an unused word (the channel), the identifier in hexadecimal
//   (at most 0x1FFFFFFF) and the data bytes in hexadecimal (2 to 254 digits,
//   an even count). The time text must be a decimal number of seconds
//   (digits, optionally '.' and fraction digits): the frame's time is that
//   number, whole seconds included. Other lines are skipped.
//
// Output path: the given one, or the input file's name with its extension
// (the part from the last '.' of the file name itself, not of a folder)
// replaced by ".txt" or ".mf4" (appended when the name has none). Both
// outputs are written through the one file writer
// (platform/checked_file_writer.h, its link policy included) and appear only
// when complete. The output is never the input, the MF4 template or the
// registry store (device and inode compared after links are resolved): such
// a conversion fails. It gets no more permissions than the input. The time
// text is read exactly (the nearest double, as strtod).
//
// One import at a time per object; the window thread only.
#pragma once

#include <cstdint>
#include <string>

class CMf4Logger;

// Result of one conversion.
struct CanLogResult {
  bool ok = false;
  std::string outputPath;
  uint64_t lines = 0;        // lines read
  uint64_t converted = 0;    // text lines or MF4 frames written without error
                             // (on a failure: those written before it; the
                             // output itself is then left unchanged)
  std::string error;         // the reason when !ok
};

// One frame of an MF4-mode line.
struct CanLogFrame {
  double time = 0;           // seconds
  uint32_t id = 0;
  bool tx = false;           // direction word contains "OUT"
  uint32_t length = 0;
  uint8_t data[127] = {0};
};

class CCanLogImport {
 public:
  enum class Mode { Text, Mf4 };

  // Texts of the alert that ends an import.
  static const char* const kDoneText;  // "Data Extraction done!"
  static std::string FailureText(const CanLogResult& result);

  // Converts input into output ("" derives it from the input, see above).
  // While a conversion of this object runs, another is refused. In MF4
  // mode *activeWriter (when given) points at the writer while it runs and
  // is null again on return.
  CanLogResult Convert(const std::string& input, Mode mode, const std::string& output,
                       CMf4Logger** activeWriter = nullptr);
  bool Busy() const { return m_busy; }

  // The derived output path: false for a path without a file name.
  static bool DeriveOutputPath(const std::string& input, Mode mode, std::string& output);

  // Line parsers. ParseTextLine appends the output line (with its "\n") to
  // out; both return false for a line that is skipped.
  static bool ParseTextLine(const char* line, size_t length, std::string& out);
  static bool ParseMf4Line(const char* line, size_t length, CanLogFrame& frame);
  // Seconds of a time text; false when it is not a decimal number.
  static bool ParseTimeText(const char* text, size_t length, double& seconds);

 private:
  bool m_busy = false;
};
