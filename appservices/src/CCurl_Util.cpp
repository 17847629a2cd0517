/*
 * Sends HTTP requests through libcurl. A POST is queued to a worker thread that runs it on a
 * shared multi handle and wakes the waiting caller through an event for that request. GETs and
 * file downloads run on the calling thread, or on the download worker, with a multi handle of
 * their own. Server URLs, the CA file and the size and speed limits come from the INI file at
 * construction, and defaults are written when no server is configured. Every transfer uses
 * SetCommonOptions, the size-limiting write sink and the progress callback that aborts once the
 * owning worker stops or the caller gives up.
 */
#include "appservices/CCurl_Util.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <sys/stat.h>

#include "appservices/AppConfig.h"
#include "appservices/HtmlParser.h"
#include "appservices/ToolLog.h"
#include "appservices/ToolUtil.h"
#include "common/BoostFileUtils.h"
#include "platform/checked_file_writer.h"
#include "common/Util.h"

namespace {

// libcurl's global set-up runs once per process and is never undone: other
// objects (and other threads) may still be using libcurl.
void CurlGlobalInit() {
  static std::once_flag once;
  // Concurrent first calls from the constructor and HttpGet block until the single initialisation
  // has finished.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

// Runs one easy handle in multi to its end and gives its result. The poll
// returns at least every 100 ms (and at once when the multi handle is
// woken), so the progress callback sees a caller's abandonment promptly.
CURLcode RunTransfer(CURL* easy, CURLM* multi) {
  // If the handle cannot be added, nothing is run and CURLE_FAILED_INIT is returned.
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) return CURLE_FAILED_INIT;
  // The result stays CURLE_FAILED_INIT if perform fails, or if the transfers end without a DONE
  // message for this handle.
  CURLcode result = CURLE_FAILED_INIT;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) break;
    bool done = false;
    int left = 0;
    // All pending messages are drained on each pass; messages about other easy handles are read
    // and ignored.
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
        result = msg->data.result;
        done = true;
      }
    }
    // A running count of zero also ends the loop, so the loop cannot spin when no DONE message
    // arrives.
    if (done || running == 0) break;
    curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  }
  // Removing the handle lets the caller clean it up and lets the shared multi handle serve the
  // next request.
  curl_multi_remove_handle(multi, easy);
  return result;
}

// A number setting of [HTTP_SERVER], or fallback when it is absent or not a
// plain decimal number.
uint64_t NumberSetting(CFltfDBUtil& util, const std::string& ini, const char* key, uint64_t fallback) {
  const std::string text = util.ReadIniString(ini, "HTTP_SERVER", key);
  // At most 19 digits keeps stoull in range, since 9999999999999999999 is below 2^64. For example,
  // "1048576" gives 1048576, while "-5", "1e6" and the marker texts "Error" and "File Not Found"
  // give the fallback.
  if (text.empty() || text.size() > 19 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return fallback;
  }
  return std::stoull(text);
}

bool IsErrorText(const std::string& value) {
  // These are the marker texts ReadIniString returns for a missing file or a missing key.
  return value == "Error" || value == "File Not Found";
}

// Message of a server's error page: the texts of the first three children of
// the element whose id is "container", each followed by CR LF.
std::string ErrorPageMessage(const std::string& page) {
  HtmlParser parser;
  HtmlDocumentPtr doc = parser.Parse(page.data(), page.size());
  HtmlElementPtr container = doc->GetElementById("container");
  if (!container) return "Known Error From Remote Server!";
  std::string message;
  int n = 0;
  for (const HtmlElementPtr& child : *container) {
    // n counts every child, so only the first three are examined; children with empty text add
    // nothing, and the result may be empty.
    if (n++ >= 3) break;
    std::string value = child->GetValue();
    if (!value.empty()) message += value + "\r\n";
  }
  return message;
}

}  // namespace

// Progress callback of every transfer: a non-zero result aborts it when
// the owner is going away or the caller gave up. Never throws.
static int CurlProgressCallback(void* clientp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // clientp is the TransferControl that SetCommonOptions installs as the progress data.
  const auto* control = static_cast<const CCurl_Util::TransferControl*>(clientp);
  if (control == nullptr) return 0;
  // A non-zero return makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK.
  if (control->pRun != nullptr && !control->pRun->Running()) return 1;
  if (control->pAbandoned != nullptr && control->pAbandoned->load()) return 1;
  return 0;
}

