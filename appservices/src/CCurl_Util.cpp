#include "appservices/CCurl_Util.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <sys/stat.h>

#include "appservices/AppConfig.h"
#include "appservices/HtmlParser.h"
#include "appservices/ToolLog.h"
#include "appservices/ToolUtil.h"
#include "common/BoostFileUtils.h"
#include "common/Util.h"

namespace {

// libcurl's global set-up runs once per process and is never undone: other
// objects (and other threads) may still be using libcurl.
void CurlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

// Transfer progress: a non-zero result aborts the transfer when the owner
// is being destroyed.
int CurlProgress(void* clientp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const std::atomic<bool>* run = static_cast<const std::atomic<bool>*>(clientp);
  return (run != nullptr && !run->load()) ? 1 : 0;
}

bool IsErrorText(const std::string& value) {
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
    if (n++ >= 3) break;
    std::string value = child->GetValue();
    if (!value.empty()) message += value + "\r\n";
  }
  return message;
}

}  // namespace

size_t CurlWriteCallback(char* data, size_t size, size_t count, void* userData) {
  const size_t n = size * count;
  static_cast<std::string*>(userData)->append(data, n);
  return n;
}

HttpCompletion::HttpCompletion() : hReplyEvent(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}

HttpCompletion::~HttpCompletion() {
  if (hReplyEvent != nullptr) CloseHandle(hReplyEvent);
}

CCurl_Util* CCurl_Util::GetInstance() {
  static CCurl_Util* instance = new CCurl_Util();
  return instance;
}

CCurl_Util::CCurl_Util() {
  CurlGlobalInit();
  CUtil* util = CUtil::GetInstance();
  const std::string ini = appconfig::IniPath();
  const std::string passphrase = toolutil::MakeIdText(appconfig::AppIdText());

  m_strPostURL = ReadIniString(ini, "HTTP_SERVER", "HttpURL");
  if (!IsErrorText(m_strPostURL)) {
    m_strDownloadBaseURL = ReadIniString(ini, "HTTP_SERVER_DATA", "HttpURL");
    m_strDownloadBaseURL += util->ReadIniDecrypt("HTTP_SERVER_DATA", "DataFolder", ini, passphrase, true);
    m_strPostURL = ReadIniString(ini, "HTTP_SERVER", "HttpURL");
    m_strPostURL += util->ReadIniDecrypt("HTTP_SERVER", "PostMsg", ini, passphrase, true);
    m_strHttpSSL = ReadIniString(ini, "HTTP_SERVER", "HttpSSL");
    m_strHttpRespWait = ReadIniString(ini, "HTTP_SERVER", "HttpRespWait");
  } else {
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
  m_strCAFile = ReadIniString(ini, "HTTP_SERVER", appconfig::kCAFileKey);
  if (IsErrorText(m_strCAFile)) m_strCAFile.clear();

  m_hRequestEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  // The run flag is set before the thread starts, so that a destructor that
  // follows at once always stops it.
  m_bRun = true;
  m_worker = boost::thread(CPutgetThreadAdapter(this));
}

CCurl_Util::~CCurl_Util() {
  m_bRun = false;
  m_bDownloadContinue = false;
  if (m_hRequestEvent != nullptr) SetEvent(m_hRequestEvent);
  // A transfer in progress is aborted by the progress callback.
  if (m_worker.joinable()) m_worker.join();
  if (m_downloadThread.joinable()) m_downloadThread.join();
  HttpRequestItem item;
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
  std::lock_guard<std::mutex> lock(m_downloadMutex);
  return m_strDownloadBaseURL;
}

void CCurl_Util::SetCommonOptions(void* handle, int32_t timeout, const std::string& url,
                                  std::string* reply, const std::atomic<bool>* runFlag) {
  CURL* curl = static_cast<CURL*>(handle);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, long(timeout));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CurlWriteCallback);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, reply);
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
  if (runFlag != nullptr) {
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, CurlProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(runFlag));
  }
}

bool CCurl_Util::PerformGet(int32_t timeout, const std::string& url, const std::atomic<bool>* runFlag,
                            std::string& reply, int& result, long& status) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return false;
  SetCommonOptions(curl, timeout, url, &reply, runFlag);
  const CURLcode res = curl_easy_perform(curl);
  status = 0;
  if (res == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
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
  if (completion->hReplyEvent == nullptr) {
    reply = "timeout";
    return false;
  }
  m_requestQueue.Push(item);
  SetEvent(m_hRequestEvent);

  const uint64_t base = request.nTimeout > 0 ? uint64_t(request.nTimeout) : 2000u;
  const uint64_t waitMs = std::min<uint64_t>(base * 100u, INFINITE - 1);
  if (WaitForSingleObject(completion->hReplyEvent, DWORD(waitMs)) != WAIT_OBJECT_0) {
    completion->bAbandoned = true;
    reply = "timeout";
    return false;
  }
  bool result = true;
  std::string text;
  if (completion->okQueue.TryPop(text)) reply = text;
  if (completion->errorQueue.TryPop(text)) {
    reply = text;
    result = false;
  }
  return result;
}

