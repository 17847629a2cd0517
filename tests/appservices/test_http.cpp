// HTTP service and web table client against a real loopback HTTP(S) server.
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "appservices/AppConfig.h"
#include "appservices/CCurl_Util.h"
#include "appservices/CMySQLUtil.h"
#include "appservices_test_support.h"
#include "common/BoostFileUtils.h"
#include "common/Util.h"
#include "platform/winapi.h"
#include "../support/Timing.h"

namespace {

using Clock = std::chrono::steady_clock;

using apptest::RefCrc32;

// The passphrase of the encrypted AppConfig.ini values: "%08X" of the
// CRC-32 of the built-in application identifier text.
std::string Passphrase() {
  char id[16];
  std::snprintf(id, sizeof(id), "%08X", RefCrc32(appconfig::kBuiltInAppIdText));
  return id;
}

// A port with nothing listening on it.
int ClosedPort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

class HttpService : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    host = new apptest::TempDir();
    // Set once, before any thread of the tests runs.
    setenv("TIDELINK_HOST_DIR", host->path().c_str(), 1);
    setenv("no_proxy", "*", 1);
    setenv("NO_PROXY", "*", 1);
    server = new apptest::LoopbackServer(true);
  }
  static void TearDownTestSuite() {
    delete server;
    delete host;
    server = nullptr;
    host = nullptr;
  }

 protected:
  std::string Ini() const { return host->file("AppConfig.ini"); }

  // AppConfig.ini with both server URLs, the encrypted paths and the rest.
  void Configure(const std::string& base, const std::string& postPath, const std::string& dataFolder,
                 const std::string& wait = "50", const std::string& ssl = "true",
                 const std::string& caFile = "") {
    unlink(Ini().c_str());
    CUtil* util = CUtil::GetInstance();
    const std::string ini = Ini(), pass = Passphrase();
    WritePrivateProfileStringA("HTTP_SERVER_DATA", "HttpURL", base.c_str(), ini.c_str());
    if (!dataFolder.empty()) util->WriteIni("HTTP_SERVER_DATA", "DataFolder", dataFolder, ini, pass, true);
    WritePrivateProfileStringA("HTTP_SERVER", "HttpURL", base.c_str(), ini.c_str());
    util->WriteIni("HTTP_SERVER", "PostMsg", postPath, ini, pass, true);
    WritePrivateProfileStringA("HTTP_SERVER", "HttpSSL", ssl.c_str(), ini.c_str());
    WritePrivateProfileStringA("HTTP_SERVER", "HttpRespWait", wait.c_str(), ini.c_str());
    if (!caFile.empty()) WritePrivateProfileStringA("HTTP_SERVER", "HttpCAFile", caFile.c_str(), ini.c_str());
  }
  // One more value in [HTTP_SERVER] (after Configure).
  void Setting(const std::string& key, const std::string& value) {
    WritePrivateProfileStringA("HTTP_SERVER", key.c_str(), value.c_str(), Ini().c_str());
  }
  std::string Value(const std::string& section, const std::string& key) {
    char buf[512];
    GetPrivateProfileStringA(section.c_str(), key.c_str(), "<none>", buf, sizeof(buf), Ini().c_str());
    return buf;
  }

  static apptest::TempDir* host;
  static apptest::LoopbackServer* server;
};
apptest::TempDir* HttpService::host = nullptr;
apptest::LoopbackServer* HttpService::server = nullptr;