size_t CurlSinkWriteCallback(char* data, size_t size, size_t count, void* userData) {
  CurlReplySink* sink = static_cast<CurlReplySink*>(userData);
  // Returning a count other than size × count makes libcurl fail the transfer with a write error.
  // That is how a null sink or a product that would overflow size_t is refused.
  if (sink == nullptr || (count != 0 && size > SIZE_MAX / count)) return 0;
  const size_t n = size * count;
  if (n == 0) return 0;
  try {
    bool toFile = sink->pFile != nullptr;
    // When pEasy is set, only a reply with status 200 goes to the file. Any other reply goes to
    // the text, so an error page can be reported instead of being saved.
    if (toFile && sink->pEasy != nullptr) {
      long status = 0;
      curl_easy_getinfo(static_cast<CURL*>(sink->pEasy), CURLINFO_RESPONSE_CODE, &status);
      toFile = status == 200;
    }
    // File bytes and text bytes are counted and limited separately.
    uint64_t& taken = toFile ? sink->nFileBytes : sink->nTextBytes;
    const uint64_t limit = toFile ? sink->nFileLimit : sink->nTextLimit;
    // A limit of 0 means no limit. The check is written as a subtraction so it cannot overflow.
    // With a limit of 100, 90 bytes taken and a 20-byte chunk, 20 > 10, so bTooLarge is set and
    // the transfer stops.
    if (limit != 0 && (taken > limit || n > limit - taken)) {
      sink->bTooLarge = true;
      return 0;
    }
    if (toFile) {
      if (!sink->pFile->Write(data, n)) {
        sink->bWriteFailed = true;
        return 0;
      }
    } else if (sink->pText != nullptr) {
      // With no text target, the bytes are still counted but are dropped.
      sink->pText->append(data, n);
    }
    taken += n;
    return n;
  } catch (...) {
    // Out of memory: end the transfer; nothing may unwind through libcurl.
    sink->bWriteFailed = true;
    return 0;
  }
}

size_t CurlWriteCallback(char* data, size_t size, size_t count, void* userData) {
  std::string* text = static_cast<std::string*>(userData);
  // A temporary sink wraps the string for this one call. Its counter starts at the string's
  // current length, so the count includes what earlier calls appended.
  CurlReplySink sink;
  sink.pText = text;
  sink.nTextBytes = text != nullptr ? text->size() : 0;
  return CurlSinkWriteCallback(data, size, count, &sink);
}

// The event is manual-reset and starts unsignalled. Once set, it stays set, so a wait that starts
// late still sees the reply.
HttpCompletion::HttpCompletion() : hReplyEvent(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}

HttpCompletion::~HttpCompletion() {
  if (hReplyEvent != nullptr) CloseHandle(hReplyEvent);
}

CCurl_Util* CCurl_Util::GetInstance() {
  // Created on first call and never deleted, so the worker thread stays alive for the rest of the
  // process.
  static CCurl_Util* instance = new CCurl_Util();
  return instance;
}

