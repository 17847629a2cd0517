/*
 * Runs an ECU table file load and upload on a worker thread, sharing the results with callers
 * through a mutex. Run reads the file, prepares the view's rows, publishes the content, rows and
 * entry count, then uploads each entry that has a row. Callers poll Snapshot, collect the results
 * once with TakeContent, and use Cancel to stop both the read and the upload between entries.
 */
#include "mocklane/TableJob.h"

#include <cstdio>

#include "flintdesk/J2534Client.h"
#include "flintdesk/MenuText.h"

namespace mocklane {

std::string EntryUploadFailure(const std::string& name, long status, const std::string& said, bool* unanswered) {
  // Only non-empty text not starting with "ERR_" counts as the adapter's own words. So ERR_FAILED
  // with an empty or "ERR_..." text is treated as no answer, like ERR_TIMEOUT.
  const bool adapterText = !said.empty() && said.compare(0, 4, "ERR_") != 0;
  *unanswered = status == ERR_TIMEOUT || (status == ERR_FAILED && !adapterText);
  if (*unanswered) return name + ": the adapter did not answer within 1 s";
  char head[64];
  snprintf(head, sizeof(head), " was not accepted (status 0x%lX)", status);
  return name + head + (adapterText ? ": " + fdmenu::ShownText(said) : std::string());
}

}  // namespace mocklane

// The worker holds a raw pointer rather than a shared one. The destructor's Stop keeps it from
// outliving the job. If the thread cannot start, the job is freed and null is returned.
std::shared_ptr<CTableJob> CTableJob::Start(const std::string& path, unsigned long channelID) {
  std::shared_ptr<CTableJob> job(new CTableJob(path, channelID));
  CTableJob* raw = job.get();
  if (!raw->m_worker.Start([raw] { raw->Run(); })) return nullptr;
  return job;
}

CTableJob::CTableJob(const std::string& path, unsigned long channelID) : m_path(path), m_channelID(channelID) {}

CTableJob::~CTableJob() {
  // Setting the flag first lets the read or upload loop end early, so Stop does not wait for the
  // whole file.
  Cancel();
  m_worker.Stop();
}

CTableJob::Progress CTableJob::Snapshot() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  Progress p = m_progress;
  p.cancelled = m_cancel.load();
  return p;
}

std::unique_ptr<EcuFileContent> CTableJob::TakeContent(CJ2435_ESP32TabView::Rows* rows) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Swapping hands the rows over and leaves m_content null, so a second call returns null content
  // and the rows left in m_rows.
  if (rows != nullptr) std::swap(*rows, m_rows);
  return std::move(m_content);
}

void CTableJob::Cancel() { m_cancel.store(true); }

void CTableJob::Stop() { m_worker.Stop(); }

void CTableJob::Run() {
  std::unique_ptr<EcuFileContent> content(new EcuFileContent());
  ReadEcuFile(m_path, *content, &m_cancel);
  // What the upload sends: the rows' entries in file order, as loaded.
  std::vector<EcuEntry> entries;
  // Nothing is uploaded after a read error or with channel 0, though rows are still published.
  const bool upload = content->error.empty() && m_channelID != 0;
  if (upload) {
    entries.reserve(content->rows.size());
    for (const auto& row : content->rows) {
      // Entries are sent only for rows with a non-empty second, and only when the map has an entry
      // for that key.
      if (row.second.empty()) continue;
      const EcuEntryMap::const_iterator e = content->entries.find(row.first);
      if (e != content->entries.end()) entries.push_back(e->second);
    }
  }
  CJ2435_ESP32TabView::Rows rows;
  if (content->error.empty()) rows = CJ2435_ESP32TabView::Prepare(content->rows, &content->entries);
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::swap(m_rows, rows);
    m_content = std::move(content);
    m_progress.read = true;
    m_progress.total = entries.size();
    // Total is set before uploading, so a poller can show reached and failed against it.
    m_progress.uploading = upload && !entries.empty();
  }
  if (upload) Upload(entries);
  std::lock_guard<std::mutex> lock(m_mutex);
  // Set on every path, including a cancelled upload.
  m_progress.finished = true;
}

void CTableJob::Upload(const std::vector<EcuEntry>& entries) {
  CJ2534Client* client = CJ2534Client::GetInstance();
  for (size_t i = 0; i < entries.size(); ++i) {
    // After a cancel, the remaining entries count as neither reached nor failed.
    if (m_cancel.load()) return;
    const EcuEntry& e = entries[i];
    const std::string didShown = fdmenu::ShownText(e.DID, 40);
    std::string why;
    bool gone = false;
    uint32_t sid = 0, did = 0;
    if (!mocklane::HexIdentifier(e.SID, mocklane::kMaxSid, sid) ||
        !mocklane::HexIdentifier(e.DID, mocklane::kMaxDid, did)) {
      why = "The SID \"" + fdmenu::ShownText(e.SID, 40) + "\" or the DID \"" + didShown +
            "\" is not an identifier of its field; the entry was not uploaded";
    } else if (e.Value.size() > mocklane::kMaxEntryValue) {
      why = "The value of DID " + didShown + " is longer than " + std::to_string(mocklane::kMaxEntryValue) +
            " characters; the entry was not uploaded";
    } else {
      const long status = client->WriteEcuEntry(m_channelID, uint8_t(sid), did, e.Value.size(), e.Value.data());
      if (status == STATUS_NOERROR) {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_progress.reached;
        continue;
      }
      if (status == ERR_DEVICE_NOT_CONNECTED || !client->IsLoaded()) {
        gone = true;
        why = "the adapter is not connected";
      } else {
        char ids[96];
        snprintf(ids, sizeof(ids), "SID %02X DID %s", unsigned(sid), didShown.c_str());
        bool unanswered = false;
        // Read here: the library keeps the reason per calling thread.
        why = mocklane::EntryUploadFailure(std::string("The entry ") + ids, status, client->GetLastError(),
                                           &unanswered);
        if (unanswered) {
          // Each further entry would wait its 1 s (and the place the
          // unanswered one keeps) in vain.
          gone = true;
          why = std::string("the adapter did not answer within 1 s (the entry ") + ids +
                "), so the upload stopped there";
        }
      }
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (gone) {
      // Nothing more can go out: the rest fail without being sent.
      m_progress.failed += entries.size() - i;
      m_progress.reason = why;
      return;
    }
    ++m_progress.failed;
    // Only the first ordinary failure's reason is kept; later ones only add to the count.
    if (m_progress.reason.empty()) m_progress.reason = why;
  }
}