// HeapServices: every CCurl_Util of these tests lives on the heap.
// ThreadSanitizer forgets a mutex only when its memory is freed; two
// services built one after the other at one stack address would look to it
// like one object whose locks were taken in both orders.
TEST_F(HttpService, FirstRunWritesDefaultsAndLaterRunsReadThem) {
  unlink(Ini().c_str());
  const std::string srv = appconfig::kBuiltInServer;
  {
    auto firstHeld = std::make_unique<CCurl_Util>();
    CCurl_Util& first = *firstHeld;
    EXPECT_EQ(first.GetPostURL(), srv + "//api//example//jsondata");
    EXPECT_EQ(first.GetDownloadBaseURL(), srv + "//Pellwick");
    EXPECT_EQ(first.HttpSSLText(), "true");
    EXPECT_EQ(first.HttpRespWaitText(), "10000");
  }
  EXPECT_EQ(Value("HTTP_SERVER", "HttpURL"), srv);
  EXPECT_EQ(Value("HTTP_SERVER_DATA", "HttpURL"), srv);
  EXPECT_EQ(Value("HTTP_SERVER", "HttpSSL"), "true");
  EXPECT_EQ(Value("HTTP_SERVER", "HttpRespWait"), "1000");
  // The two paths are stored encrypted.
  EXPECT_EQ(Value("HTTP_SERVER", "PostMsg").find("api"), std::string::npos);
  EXPECT_EQ(Value("HTTP_SERVER_DATA", "DataFolder").find("Pellwick"), std::string::npos);
  EXPECT_EQ(CUtil::GetInstance()->ReadIniDecrypt("HTTP_SERVER", "PostMsg", Ini(), Passphrase(), true),
            "//api//example//jsondata");
  EXPECT_EQ(CUtil::GetInstance()->ReadIniDecrypt("HTTP_SERVER_DATA", "DataFolder", Ini(), Passphrase(), true),
            "//Pellwick");
  auto secondHeld = std::make_unique<CCurl_Util>();
  CCurl_Util& second = *secondHeld;
  EXPECT_EQ(second.HttpRespWaitText(), "1000");
  EXPECT_EQ(second.GetPostURL(), srv + "//api//example//jsondata");
  EXPECT_EQ(second.GetCAFile(), "");
}

TEST_F(HttpService, MissingDataFolderReadsAsError) {
  Configure(server->Base(), "/ok", "");
  auto cHeld = std::make_unique<CCurl_Util>();
  CCurl_Util& c = *cHeld;
  EXPECT_EQ(c.GetDownloadBaseURL(), server->Base() + "Error");
  EXPECT_EQ(c.GetPostURL(), server->Base() + "/ok");
}

TEST_F(HttpService, PostRepliesAndErrorPages) {
  Configure(server->Base(), "/ok", "/file");
  auto cHeld = std::make_unique<CCurl_Util>();
  CCurl_Util& c = *cHeld;
  struct Case {
    std::string path;
    bool ok;
    std::string reply;
  } cases[] = {
      {"/echo", true, "posted body"},
      {"/empty", true, ""},
      {"/error500", false, "A\r\nB\r\n"},
      {"/error404", false, "Known Error From Remote Server!"},
  };
  for (const Case& k : cases) {
    std::string reply = "stale";
    EXPECT_EQ(c.HttpPutGet(50, true, server->Base() + k.path, "posted body", &reply), k.ok) << k.path;
    EXPECT_EQ(reply, k.reply) << k.path;
  }
  // Through the POST URL of the settings, with a doubled-slash path.
  std::string reply;
  EXPECT_TRUE(c.HttpPutGet(50, true, server->Base() + "//api//example//jsondata", "x", &reply));
  EXPECT_NE(reply.find("AUTOCODE"), std::string::npos);
}

TEST_F(HttpService, RefusedConnectionGivesCurlText) {
  Configure(server->Base(), "/ok", "/file");
  auto cHeld = std::make_unique<CCurl_Util>();
  CCurl_Util& c = *cHeld;
  const std::string url = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/ok";
  testing::internal::CaptureStderr();
  std::string reply;
  EXPECT_FALSE(c.HttpPutGet(50, true, url, "", &reply));
  std::string body = "b", error = "e";
  EXPECT_FALSE(c.HttpGet(5, true, url, &body, &error));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(reply, curl_easy_strerror(CURLE_COULDNT_CONNECT));
  EXPECT_NE(err.find(std::string("curl_easy_perform() failed: ") + curl_easy_strerror(CURLE_COULDNT_CONNECT)),
            std::string::npos);
  EXPECT_EQ(body, "b");
  EXPECT_EQ(error, "e");
  // Only HTTP(S): a URL naming a local file is refused.
  EXPECT_FALSE(c.HttpGet(5, true, "file://" + Ini(), &body, &error));
  EXPECT_EQ(body, "b");
}