CCurl_Util::CCurl_Util() {
  CurlGlobalInit();
  CUtil* util = CUtil::GetInstance();
  const std::string ini = appconfig::IniPath();
  const std::string passphrase = toolutil::MakeIdText(appconfig::AppIdText());

  // HttpURL shows whether the server settings exist. A missing file or key gives a marker text,
  // and the else branch then writes the defaults.
  m_strPostURL = ReadIniString(ini, "HTTP_SERVER", "HttpURL");
  if (!IsErrorText(m_strPostURL)) {
    m_strDownloadBaseURL = ReadIniString(ini, "HTTP_SERVER_DATA", "HttpURL");
    // The download base is the data server's HttpURL followed by the decrypted DataFolder value,
    // joined with no separator.
    m_strDownloadBaseURL += util->ReadIniDecrypt("HTTP_SERVER_DATA", "DataFolder", ini, passphrase, true);
    m_strPostURL = ReadIniString(ini, "HTTP_SERVER", "HttpURL");
    m_strPostURL += util->ReadIniDecrypt("HTTP_SERVER", "PostMsg", ini, passphrase, true);
    m_strHttpSSL = ReadIniString(ini, "HTTP_SERVER", "HttpSSL");
    m_strHttpRespWait = ReadIniString(ini, "HTTP_SERVER", "HttpRespWait");
  } else {
    // The defaults are written to the INI file and also set directly on the members, so this run
    // does not read them back.
    const std::string server = appconfig::kBuiltInServer;
    WriteIniString(ini, "HTTP_SERVER_DATA", "HttpURL", server);
    util->WriteIni("HTTP_SERVER_DATA", "DataFolder", "//Pellwick", ini, passphrase, true);
    m_strDownloadBaseURL = server + "//Pellwick";
    WriteIniString(ini, "HTTP_SERVER", "HttpURL", server);
    util->WriteIni("HTTP_SERVER", "PostMsg", "//api//example//jsondata", ini, passphrase, true);
    m_strPostURL = server + "//api//example//jsondata";
    WriteIniString(ini, "HTTP_SERVER", "HttpSSL", "true");
    m_strHttpSSL = "true";
    // Later runs wait with the stored value; this first run waits longer.
    WriteIniString(ini, "HTTP_SERVER", "HttpRespWait", "1000");
    m_strHttpRespWait = "10000";
  }
  // An absent CA file leaves the string empty, so SetCommonOptions keeps libcurl's default CA
  // bundle.
  m_strCAFile = ReadIniString(ini, "HTTP_SERVER", appconfig::kCAFileKey);
  if (IsErrorText(m_strCAFile)) m_strCAFile.clear();
  CurlTransferLimits limits;
  // Each limit keeps its CurlTransferLimits default unless the setting is a plain decimal number.
  limits.nMaxReplyBytes = NumberSetting(*this, ini, appconfig::kMaxReplyKey, limits.nMaxReplyBytes);
  limits.nMaxDownloadBytes = NumberSetting(*this, ini, appconfig::kMaxDownloadKey, limits.nMaxDownloadBytes);
  // The speed values are capped at 2^30 (1073741824), so converting them to long cannot overflow
  // even where long is 32 bits.
  limits.nLowSpeedLimit = long(std::min<uint64_t>(
      NumberSetting(*this, ini, appconfig::kLowSpeedLimitKey, uint64_t(limits.nLowSpeedLimit)), 1u << 30));
  limits.nLowSpeedTime = long(std::min<uint64_t>(
      NumberSetting(*this, ini, appconfig::kLowSpeedTimeKey, uint64_t(limits.nLowSpeedTime)), 1u << 30));
  m_limits = limits;
  // This multi handle is shared by the worker's POSTs. If it is null, Http_PutGet creates a
  // temporary one for each request.
  m_pMulti = curl_multi_init();

  // The event is manual-reset; the worker resets it before it drains the queue.
  m_hRequestEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  // A transfer in progress is aborted by the progress callback once the
  // run flag is cleared; the wake ends the worker's wait and the multi
  // handle's poll.
  m_worker.Start([this] { CurlPutgetThread(); }, [this] {
    SetEvent(m_hRequestEvent);
    if (m_pMulti != nullptr) curl_multi_wakeup(static_cast<CURLM*>(m_pMulti));
  });
}

CCurl_Util::~CCurl_Util() {
  // Both workers are stopped before the shared multi handle is cleaned up, so no transfer is still
  // using it.
  m_worker.Stop();
  m_downloadWorker.Stop();
  if (m_pMulti != nullptr) curl_multi_cleanup(static_cast<CURLM*>(m_pMulti));
  m_pMulti = nullptr;
  HttpRequestItem item;
  // Requests still queued are answered with "cancelled" and their events are set, so a caller that
  // is still waiting gets a reply.
  while (m_requestQueue.TryPop(item)) {
    if (item.pCompletion) {
      item.pCompletion->errorQueue.Push("cancelled");
      SetEvent(item.pCompletion->hReplyEvent);
    }
  }
  if (m_hRequestEvent != nullptr) CloseHandle(m_hRequestEvent);
  m_hRequestEvent = nullptr;
}

std::string CCurl_Util::GetDownloadBaseURL() {
  // The lock is needed because DownloadFile may replace the base URL from another thread.
  std::lock_guard<std::mutex> lock(m_downloadMutex);
  return m_strDownloadBaseURL;
}

