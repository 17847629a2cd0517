// What the device tool knows of firmware images that adapters hold in part.
//
// An adapter adds every FW_CHUNK it takes to its open image until an empty
// FW_COMMAND closes it. No command discards the chunks and the host cannot
// see a power cycle (the only thing that does), so an update that stopped
// part-way leaves chunks that the next update's image would be joined to.
// The tool therefore records, before each chunk it sends, that the adapter
// holds up to that many bytes of an image, and keeps the record across
// restarts of the tool (and its crashes) until the image was closed or the
// user confirmed that the adapter was powered off and on.
//
// Store: AppConfig.ini beside the program (appconfig::IniPath()), section
// [FIRMWARE_STATE], key Parts: every record in one value, so each change is
// one write of the file through the one file writer (the old or the new
// file, whole, whatever ends the process). A record is
//   <bytes>,<total>,<adapter>      records separated by ';'
// with the adapter text percent-encoded (%XX) outside [A-Za-z0-9._:()/+-].
//
// Adapters are told apart by what READ_DEVICE_INFO reports, without the
// seed (new on every read): AdapterIdentity. Two adapters of one model and
// firmware report the same and share a record (the safe side: both are
// refused until confirmed).
//
// Two tool processes changing records at once may lose the other's last
// change (each write reads, changes and writes the whole value under the
// file's lock, but the read and the write are two steps).
//
// Threads: any one thread at a time (the window thread in the tool). No
// FLTK.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fdstate {

extern const char kSection[];  // "FIRMWARE_STATE"
extern const char kKey[];      // "Parts"

// Most records kept (one per adapter); a new adapter beyond it is refused.
constexpr size_t kMaxRecords = 64;
// Longest adapter text kept (bytes); a longer one is cut at a character
// boundary.
constexpr size_t kMaxAdapterBytes = 256;

// One adapter that holds part of an image.
struct PartImage {
  std::string adapter;  // AdapterIdentity of its device information
  uint64_t bytes = 0;   // bytes of the image it may hold (at most)
  uint64_t total = 0;   // size of the image that was being sent
};

// The adapter text of a READ_DEVICE_INFO reply: the members of its JSON
// object but "seed", as "name: value" joined by "; " in their order; the
// reply itself when it is no such object (or holds nothing but the seed);
// "(no device information)" for an empty reply. Control characters become
// blanks; cut to kMaxAdapterBytes.
std::string AdapterIdentity(const std::string& deviceInfo);

// The value of a list of records, and back. Parse skips malformed records
// (and those past kMaxRecords).
std::string Format(const std::vector<PartImage>& parts);
std::vector<PartImage> Parse(const std::string& value);

class FirmwareStateStore {
 public:
  // The store in the INI file at iniPath.
  explicit FirmwareStateStore(std::string iniPath);

  // Every record; empty when there is none or the file cannot be read.
  std::vector<PartImage> Records() const;
  // The adapter's record; false when it has none.
  bool Find(const std::string& adapter, PartImage* out) const;
  // Adds or replaces the adapter's record. False when the file could not
  // be written (it is then unchanged) or kMaxRecords other adapters are
  // recorded.
  bool Put(const PartImage& part);
  // Removes the adapter's record; true when it has none afterwards (also
  // when it had none). False when the file could not be written.
  bool Remove(const std::string& adapter);

  const std::string& Path() const { return m_path; }

 private:
  bool Write(const std::vector<PartImage>& parts);

  std::string m_path;
};

// The text that tells the user about a record: "<adapter>" holds up to
// <bytes> of <total> bytes.
std::string DescribePart(const PartImage& part);

}  // namespace fdstate