TEST_F(HttpService, LateReplyNeverAnswersTheNextRequest) {
  Configure(server->Base(), "/ok", "/file");
  auto cHeld = std::make_unique<CCurl_Util>();
  CCurl_Util& c = *cHeld;
  std::string reply;
  const auto t0 = Clock::now();
  // Time-out 3: the caller waits 300 ms, the server answers after 1500 ms.
  EXPECT_FALSE(c.HttpPutGet(3, true, server->Base() + "/delay/1500/late", "", &reply));
  EXPECT_EQ(reply, "timeout");
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(300) + testsupport::Slack(std::chrono::milliseconds(900)));  // 300 ms, load-scaled slack
  EXPECT_TRUE(c.HttpPutGet(50, true, server->Base() + "/delay/10/fresh", "", &reply));
  EXPECT_EQ(reply, "fresh");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // spaces the third request from the second
  EXPECT_TRUE(c.HttpPutGet(50, true, server->Base() + "/echo", "third", &reply));
  EXPECT_EQ(reply, "third");
}

TEST_F(HttpService, ConcurrentCallersGetTheirOwnReplies) {
  Configure(server->Base(), "/ok", "/file");
  auto cHeld = std::make_unique<CCurl_Util>();
  CCurl_Util& c = *cHeld;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        const std::string body = "caller " + std::to_string(t) + " request " + std::to_string(i);
        std::string reply;
        if (!c.HttpPutGet(100, true, server->Base() + "/echo", body, &reply) || reply != body) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(HttpService, DirectGet) {
  Configure(server->Base(), "/ok", "/file");
  auto cHeld = std::make_unique<CCurl_Util>();
  CCurl_Util& c = *cHeld;
  std::string body, error = "old";
  EXPECT_TRUE(c.HttpGet(10, true, server->Base() + "/ok", &body, &error));
  EXPECT_EQ(body, "hello");
  EXPECT_EQ(error, "");
  body = "kept";
  EXPECT_FALSE(c.HttpGet(10, true, server->Base() + "/error404", &body, &error));
  EXPECT_EQ(body, "kept");
  EXPECT_NE(error.find("Not Found"), std::string::npos);
  // libcurl's own time limit (seconds) ends a slow answer.
  testing::internal::CaptureStderr();
  const auto t0 = Clock::now();
  error = "old";
  EXPECT_FALSE(c.HttpGet(1, true, server->Base() + "/delay/4000/slow", &body, &error));
  const auto took = Clock::now() - t0;
  testing::internal::GetCapturedStderr();
  EXPECT_LT(took, std::chrono::milliseconds(1000) + testsupport::Slack(std::chrono::milliseconds(2000)));  // 1 s, load-scaled slack
  EXPECT_EQ(body, "kept");
  EXPECT_EQ(error, "old");
}

TEST_F(HttpService, HttpsVerifiesCertificateAndHostName) {
  Configure(server->Base(), "/ok", "/file");
  std::string body, error;
  testing::internal::CaptureStderr();
  {
    auto cHeld = std::make_unique<CCurl_Util>();
    CCurl_Util& c = *cHeld;  // no CA named: the self-signed server is refused
    EXPECT_FALSE(c.HttpGet(10, false, server->TlsBase("localhost") + "/ok", &body, &error));
    std::string reply;
    EXPECT_FALSE(c.HttpPutGet(50, false, server->TlsBase("localhost") + "/echo", "x", &reply));
    EXPECT_NE(reply, "x");
  }
  Configure(server->Base(), "/ok", "/file", "50", "true", server->CertFile());
  {
    auto cHeld = std::make_unique<CCurl_Util>();
    CCurl_Util& c = *cHeld;
    EXPECT_EQ(c.GetCAFile(), server->CertFile());
    EXPECT_TRUE(c.HttpGet(10, true, server->TlsBase("localhost") + "/ok", &body, &error));
    EXPECT_EQ(body, "hello");
    std::string reply;
    EXPECT_TRUE(c.HttpPutGet(50, true, server->TlsBase("localhost") + "/echo", "secure", &reply));
    EXPECT_EQ(reply, "secure");
    // The certificate names "localhost" only: another host name is refused.
    EXPECT_FALSE(c.HttpGet(10, true, server->TlsBase("127.0.0.1") + "/ok", &body, &error));
  }
  testing::internal::GetCapturedStderr();
}

TEST_F(HttpService, DestructorStopsARunningTransfer) {
  Configure(server->Base(), "/ok", "/file");
  auto c = std::make_unique<CCurl_Util>();
  std::string reply;
  // The caller gives up after 500 ms; the transfer itself may last 50 s.
  EXPECT_FALSE(c->HttpPutGet(5, true, server->Base() + "/delay/4000/x", "", &reply));
  const auto t0 = Clock::now();
  testing::internal::CaptureStderr();
  c.reset();
  testing::internal::GetCapturedStderr();
  EXPECT_LT(Clock::now() - t0, testsupport::Slack(std::chrono::milliseconds(2500)));  // load-scaled bound
}

TEST_F(HttpService, DownloadServiceFetchesChecksAndStopsAtFirstFailure) {
  Configure(server->Base(), "/ok", "/file");
  apptest::TempDir local;
  // b.bin is present with the expected CRC: kept. c.bin differs: fetched again.
  apptest::WriteFile(local.file("b.bin"), "content of b.bin");
  apptest::WriteFile(local.file("c.bin"), "stale");
  auto cHeld = std::make_unique<CCurl_Util>();
  CCurl_Util& c = *cHeld;
  EXPECT_FALSE(c.StartDownloadService());  // nothing listed
  auto rec = [&](const std::string& name, uint32_t crc) {
    DownloadRecord r;
    r.uFileCrc32 = crc;
    r.strLocalPath = local.file(name);
    return r;
  };
  c.AddDownload("/../delay/400/slow", rec("slow.bin", 0));  // keeps the pass running a while
  c.AddDownload("/a.bin", rec("a.bin", 0));
  c.AddDownload("/b.bin", rec("b.bin", RefCrc32("content of b.bin")));
  c.AddDownload("/c.bin", rec("c.bin", RefCrc32("content of c.bin")));
  c.AddDownload("/../nothing", rec("n.bin", 0));  // 404: ends the pass
  c.AddDownload("/d.bin", rec("d.bin", 0));
  ASSERT_TRUE(c.StartDownloadService());
  std::vector<std::string> lines;
  std::string status;
  const auto t0 = Clock::now();
  while (c.GetDownloadStatus(status) && Clock::now() - t0 < std::chrono::milliseconds(testsupport::kHangMs)) {
    if (!status.empty()) lines.push_back(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // polls the condition
  }
  EXPECT_FALSE(c.GetDownloadStatus(status));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "Download:(6  - 1 = 5)");
  EXPECT_EQ(apptest::ReadFile(local.file("slow.bin")), "slow");
  EXPECT_EQ(apptest::ReadFile(local.file("a.bin")), "content of a.bin");
  EXPECT_EQ(apptest::ReadFile(local.file("b.bin")), "content of b.bin");
  EXPECT_EQ(apptest::ReadFile(local.file("c.bin")), "content of c.bin");
  EXPECT_FALSE(apptest::FileExists(local.file("n.bin")));
  EXPECT_FALSE(apptest::FileExists(local.file("d.bin")));
  std::string count, error;
  ASSERT_TRUE(c.HttpGet(10, true, server->Base() + "/count/b.bin", &count, &error));
  EXPECT_EQ(count, "0");
  // The list was cleared by the pass.
  EXPECT_FALSE(c.StartDownloadService());
}

// ---------------------------------------------------------------- bounded transfers

// Peak resident memory of the process in KiB (VmHWM).
long PeakRssKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, 6, "VmHWM:") == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