void CCurl_Util::SetTransferLimits(const CurlTransferLimits& limits) {
  std::lock_guard<std::mutex> lock(m_limitsMutex);
  // Each transfer copies the limits when it starts, so a change affects only transfers that start
  // afterwards.
  m_limits = limits;
}

CurlTransferLimits CCurl_Util::GetTransferLimits() const {
  std::lock_guard<std::mutex> lock(m_limitsMutex);
  return m_limits;
}

void CCurl_Util::SetCommonOptions(void* handle, int32_t timeout, const std::string& url,
                                  CurlReplySink* sink, uint64_t maxBytes,
                                  const CurlTransferLimits& limits, TransferControl* control) {
  CURL* curl = static_cast<CURL*>(handle);
  // Without NOSIGNAL, libcurl may use signals for timeouts, which is not allowed on a
  // multithreaded process.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // CURLOPT_TIMEOUT is in seconds and covers the whole transfer.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, long(timeout));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CurlSinkWriteCallback);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, sink);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // URLs may come from the network (device descriptions): only HTTP(S).
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Peer and host name are verified (libcurl's defaults); a private CA may
  // be named in the settings.
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!m_strCAFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, m_strCAFile.c_str());
  // A reply that announces more than it may hold is refused before its body.
  if (maxBytes != 0) curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(maxBytes));
  // When both values are set, the transfer is aborted once it stays below nLowSpeedLimit bytes per
  // second for nLowSpeedTime seconds.
  if (limits.nLowSpeedTime > 0 && limits.nLowSpeedLimit > 0) {
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, limits.nLowSpeedLimit);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, limits.nLowSpeedTime);
  }
  // Progress reporting must be switched on, or the abort callback is never called.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, CurlProgressCallback);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, control);
}

// Returns false only when a handle cannot be created. The outcome of the transfer is given in
// result and status.
bool CCurl_Util::PerformGet(int32_t timeout, const std::string& url, const tl::Worker* runFlag,
                            CurlReplySink& sink, uint64_t maxBytes, int& result, long& status) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return false;
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) {
    curl_easy_cleanup(curl);
    return false;
  }
  TransferControl control;
  control.pRun = runFlag;
  // pEasy is set only for file downloads, so the sink can check the status code before it writes
  // to the file.
  sink.pEasy = sink.pFile != nullptr ? curl : nullptr;
  SetCommonOptions(curl, timeout, url, &sink, maxBytes, GetTransferLimits(), &control);
  CURLcode res = RunTransfer(curl, multi);
  // A refusal by the sink replaces the generic write error libcurl reports with
  // CURLE_FILESIZE_EXCEEDED.
  if (sink.bTooLarge) res = CURLE_FILESIZE_EXCEEDED;
  status = 0;
  // The status is read only after a successful transfer and stays 0 otherwise.
  if (res == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  curl_multi_cleanup(multi);
  // pEasy is cleared because the handle it points to has just been freed.
  sink.pEasy = nullptr;
  if (res != CURLE_OK) std::fprintf(stderr, "curl_easy_perform() failed: %s\n", curl_easy_strerror(res));
  result = res;
  return true;
}

bool CCurl_Util::HttpPutGet(int32_t timeout, bool httpSSL, const std::string& url,
                            const std::string& body, std::string* reply) {
  HttpRequest request;
  request.nTimeout = timeout;
  request.bHttpSSL = httpSSL;
  request.strURL = url;
  request.strBody = body;
  request.pReply = reply;
  return HttpPutGet(request);
}