void CCurl_Util::CurlPutgetThread() {
  while (m_bRun) {
    WaitForSingleObject(m_hRequestEvent, INFINITE);
    ResetEvent(m_hRequestEvent);
    // Every queued request is served, not only one per wake-up.
    HttpRequestItem item;
    while (m_bRun && m_requestQueue.TryPop(item)) {
      if (!item.pCompletion || item.pCompletion->bAbandoned) continue;
      boost::lock_guard<boost::mutex> lock(m_mutex);
      CToolFileLogMsg::GetInstance()->Log(CToolFileLogMsg::LEVEL_INFO,
                                          "CCurl_Util::CurlPutgetThread::%s", item.strURL.c_str());
      Http_PutGet(item);
    }
  }
}

void CCurl_Util::Http_PutGet(const HttpRequestItem& item) {
  HttpCompletion& done = *item.pCompletion;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    done.errorQueue.Push("curl_easy_init() failed");
    SetEvent(done.hReplyEvent);
    return;
  }
  std::string reply;
  SetCommonOptions(curl, item.nTimeout, item.strURL, &reply, &m_bRun);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(item.strBody.size()));
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, item.strBody.c_str());
  const CURLcode res = curl_easy_perform(curl);
  if (res != CURLE_OK) {
    std::fprintf(stderr, "curl_easy_perform() failed: %s\n", curl_easy_strerror(res));
    done.errorQueue.Push(curl_easy_strerror(res));
  } else {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (status == 200) {
      done.okQueue.Push(reply);
    } else {
      done.errorQueue.Push(ErrorPageMessage(reply));
    }
  }
  SetEvent(done.hReplyEvent);
  curl_easy_cleanup(curl);
}

bool CCurl_Util::HttpGet(int32_t timeout, bool httpSSL, const std::string& url, std::string* body,
                         std::string* error) {
  CurlGlobalInit();
  std::string reply;
  int res = CURLE_OK;
  long status = 0;
  if (!PerformGet(timeout, url, &m_bRun, reply, res, status) || res != CURLE_OK) return false;
  if (status == 200) {
    if (body != nullptr) *body = reply;
    if (error != nullptr) error->clear();
    return true;
  }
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
  if (m_downloadList.empty() || m_bDownloadRunning) return false;
  if (m_downloadThread.joinable()) m_downloadThread.join();  // an earlier, finished pass
  m_bDownloadRunning = true;
  m_downloadThread = boost::thread(CDowloadServiceThreadAdapter(this));
  return true;
}

bool CCurl_Util::GetDownloadStatus(std::string& status) {
  if (!m_bDownloadRunning) return false;
  status.clear();
  m_statusQueue.TryPop(status);
  return true;
}

bool CCurl_Util::LocalFileExists(const std::string& path) {
  struct stat st;
  return ::stat(plat::NativePath(path).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

void CCurl_Util::HttpDowloadService() {
  m_bDownloadRunning = true;
  std::list<std::pair<std::string, DownloadRecord>> list;
  {
    std::lock_guard<std::mutex> lock(m_downloadMutex);
    list = m_downloadList;
  }
  const long total = long(list.size());
  long number = 1;
  for (const auto& entry : list) {
    if (!m_bDownloadContinue) break;
    char line[128];
    std::snprintf(line, sizeof(line), "Download:(%ld  - %ld = %ld)", total, number, total - number);
    m_statusQueue.Push(line);
    const DownloadRecord& record = entry.second;
    bool download = true;
    if (LocalFileExists(record.strLocalPath) && record.uFileCrc32 != 0) {
      download = CBoostFileUtils::GetInstance()->FileCrc32(record.strLocalPath) != record.uFileCrc32;
    }
    if (download) {
      std::string error;
      if (!DownloadFile(5000, true, std::string(), entry.first, record.strLocalPath, error)) {
        CToolFileLogMsg::GetInstance()->Log(CToolFileLogMsg::LEVEL_ERROR,
                                            "CCurl_Util::HttpDowloadService::%s", error.c_str());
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
  std::string reply;
  int res = CURLE_OK;
  long status = 0;
  if (!PerformGet(timeout, url, &m_bDownloadContinue, reply, res, status)) return false;
  if (res != CURLE_OK) {
    error = curl_easy_strerror(static_cast<CURLcode>(res));
    return false;
  }
  if (status != 200) {
    error = reply;
    return false;
  }
  if (!CBoostFileUtils::GetInstance()->WriteBinaryFile(localPath, reply, false, 16, false, "")) {
    error = "Cannot write " + localPath;
    return false;
  }
  error.clear();
  return true;
}