long Ms(Clock::duration d) { return long(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); }

// HttpPutGet's timeout for transfers that must end by their own limit: the
// call waits timeout x 100 ms, so only a hung transfer reaches this one (a
// 16 MiB reply under a sanitizer on a loaded machine can take over 10 s).
constexpr int32_t kHungTransferTimeout = testsupport::kHangMs / 100;

// A reply larger than its limit, announced or not, fails the request with
// libcurl's size text; one exactly at the limit is taken whole.
TEST_F(HttpService, RepliesBeyondTheLimitFailCleanly) {
  Configure(server->Base(), "/ok", "/file");
  Setting("HttpMaxReply", "1048576");
  auto cHeld = std::make_unique<CCurl_Util>();
  CCurl_Util& c = *cHeld;
  EXPECT_EQ(c.GetTransferLimits().nMaxReplyBytes, 1048576u);
  const std::string tooLarge = curl_easy_strerror(CURLE_FILESIZE_EXCEEDED);
  struct Case {
    std::string path;
    bool ok;
  } cases[] = {
      {"/endless/length", false},  // announces 2^40 bytes
      {"/endless/close", false},   // no length, streams until the client leaves
      {"/bytes/1048577", false},
      {"/bytes/1048576", true},
  };
  testing::internal::CaptureStderr();
  for (const Case& k : cases) {
    const auto t0 = Clock::now();
    std::string reply;
    EXPECT_EQ(c.HttpPutGet(kHungTransferTimeout, true, server->Base() + k.path, "", &reply), k.ok) << k.path;
    EXPECT_EQ(reply, k.ok ? std::string(1048576, 'x') : tooLarge) << k.path;
    std::string body = "kept", error = "kept";
    EXPECT_EQ(c.HttpGet(10, true, server->Base() + k.path, &body, &error), k.ok) << k.path;
    EXPECT_EQ(body.size(), k.ok ? 1048576u : 4u) << k.path;
    EXPECT_EQ(error, k.ok ? "" : "kept") << k.path;
    EXPECT_LT(Clock::now() - t0, testsupport::Slack(std::chrono::seconds(5))) << k.path;  // load-scaled bound
  }
  // The built-in limit (16 MiB) holds without any setting.
  Configure(server->Base(), "/ok", "/file");
  auto byDefaultHeld = std::make_unique<CCurl_Util>();
  CCurl_Util& byDefault = *byDefaultHeld;
  EXPECT_EQ(byDefault.GetTransferLimits().nMaxReplyBytes, 16u << 20);
  std::string reply;
  const long peakBefore = PeakRssKiB();
  EXPECT_FALSE(byDefault.HttpPutGet(kHungTransferTimeout, true, server->Base() + "/endless/close", "", &reply));
  EXPECT_EQ(reply, tooLarge);
  // The reply grew to at most 16 MiB (a string doubling to it holds up to
  // twice that); the server would have sent 64 MiB. Sanitizer builds keep
  // freed memory and shadow bytes, so only the plain build measures.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LT(PeakRssKiB() - peakBefore, 48L * 1024);
#else
  (void)peakBefore;
#endif
  testing::internal::GetCapturedStderr();
}