bool CCurl_Util::HttpPutGet(const HttpRequest& request) {
  std::string scratch;
  // A scratch string takes the reply when the caller does not want it.
  std::string& reply = request.pReply != nullptr ? *request.pReply : scratch;
  reply.clear();
  CToolFileLogMsg::GetInstance()->Log(CToolFileLogMsg::LEVEL_INFO, "CCurl_Util::HttpPutGet::%s",
                                      request.strURL.c_str());

  // The completion is new, so its event is unsignalled before the request
  // is queued.
  HttpRequestItem item;
  item.bHttpSSL = request.bHttpSSL;
  item.strURL = request.strURL;
  item.strBody = request.strBody;
  item.nTimeout = request.nTimeout;
  item.pCompletion = std::make_shared<HttpCompletion>();
  std::shared_ptr<HttpCompletion> completion = item.pCompletion;
  // If the event could not be created, the request is never queued and the failure is reported as
  // "timeout".
  if (completion->hReplyEvent == nullptr) {
    reply = "timeout";
    return false;
  }
  m_requestQueue.Push(item);
  SetEvent(m_hRequestEvent);

  // The wait is the timeout × 100 milliseconds, with 2000 used when the timeout is not positive.
  // It is capped below INFINITE so it always ends. For example, 30 gives 3000 ms, and 0 gives
  // 200000 ms.
  const uint64_t base = request.nTimeout > 0 ? uint64_t(request.nTimeout) : 2000u;
  const uint64_t waitMs = std::min<uint64_t>(base * 100u, INFINITE - 1);
  if (WaitForSingleObject(completion->hReplyEvent, DWORD(waitMs)) != WAIT_OBJECT_0) {
    // The worker skips this request when it is still queued, or aborts it
    // at once when it is running.
    completion->bAbandoned = true;
    // The wake ends the shared multi handle's poll at once, so the progress callback sees the
    // abandonment.
    if (m_pMulti != nullptr) curl_multi_wakeup(static_cast<CURLM*>(m_pMulti));
    reply = "timeout";
    return false;
  }
  bool result = true;
  std::string text;
  // Both queues are checked, and an error replaces any success text and makes the result false.
  if (completion->okQueue.TryPop(text)) reply = text;
  if (completion->errorQueue.TryPop(text)) {
    reply = text;
    result = false;
  }
  return result;
}

void CCurl_Util::CurlPutgetThread() {
  while (m_worker.Running()) {
    // A wake from Stop also ends this wait, and Running() is then false.
    WaitForSingleObject(m_hRequestEvent, INFINITE);
    // The event is reset before draining, so a request pushed during the drain either is popped in
    // this pass or sets the event again for the next one.
    ResetEvent(m_hRequestEvent);
    // Every queued request is served, not only one per wake-up.
    HttpRequestItem item;
    while (m_worker.Running() && m_requestQueue.TryPop(item)) {
      // An abandoned request is dropped without a reply, because its caller has already returned
      // "timeout".
      if (!item.pCompletion || item.pCompletion->bAbandoned) continue;
      // m_mutex is held for the whole transfer.
      std::lock_guard<std::mutex> lock(m_mutex);
      CToolFileLogMsg::GetInstance()->Log(CToolFileLogMsg::LEVEL_INFO,
                                          "CCurl_Util::CurlPutgetThread::%s", item.strURL.c_str());
      try {
        Http_PutGet(item);
      } catch (const std::exception& e) {
        // Out of memory while handling the reply: the caller still gets an answer.
        item.pCompletion->errorQueue.Push(e.what());
        SetEvent(item.pCompletion->hReplyEvent);
      }
    }
  }
}

void CCurl_Util::Http_PutGet(const HttpRequestItem& item) {
  HttpCompletion& done = *item.pCompletion;
  CURL* curl = curl_easy_init();
  CURLM* local = nullptr;
  CURLM* multi = static_cast<CURLM*>(m_pMulti);
  // A temporary multi handle is used only when the shared one is missing, and it is freed after
  // the transfer.
  if (multi == nullptr) multi = local = curl_multi_init();
  if (curl == nullptr || multi == nullptr) {
    if (curl != nullptr) curl_easy_cleanup(curl);
    if (local != nullptr) curl_multi_cleanup(local);
    done.errorQueue.Push("curl_easy_init() failed");
    SetEvent(done.hReplyEvent);
    return;
  }
  const CurlTransferLimits limits = GetTransferLimits();
  std::string reply;
  CurlReplySink sink;
  sink.pText = &reply;
  // The reply limit bounds both the sink and the size a reply may announce, via MAXFILESIZE.
  sink.nTextLimit = limits.nMaxReplyBytes;
  TransferControl control;
  control.pRun = &m_worker;
  control.pAbandoned = &done.bAbandoned;
  SetCommonOptions(curl, item.nTimeout, item.strURL, &sink, limits.nMaxReplyBytes, limits, &control);
  // The size is set explicitly, so a body containing NUL bytes is sent whole. libcurl reads the
  // body from item, which outlives the transfer.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(item.strBody.size()));
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, item.strBody.c_str());
  CURLcode res = RunTransfer(curl, multi);
  if (sink.bTooLarge) res = CURLE_FILESIZE_EXCEEDED;
  long status = 0;
  if (res == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  if (local != nullptr) curl_multi_cleanup(local);
  // There are three outcomes: a libcurl error text, the reply body for status 200, or the error
  // page's message for any other status.
  if (res != CURLE_OK) {
    std::fprintf(stderr, "curl_easy_perform() failed: %s\n", curl_easy_strerror(res));
    done.errorQueue.Push(curl_easy_strerror(res));
  } else if (status == 200) {
    done.okQueue.Push(reply);
  } else {
    done.errorQueue.Push(ErrorPageMessage(reply));
  }
  // The event is set only after the queue has been filled, so the woken caller finds the result.
  SetEvent(done.hReplyEvent);
}

