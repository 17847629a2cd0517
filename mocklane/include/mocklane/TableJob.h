// "Load Json" of the simulator window, off the window thread.
//
// A table job is one worker (tl::Worker) that reads and checks a data file
// (ReadEcuFile) and then, when it was given a channel and the file was
// loaded, uploads the file's entries one by one in file order
// (CJ2534Client::WriteEcuEntry; the library answers each within its own
// 1000 ms time-out). The window and the worker share only the job object,
// which the window holds by shared_ptr: the window polls Snapshot, takes
// the read file once (TakeContent) and may Cancel at any time.
//
// Cancel ends the work at its next step: while reading, between the read,
// the parse and every 1024 rows (the file loaded before stays); while
// uploading, after the entry in progress, so that Stop then waits at most
// one upload. An entry counts as reached when the adapter acknowledged it
// (status 0); an entry refused, unanswered or not sent counts as failed.
// The upload stops at the first entry the adapter did not answer within
// its 1 s (EntryUploadFailure): a silent adapter ends it within seconds,
// not after every entry's wait. Once the adapter is gone
// (ERR_DEVICE_NOT_CONNECTED, or no library) or silent, the entries left
// are counted failed without being sent.
//
// Threads: Start, Snapshot, TakeContent, Cancel and Stop on the window
// thread; the body on the job's worker. While the body uploads, the window
// thread makes no call into the J2534 client (which is not locked): the
// simulator window runs the job under a modal progress window and stops it
// before anything else reaches the adapter.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/Worker.h"
#include "j2534.h"
#include "mocklane/EcuSimData.h"
#include "mocklane/EcuTabView.h"

namespace mocklane {

// Longest value of one table entry the adapter takes: a message's data less
// the four bytes the DID takes.
constexpr size_t kMaxEntryValue = PASSTHRU_MSG_DATA_SIZE - 4;

// Why the upload of one table entry failed with status (not 0), for the
// entry named name ("The entry SID 22 DID F190"); said is the library's
// PassThruGetLastError text, read on the thread of the failed call. The
// adapter did not answer (*unanswered set) when the status is
// ERR_TIMEOUT, or ERR_FAILED with no text of the adapter (the library
// gives a table entry that got no answer in time ERR_FAILED, with its own
// status text, "ERR_..."): "<name>: the adapter did not answer within
// 1 s". Otherwise the adapter refused it: "<name> was not accepted
// (status 0x7): <the adapter's text>" (bounded).
std::string EntryUploadFailure(const std::string& name, long status, const std::string& said, bool* unanswered);

}  // namespace mocklane

class CTableJob {
 public:
  struct Progress {
    bool read = false;       // the file is read and checked (TakeContent has it)
    bool uploading = false;  // the upload has begun
    bool finished = false;   // the body has ended
    bool cancelled = false;  // Cancel was called
    size_t total = 0;        // entries to upload
    size_t reached = 0;      // acknowledged by the adapter
    size_t failed = 0;       // refused, unanswered or not sent
    std::string reason;      // why the first failed entry failed (the one that stopped the upload)
  };

  // Starts the worker: reads path, then uploads on channelID when it is not
  // 0. nullptr when the system gives no thread.
  static std::shared_ptr<CTableJob> Start(const std::string& path, unsigned long channelID);
  ~CTableJob();
  CTableJob(const CTableJob&) = delete;
  CTableJob& operator=(const CTableJob&) = delete;

  Progress Snapshot() const;
  // The read file, once it is read (Snapshot().read); nullptr before, and
  // after it was taken. rows (optional) receives its rows made ready for
  // the table view (CJ2435_ESP32TabView::Prepare), so that the window
  // thread only swaps them in.
  std::unique_ptr<EcuFileContent> TakeContent(CJ2435_ESP32TabView::Rows* rows = nullptr);
  // Asks the body to end at its next step. Idempotent.
  void Cancel();
  // Waits until the body has ended and joins it. Idempotent.
  void Stop();

 private:
  CTableJob(const std::string& path, unsigned long channelID);
  void Run();
  void Upload(const std::vector<EcuEntry>& entries);

  const std::string m_path;
  const unsigned long m_channelID;
  std::atomic<bool> m_cancel{false};
  mutable std::mutex m_mutex;  // the members below
  Progress m_progress;
  std::unique_ptr<EcuFileContent> m_content;
  CJ2435_ESP32TabView::Rows m_rows;
  // Last: joined before the members its body uses go.
  tl::Worker m_worker;
};