// A server that accepts the request and says nothing holds the worker only
// until its caller gives up: the next request on the same object is served
// in its own time.
TEST_F(HttpService, SilentServerDoesNotHoldTheNextRequest) {
  Configure(server->Base(), "/ok", "/file");
  auto cHeld = std::make_unique<CCurl_Util>();
  CCurl_Util& c = *cHeld;
  std::string reply;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(c.HttpPutGet(3, true, server->Base() + "/silent/20000", "", &reply));
  EXPECT_EQ(reply, "timeout");
  const auto t0 = Clock::now();
  EXPECT_TRUE(c.HttpPutGet(50, true, server->Base() + "/delay/300/fresh", "", &reply));
  const long took = Ms(Clock::now() - t0);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(reply, "fresh");
  EXPECT_GE(took, 300);
  EXPECT_LT(took, 300 + testsupport::Slack(1000));  // lower bound exact, upper load-scaled
}

// Requests whose callers gave up while they were still queued are never
// started: their server (a listener of the test that never answers) sees
// no connection at all, and no transfer failure is reported for them.
TEST_F(HttpService, AbandonedQueuedRequestsAreNeverStarted) {
  Configure(server->Base(), "/ok", "/file");
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(listen(listener, 16), 0);
  socklen_t len = sizeof(a);
  getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string unseen = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/x";

  auto cHeld = std::make_unique<CCurl_Util>();
  CCurl_Util& c = *cHeld;
  testing::internal::CaptureStderr();
  std::thread first([&] {
    std::string reply;
    EXPECT_TRUE(c.HttpPutGet(30, true, server->Base() + "/delay/800/first", "", &reply));
    EXPECT_EQ(reply, "first");
  });
  // The late callers come while the first request is under way.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return server->Count("delay/first") >= 1; }));
  std::vector<std::thread> late;
  for (int i = 0; i < 3; ++i) {
    late.emplace_back([&] {
      std::string reply;
      EXPECT_FALSE(c.HttpPutGet(2, true, unseen, "", &reply));
      EXPECT_EQ(reply, "timeout");
    });
  }
  for (auto& t : late) t.join();
  first.join();
  std::string reply;
  EXPECT_TRUE(c.HttpPutGet(50, true, server->Base() + "/echo", "after", &reply));
  EXPECT_EQ(reply, "after");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_LT(accept(listener, nullptr, nullptr), 0);  // nobody connected
  close(listener);
}