bool CCurl_Util::HttpGet(int32_t timeout, bool httpSSL, const std::string& url, std::string* body,
                         std::string* error) {
  CurlGlobalInit();
  std::string reply;
  const uint64_t limit = GetTransferLimits().nMaxReplyBytes;
  CurlReplySink sink;
  sink.pText = &reply;
  sink.nTextLimit = limit;
  int res = CURLE_OK;
  long status = 0;
  // This GET runs on the calling thread but stops when the POST worker stops. A transfer failure
  // returns false and leaves error untouched.
  if (!PerformGet(timeout, url, &m_worker, sink, limit, res, status) || res != CURLE_OK) return false;
  if (status == 200) {
    if (body != nullptr) *body = reply;
    if (error != nullptr) error->clear();
    return true;
  }
  // For a status other than 200, error gets the server's raw reply body.
  if (error != nullptr) *error = reply;
  return false;
}

// ---------------------------------------------------------------- download service

void CCurl_Util::AddDownload(const std::string& remotePath, const DownloadRecord& record) {
  std::lock_guard<std::mutex> lock(m_downloadMutex);
  m_downloadList.emplace_back(remotePath, record);
}

bool CCurl_Util::StartDownloadService() {
  std::lock_guard<std::mutex> lock(m_downloadMutex);
  // An empty list or a pass already running is refused.
  if (m_downloadList.empty() || m_bDownloadRunning) return false;
  m_downloadWorker.Stop();  // joins an earlier, finished pass
  // The flag is set before the thread starts, so GetDownloadStatus reports the pass at once; it is
  // cleared again if the thread does not start.
  m_bDownloadRunning = true;
  if (!m_downloadWorker.Start([this] { HttpDowloadService(); })) {
    m_bDownloadRunning = false;
    return false;
  }
  return true;
}

bool CCurl_Util::GetDownloadStatus(std::string& status) {
  // Returns false when no pass is running. Otherwise status gets the oldest progress line, or
  // stays empty when none is queued.
  if (!m_bDownloadRunning) return false;
  status.clear();
  m_statusQueue.TryPop(status);
  return true;
}