// A reply that trickles below the speed floor ends once the floor's time
// has passed, long before the request's own time-out.
TEST_F(HttpService, TricklingReplyEndsAtTheSpeedFloor) {
  Configure(server->Base(), "/ok", "/file");
  Setting("HttpLowSpeedLimit", "100");
  Setting("HttpLowSpeedTime", "1");
  auto cHeld = std::make_unique<CCurl_Util>();
  CCurl_Util& c = *cHeld;
  const std::string timedOut = curl_easy_strerror(CURLE_OPERATION_TIMEDOUT);
  testing::internal::CaptureStderr();
  auto t0 = Clock::now();
  std::string reply;
  EXPECT_FALSE(c.HttpPutGet(100, true, server->Base() + "/trickle/300/1000", "", &reply));
  EXPECT_EQ(reply, timedOut);
  EXPECT_LT(Clock::now() - t0, testsupport::Slack(std::chrono::seconds(4)));  // load-scaled bound
  t0 = Clock::now();
  std::string body = "kept", error = "kept";
  EXPECT_FALSE(c.HttpGet(100, true, server->Base() + "/trickle/300/1000", &body, &error));
  EXPECT_LT(Clock::now() - t0, testsupport::Slack(std::chrono::seconds(4)));  // load-scaled bound
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("curl_easy_perform() failed: " + timedOut), std::string::npos);
  // The settings' floor can be lifted for later transfers.
  CurlTransferLimits limits = c.GetTransferLimits();
  EXPECT_EQ(limits.nLowSpeedLimit, 100);
  EXPECT_EQ(limits.nLowSpeedTime, 1);
  limits.nLowSpeedTime = 0;
  c.SetTransferLimits(limits);
  EXPECT_TRUE(c.HttpGet(100, true, server->Base() + "/trickle/200/8", &body, &error));
  EXPECT_EQ(body, "xxxxxxxx");
}

// Downloads stream to a temporary file that replaces the local file only
// when the whole file came; a file beyond its limit leaves the old one.
TEST_F(HttpService, DownloadsStreamToTheFileWithinTheirLimit) {
  Configure(server->Base(), "/ok", "/file");
  Setting("HttpMaxDownload", "1000");
  apptest::TempDir local;
  apptest::WriteFile(local.file("own.bin"), "old own");
  apptest::WriteFile(local.file("big.bin"), "old big");
  auto cHeld = std::make_unique<CCurl_Util>();
  CCurl_Util& c = *cHeld;
  auto rec = [&](const std::string& name, uint64_t maxBytes) {
    DownloadRecord r;
    r.strLocalPath = local.file(name);
    r.uMaxBytes = maxBytes;
    return r;
  };
  c.AddDownload("/../bytes/5000", rec("own.bin", 5000));  // its own limit
  c.AddDownload("/../bytes/5000", rec("big.bin", 0));     // the setting's 1000
  c.AddDownload("/a.bin", rec("a.bin", 0));               // not reached
  ASSERT_TRUE(c.StartDownloadService());
  std::string status;
  const auto t0 = Clock::now();
  while (c.GetDownloadStatus(status) && Clock::now() - t0 < std::chrono::milliseconds(testsupport::kHangMs)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // polls the condition
  }
  EXPECT_EQ(apptest::ReadFile(local.file("own.bin")), std::string(5000, 'x'));
  EXPECT_EQ(apptest::ReadFile(local.file("big.bin")), "old big");
  EXPECT_FALSE(apptest::FileExists(local.file("a.bin")));
  std::list<std::string> names;
  CBoostFileUtils::GetInstance()->ListFiles(local.path(), names);
  EXPECT_EQ(names.size(), 2u);  // no temporary file left
}

// ---------------------------------------------------------------- web table client

const char kTableRequestBody[] =
    "<objAutCodeUser class_id=\"0\" tracking_level=\"0\" version=\"0\">\n"
    "\t<DbExcute class_id=\"1\" tracking_level=\"0\" version=\"0\">\n"
    "\t\t<m_strCmd>SQL_FIND</m_strCmd>\n"
    "\t\t<m_strFindType>TABLEINFO</m_strFindType>\n"
    "\t\t<m_strFindSqlQuery>Mqtt_device </m_strFindSqlQuery>\n"
    "\t\t<m_strFindCondition> = </m_strFindCondition>\n"
    "\t\t<m_strFindCol>None</m_strFindCol>\n"
    "\t\t<m_strFindValue>NONE</m_strFindValue>\n"
    "\t\t<m_strRowStart>0</m_strRowStart>\n"
    "\t\t<m_strRowEnd>50</m_strRowEnd>\n"
    "\t</DbExcute>\n"
    "\t<AutoCode_UUID>NONE</AutoCode_UUID>\n"
    "\t<User_FirstName>NONE</User_FirstName>\n"
    "\t<User_lastname>NONE</User_lastname>\n"
    "\t<User_email>NONE</User_email>\n"
    "\t<User_mobile>NONE</User_mobile>\n"
    "\t<Code_ftpServer>NONE</Code_ftpServer>\n"
    "\t<User_image>NONE</User_image>\n"
    "</objAutCodeUser>\n"
    "\n";  // the archive's closing line end

TEST_F(HttpService, TableStructureRequestBodyAndReply) {
  EXPECT_EQ(CCurl_Web_Interface::TableInfoRequestBody("Mqtt_device "), kTableRequestBody);
  EXPECT_NE(CCurl_Web_Interface::TableInfoRequestBody("a<b&c").find("<m_strFindSqlQuery>a&lt;b&amp;c</m_strFindSqlQuery>"),
            std::string::npos);

  Configure(server->Base(), "//api//example//jsondata", "/file", "50", "TRUE");
  CMySQLUtil table;
  EXPECT_TRUE(table.GetLoadResult());
  EXPECT_EQ(table.HttpSSLText(), "true");  // stored in lower case
  ASSERT_EQ(table.GetFields().size(), 2u);
  const TableFieldInfo& f0 = table.GetFields().front();
  const TableFieldInfo& f1 = table.GetFields().back();
  EXPECT_EQ(f0.strName, "Device_ID");
  EXPECT_EQ(f0.nMaxLength, 36);
  EXPECT_EQ(f0.strType, "varchar");
  EXPECT_TRUE(f0.bDefaultIsNull);
  EXPECT_TRUE(f0.bPrimaryKey);  // primary_key 0 sets the flag
  EXPECT_EQ(f1.strName, "Broker");
  EXPECT_EQ(f1.nMaxLength, 128);
  EXPECT_FALSE(f1.bDefaultIsNull);
  EXPECT_FALSE(f1.bPrimaryKey);

  std::string body, error;
  ASSERT_TRUE(table.HttpGet(10, true, server->Base() + "/lastbody", &body, &error));
  EXPECT_EQ(body, kTableRequestBody);
}

TEST_F(HttpService, TableReplyFailures) {
  struct Case {
    const char* path;
    bool result;
  } cases[] = {{"/noautocode", false}, {"/badjson", false}, {"/error500", true}, {"/empty", true}};
  for (const Case& k : cases) {
    Configure(server->Base(), k.path, "/file");
    CMySQLUtil table;
    EXPECT_EQ(table.GetLoadResult(), k.result) << k.path;
    EXPECT_TRUE(table.GetFields().empty()) << k.path;
  }
  // Replies nested deeper than the reader takes are a failure, not a crash.
  for (const char* deep : {"/deepjson/100000", "/deepobject/100000"}) {
    Configure(server->Base(), deep, "/file");
    CMySQLUtil table;
    EXPECT_FALSE(table.GetLoadResult()) << deep;
    EXPECT_TRUE(table.GetFields().empty()) << deep;
  }
  Configure("http://127.0.0.1:" + std::to_string(ClosedPort()), "/x", "/file");
  testing::internal::CaptureStderr();
  CMySQLUtil unreachable;
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(unreachable.GetLoadResult());
  EXPECT_TRUE(unreachable.GetFields().empty());
}

}  // namespace