bool CCurl_Util::LocalFileExists(const std::string& path) {
  struct stat st;
  // A directory at the path does not count as an existing file.
  return ::stat(plat::NativePath(path).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

void CCurl_Util::HttpDowloadService() {
  m_bDownloadRunning = true;
  std::list<std::pair<std::string, DownloadRecord>> list;
  {
    std::lock_guard<std::mutex> lock(m_downloadMutex);
    // The pass works on a copy, but the whole list is cleared at the end, including entries added
    // while the pass ran.
    list = m_downloadList;
  }
  const long total = long(list.size());
  long number = 1;
  for (const auto& entry : list) {
    if (!m_downloadWorker.Running()) break;
    char line[128];
    // With 5 entries, the second line reads "Download:(5  - 2 = 3)".
    std::snprintf(line, sizeof(line), "Download:(%ld  - %ld = %ld)", total, number, total - number);
    m_statusQueue.Push(line);
    const DownloadRecord& record = entry.second;
    bool download = true;
    // A file whose CRC-32 matches the record is skipped. A record CRC of 0 means the file is
    // always downloaded.
    if (LocalFileExists(record.strLocalPath) && record.uFileCrc32 != 0) {
      download = CBoostFileUtils::GetInstance()->FileCrc32(record.strLocalPath) != record.uFileCrc32;
    }
    if (download) {
      std::string error;
      // The record's own byte limit takes effect through m_nDownloadMaxBytes and is restored
      // afterwards. A value of 0 falls back to nMaxDownloadBytes (see HttpFileDownLoad).
      const uint64_t previous = m_nDownloadMaxBytes;
      m_nDownloadMaxBytes = record.uMaxBytes;
      // An empty override means the stored base URL is used; the timeout is 5000 seconds.
      const bool fetched = DownloadFile(5000, true, std::string(), entry.first, record.strLocalPath, error);
      m_nDownloadMaxBytes = previous;
      if (!fetched) {
        CToolFileLogMsg::GetInstance()->Log(CToolFileLogMsg::LEVEL_ERROR,
                                            "CCurl_Util::HttpDowloadService::%s", error.c_str());
        // The first failed download ends the pass, and the remaining entries are not attempted.
        break;
      }
    }
    ++number;
  }
  {
    std::lock_guard<std::mutex> lock(m_downloadMutex);
    m_downloadList.clear();
  }
  std::string discard;
  // Leftover progress lines are discarded so the next pass starts with an empty queue.
  while (m_statusQueue.TryPop(discard)) {
  }
  m_bDownloadRunning = false;
}

bool CCurl_Util::DownloadFile(int32_t timeout, bool httpSSL, const std::string& baseOverride,
                              const std::string& remotePath, const std::string& localPath,
                              std::string& error) {
  std::string url;
  {
    std::lock_guard<std::mutex> lock(m_downloadMutex);
    // An override also replaces the stored base for later downloads, and "//" is placed between
    // the parts. Without one, remotePath is appended directly, so the stored base must end with
    // its own separator.
    if (!baseOverride.empty()) {
      m_strDownloadBaseURL = baseOverride;
      url = baseOverride + "//" + remotePath;
    } else {
      url = m_strDownloadBaseURL + remotePath;
    }
  }
  return HttpFileDownLoad(timeout, httpSSL, url, localPath, error);
}

bool CCurl_Util::HttpFileDownLoad(int32_t timeout, bool httpSSL, const std::string& url,
                                  const std::string& localPath, std::string& error) {
  // The body streams to a temporary file that replaces the local file only
  // when the whole reply came with status 200.
  // A downloaded file is the caller's own: one left at the name by another
  // user is replaced, never written into.
  CCheckedFileWriter file;
  CCheckedFileWriter::Options options;
  options.otherOwner = CCheckedFileWriter::OtherOwner::kReplace;
  if (!file.Open(localPath, options)) {
    error = "Cannot write " + localPath + ": " + file.ErrorText();
    return false;
  }
  const CurlTransferLimits limits = GetTransferLimits();
  // A per-record limit, when set, takes precedence over the configured download limit.
  const uint64_t fileLimit = m_nDownloadMaxBytes != 0 ? uint64_t(m_nDownloadMaxBytes) : limits.nMaxDownloadBytes;
  std::string reply;
  CurlReplySink sink;
  // A reply with a status other than 200 is caught in the text, within the reply limit, so it can
  // be returned as the error.
  sink.pText = &reply;
  sink.nTextLimit = limits.nMaxReplyBytes;
  sink.pFile = &file;
  sink.nFileLimit = fileLimit;
  int res = CURLE_OK;
  long status = 0;
  if (!PerformGet(timeout, url, &m_downloadWorker, sink, fileLimit, res, status)) {
    error = "curl_easy_init() failed";
    return false;
  }
  if (res != CURLE_OK) {
    // Abort discards the temporary file and leaves any existing local file in place.
    file.Abort();
    error = curl_easy_strerror(static_cast<CURLcode>(res));
    return false;
  }
  if (status != 200) {
    file.Abort();
    // The server's error body becomes the error text.
    error = reply;
    return false;
  }
  // Commit runs only when every write succeeded; if either step fails, the temporary file is
  // dropped.
  if (sink.bWriteFailed || !file.Commit()) {
    const std::string why = file.ErrorText();
    file.Abort();
    // When ErrorText is empty, the failure is reported as "out of memory".
    error = "Cannot write " + localPath + ": " + (why.empty() ? std::string("out of memory") : why);
    return false;
  }
  error.clear();
  return true;
}
