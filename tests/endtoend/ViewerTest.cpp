// The service binary serving the viewer API over HTTP and HTTPS, as the shipped
// configuration sets it up.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "TestSupport.h"
#include "core/JsonText.h"
#include "core/MiscUtils.h"
#include "core/StrFormat.h"
#include "fakes/FakeModelServer.h"
#include "fakes/TestCertificates.h"
#include "intake/Bitmap.h"
#include "intake/LargePictures.h"
#include "platform/ProcessRunner.h"

namespace orv {

namespace fs = std::filesystem;

namespace {

struct TCurlReply {
  int Status = 0;
  std::string Text;  // headers and body
};

// The body of a reply that Curl (with -i) returned: what follows the blank line.
std::string BodyOf(const TCurlReply& Reply) {
  const size_t At = Reply.Text.find("\r\n\r\n");
  return At == std::string::npos ? std::string() : Reply.Text.substr(At + 4);
}

TCurlReply Curl(const std::vector<std::string>& Args) {
  TProcessOptions Options;
  Options.Args = {"/usr/bin/curl", "-s", "-i", "--max-time", "20"};
  Options.Args.insert(Options.Args.end(), Args.begin(), Args.end());
  Options.TimeoutMs = 30000;
  const TProcessResult Result = RunProcess(Options);
  TCurlReply Reply;
  Reply.Text = Result.Output;
  if (Reply.Text.rfind("HTTP/", 0) == 0)
    Reply.Status = std::atoi(Reply.Text.substr(Reply.Text.find(' ') + 1, 3).c_str());
  return Reply;
}

// Under AddressSanitizer the freed-memory quarantine (256 MB) and the shadow memory add to
// every figure of the service's memory, so the bounds there are twice as wide; they still
// catch what they are for. Under the sanitizers a loaded machine also answers slower, so
// "answered at once" allows more time there.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kMemoryBoundScale = 2;
#else
constexpr long kMemoryBoundScale = 1;
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const std::string kHealthMaxTime = "15";
#else
const std::string kHealthMaxTime = "5";
#endif


class EndToEndViewer : public ::testing::Test {
 protected:
  // The shipped orvanta.ini in a folder of its own, on a free port, with Extra appended
  // to its [viewer_web] section.
  void WriteShippedIni(const std::string& Extra = "") {
    std::string Text = test::ReadTextFile(std::string(ORVANTA_SOURCE_DIR) + "/orvanta.ini");
    const std::string Shipped = "[viewer_web]\nport=8082\n";
    const size_t At = Text.find(Shipped);
    ASSERT_NE(At, std::string::npos) << "the shipped configuration serves port 8082";
    Text.replace(At, Shipped.size(), "[viewer_web]\nport=" + std::to_string(Port) + "\n" + Extra);
    test::WriteTextFile(Dir.File("orvanta.ini"), Text);
  }
  std::vector<std::string> Env() const {
    return {"ProgramData=" + Dir.File("programdata"), "ORVANTA_DB_KEY=viewer-db-key",
            "ORVANTA_ENC_KEY=" + std::string(64, 'd')};
  }
  std::string Url(const std::string& Path) const {
    return "http://127.0.0.1:" + std::to_string(Port) + Path;
  }
  // Whether Service came to serve Port: its start line, then an answer to /version.
  ::testing::AssertionResult Serving(test::TServiceProcess& Service) {
    if (!Service.WaitForOutput("Running on port " + std::to_string(Port)))
      return ::testing::AssertionFailure() << Service.Output();
    if (!test::WaitUntil([&] { return Curl({Url("/version")}).Status == 200; }))
      return ::testing::AssertionFailure() << "/version is not answered";
    return ::testing::AssertionSuccess();
  }

  // The service started on the configuration written so far. When another program had taken
  // its port (or HTTPS port), it is started again with the ports moved to new ones.
  std::unique_ptr<test::TServiceProcess> StartService(const std::string& Exe = "") {
    const auto Move = [](std::string& Text, const std::string& Key, int& Port, int To) {
      const std::string Line = Key + std::to_string(Port) + "\n";
      const size_t At = Text.find(Line);
      EXPECT_NE(At, std::string::npos) << "no " << Line << " in\n" << Text;
      if (At != std::string::npos) Text.replace(At, Line.size(), Key + std::to_string(To) + "\n");
      Port = To;
    };
    return test::StartServiceOnFreePort([&](int NewPort) {
      std::string Text = test::ReadTextFile(Dir.File("orvanta.ini"));
      Move(Text, "\nport=", Port, NewPort);
      if (HttpsPort != 0) Move(Text, "\nhttps_port=", HttpsPort, test::FreeTcpPort());
      test::WriteTextFile(Dir.File("orvanta.ini"), Text);
      return std::make_unique<test::TServiceProcess>(Dir.Path().string(),
                                                     std::vector<std::string>{}, Env(), Exe);
    });
  }

  test::TTempDir Dir;
  int Port = test::FreeTcpPort();
  int HttpsPort = 0;  // when the configuration names one
};

}  // namespace

TEST_F(EndToEndViewer, ShippedConfigurationServesThisMachineAndGatesOthers) {
  WriteShippedIni("cors_origins=https://viewer.example, http://localhost:5173/\n");
  const auto Service = StartService();
  ASSERT_TRUE(Service->WaitForOutput("Running on port " + std::to_string(Port)))
      << Service->Output();
  EXPECT_TRUE(Service->WaitForOutput(
      "Access gate: no [access] code is set; the viewer API serves only this "
      "machine until [access] code is set"));

  const TCurlReply Version = Curl({Url("/version")});
  EXPECT_EQ(Version.Status, 200) << Version.Text;
  EXPECT_NE(Version.Text.find(R"({"version":"0.9.0"})"), std::string::npos);
  // The store opens on the worker thread, a moment after the server.
  ASSERT_TRUE(test::WaitUntil([&] { return Curl({Url("/seq")}).Status == 200; }))
      << Service->Output();
  EXPECT_NE(Curl({Url("/access/status")}).Text.find(R"({"required":false})"), std::string::npos);
  const TCurlReply Cors = Curl({"-H", "Origin: http://localhost:5173", Url("/version")});
  EXPECT_NE(Cors.Text.find("Access-Control-Allow-Origin: http://localhost:5173\r\n"),
            std::string::npos)
      << Cors.Text;
  EXPECT_NE(Cors.Text.find("Vary: Origin\r\n"), std::string::npos);
  EXPECT_EQ(Curl({"-H", "Origin: https://evil.example", Url("/version")})
                .Text.find("Access-Control-Allow-Origin"),
            std::string::npos);

  const std::string Outside = test::OwnOutsideAddress();
  if (Outside.empty()) GTEST_SKIP() << "no address but loopback to come from";
  const std::string Away = "http://" + Outside + ":" + std::to_string(Port);
  const TCurlReply Seq = Curl({Away + "/seq"});
  EXPECT_EQ(Seq.Status, 401) << Seq.Text;
  EXPECT_NE(Seq.Text.find(R"({"error":"Unauthorized"})"), std::string::npos);
  EXPECT_EQ(Curl({"-X", "POST", "-d", "{}", Away + "/data"}).Status, 401);
  EXPECT_NE(Curl({Away + "/access/status"}).Text.find(R"({"required":true})"), std::string::npos);
  EXPECT_EQ(Curl({Away + "/version"}).Status, 200);
  EXPECT_TRUE(Service->WaitForOutput("\"GET /seq\" 401 24 bytes"));
  EXPECT_TRUE(Service->WaitForOutput("Access gate blocked: /seq (no access code is configured"));
}

TEST_F(EndToEndViewer, WithAnAccessCodeAnotherMachineIsServedOnceLoggedIn) {
  const std::string Outside = test::OwnOutsideAddress();
  if (Outside.empty()) GTEST_SKIP() << "no address but loopback to come from";
  WriteShippedIni();
  test::WriteTextFile(Dir.File("orvanta.ini"), test::ReadTextFile(Dir.File("orvanta.ini")) +
                                                   "\n[access]\ncode=open-sesame\n");
  const auto Service = StartService();
  ASSERT_TRUE(Service->WaitForOutput("Running on port " + std::to_string(Port)))
      << Service->Output();
  const std::string Away = "http://" + Outside + ":" + std::to_string(Port);
  ASSERT_TRUE(test::WaitUntil([&] { return Curl({Away + "/version"}).Status == 200; }));
  EXPECT_EQ(Curl({Away + "/seq"}).Status, 401);
  EXPECT_EQ(Curl({"-X", "POST", "-d", R"({"code":"wrong"})", Away + "/access/login"}).Status, 401);
  const TCurlReply Login =
      Curl({"-X", "POST", "-d", R"({"code":"open-sesame"})", Away + "/access/login"});
  ASSERT_EQ(Login.Status, 200) << Login.Text;
  const size_t At = Login.Text.find(R"({"token":")");
  ASSERT_NE(At, std::string::npos) << Login.Text;
  const std::string Token = Login.Text.substr(At + 10, 36);
  EXPECT_TRUE(test::WaitUntil([&] {
    return Curl({"-H", "X-Access-Token: " + Token, Away + "/seq"}).Status == 200;
  }));
  EXPECT_EQ(Service->Output().find("the viewer API serves only this machine"), std::string::npos)
      << "with a code the whole network may be served";
  EXPECT_EQ(Service->Output().find("open-sesame"), std::string::npos) << "the code is never logged";
}

TEST_F(EndToEndViewer, TlsOnServesHttpsWithACertificateItMakesBesideItself) {
  HttpsPort = test::FreeTcpPort();
  WriteShippedIni("https_port=" + std::to_string(HttpsPort) + "\n");
  {
    std::string Text = test::ReadTextFile(Dir.File("orvanta.ini"));
    Text.replace(Text.find("tls=No"), 6, "tls=Yes");
    test::WriteTextFile(Dir.File("orvanta.ini"), Text);
  }
  // A copy of the binary, so the certificate folder beside it is this test's own.
  fs::create_directories(Dir.File("bin"));
  const std::string Exe = Dir.File("bin/orvanta");
  fs::copy_file(ORVANTA_EXE, Exe);
  chmod(Exe.c_str(), 0755);

  const auto Service = StartService(Exe);
  ASSERT_TRUE(
      Service->WaitForOutput(Format("Running on HTTP port %d and HTTPS port %d", Port, HttpsPort),
                             std::chrono::seconds(60)))
      << Service->Output();
  EXPECT_NE(Service->Output().find("CertManager: self-signed certificate folder " +
                                   Dir.File("bin/certs/")),
            std::string::npos);
  EXPECT_NE(Service->Output().find("CertManager: certificate ready (sha256 Fingerprint="),
            std::string::npos);
  EXPECT_TRUE(fs::exists(Dir.File("bin/certs/server.crt")));
  EXPECT_EQ(test::FileMode(Dir.File("bin/certs/server.key")), 0600);

  const std::string Https = "https://127.0.0.1:" + std::to_string(HttpsPort);
  TCurlReply Trusted;
  EXPECT_TRUE(test::WaitUntil(
      [&] {
        Trusted = Curl({"--cacert", Dir.File("bin/certs/server.crt"), Https + "/version"});
        return Trusted.Status == 200;
      },
      std::chrono::seconds(30)))
      << "the certificate names 127.0.0.1: " << Trusted.Text;
  EXPECT_EQ(Curl({"-k", "--tlsv1.3", Https + "/version"}).Status, 0) << "TLS 1.3 is refused";
  EXPECT_EQ(Curl({Url("/version")}).Status, 200) << "plain HTTP stays on its port";
}

TEST_F(EndToEndViewer, AnHttpsPortEqualToTheHttpPortLeavesHttpServing) {
  const test::TTestCertificates& Certs = test::SharedTestCertificates();
  WriteShippedIni("https_port=" + std::to_string(Port) + "\ncert_file=" + Certs.ServerCert +
                  "\nkey_file=" + Certs.ServerKey + "\n");
  {
    std::string Text = test::ReadTextFile(Dir.File("orvanta.ini"));
    Text.replace(Text.find("tls=No"), 6, "tls=Yes");
    test::WriteTextFile(Dir.File("orvanta.ini"), Text);
  }
  // Started once: the port taken it reports is its own HTTP port.
  test::TServiceProcess Service(Dir.Path().string(), {}, Env());
  ASSERT_TRUE(Service.WaitForOutput(
      Format("TLS setup failed (Could not bind socket. Address already in use or not permitted "
             "(port %d)); serving HTTP only on port %d",
             Port, Port)))
      << Service.Output();
  EXPECT_TRUE(test::WaitUntil([&] { return Curl({Url("/version")}).Status == 200; }))
      << Service.Output();
  EXPECT_TRUE(Service.Running());
  EXPECT_EQ(Service.Output().find("HTTPS port"), std::string::npos) << Service.Output();
  EXPECT_EQ(Service.Output().find("Service failed to start"), std::string::npos);
}

}  // namespace orv

namespace orv {

TEST_F(EndToEndViewer, UploadedFaxIsStoredRecognisedAndListedWithItsThumbnail) {
  test::TFakeModelServer Model;
  Model.SetDefault(test::TFakeReply::Completion(
      R"({"document_class":{"id":3,"description":"Prescription"},)"
      R"("patient":{"patient_lastname":"Upload","patient_firstname":"Test","dob":"1960-01-02"},)"
      R"("doctor":{"doctor_firstname":"Anna","doctor_lastname":"Berg","license":"12345"},)"
      R"("drugs":[{"din":"02242974","drug_name":"Metformin","strength":"500 mg","qty":60,)"
      R"("dosage_instructions":"Take 1 tablet twice daily"}]})"));
  Model.Start();
  WriteShippedIni();
  test::WriteTextFile(Dir.File("orvanta.ini"), test::ReadTextFile(Dir.File("orvanta.ini")) +
                                                   "[inference]\nurl=" + Model.Url() + "\n");
  const auto Service = StartService();
  // The server answers before the worker has made the intake queue; the uplink queue's line
  // follows the intake queue's publication in the worker's start-up.
  ASSERT_TRUE(Service->WaitForOutput("Uplink queue created (1 worker)", std::chrono::seconds(60)))
      << Service->Output();
  ASSERT_TRUE(test::WaitUntil([&] { return Curl({Url("/seq")}).Status == 200; }))
      << Service->Output();

  const std::string Fax = test::ReadTextFile(std::string(ORVANTA_SOURCE_DIR) +
                                             "/tests/fixtures/imaging/fax_g4.tif");
  test::WriteTextFile(Dir.File("upload.json"), R"({"Filename":"scan.tif","Notes":"","FileContent":")" +
                                                   Base64Encode(Fax) + R"("})");
  const TCurlReply Upload = Curl({"-X", "POST", "-H", "Content-Type: application/json", "--data-binary",
                                  "@" + Dir.File("upload.json"), Url("/upload")});
  ASSERT_EQ(Upload.Status, 200) << Upload.Text;
  const auto Answer = ParseJsonText(BodyOf(Upload));
  ASSERT_FALSE(Answer.is_discarded()) << Upload.Text;
  ASSERT_EQ(Answer.value("Status", ""), "OK") << Upload.Text;
  const std::string Id = Answer.value("DocumentID", "");
  ASSERT_FALSE(Id.empty()) << Upload.Text;

  // Listed once recognised.
  nlohmann::ordered_json Row;
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        const auto List = ParseJsonText(BodyOf(Curl({"-X", "POST", "-d", "{}", Url("/data")})));
        if (List.is_discarded() || !List.contains("Data")) return false;
        for (const auto& Item : List["Data"]) {
          if (Item.value("DocumentID", "") == Id && Item.value("ScannerStatus", 0) == 1) {
            Row = Item;
            return true;
          }
        }
        return false;
      },
      std::chrono::seconds(60)))
      << Service->Output();
  EXPECT_EQ(Row.value("Filename", ""), "scan.pdf");
  EXPECT_GE(Model.RequestCount(), 1);

  const TCurlReply Thumb =
      Curl({"-X", "POST", "-d", R"({"DocumentID":")" + Id + R"("})", Url("/getthumbnail")});
  const auto Image = ParseJsonText(BodyOf(Thumb));
  ASSERT_FALSE(Image.is_discarded()) << Thumb.Text;
  TBytes Jpeg;
  ASSERT_TRUE(Base64Decode(Image.value("Image", ""), Jpeg)) << Thumb.Text;
  ASSERT_GT(Jpeg.size(), 3u) << Thumb.Text;
  EXPECT_TRUE(Jpeg[0] == 0xFF && Jpeg[1] == 0xD8 && Jpeg[2] == 0xFF) << "a JPEG thumbnail";
}

namespace {

// A number from the line Field ("VmHWM:") of process Pid's status; 0 when unknown.
long StatusNumber(pid_t Pid, const std::string& Field) {
  const std::string Status = test::ReadTextFile("/proc/" + std::to_string(Pid) + "/status");
  const size_t At = Status.find("\n" + Field);
  return At == std::string::npos ? 0 : std::atol(Status.c_str() + At + 1 + Field.size());
}

// The peak resident memory (VmHWM) of process Pid in kB; 0 when unknown.
long PeakMemoryKb(pid_t Pid) { return StatusNumber(Pid, "VmHWM:"); }

// A TCP connection to Port at Address (IPv4), from the local address Source when one is
// given (any of 127.0.0.0/8 can be a loopback source); -1 when it fails.
int ConnectTo(const std::string& Address, int Port, const std::string& Source = "") {
  const int Fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (!Source.empty()) {
    sockaddr_in Local{};
    Local.sin_family = AF_INET;
    inet_pton(AF_INET, Source.c_str(), &Local.sin_addr);
    if (bind(Fd, reinterpret_cast<sockaddr*>(&Local), sizeof Local) != 0) {
      close(Fd);
      return -1;
    }
  }
  sockaddr_in Peer{};
  Peer.sin_family = AF_INET;
  Peer.sin_port = htons(static_cast<uint16_t>(Port));
  inet_pton(AF_INET, Address.c_str(), &Peer.sin_addr);
  if (connect(Fd, reinterpret_cast<sockaddr*>(&Peer), sizeof Peer) != 0) {
    close(Fd);
    return -1;
  }
  return Fd;
}

// Sends Requests on connection Fd and reads until the server ends it (10 s at most between
// pieces either way); closes Fd. All that came back.
std::string AnswersOn(int Fd, const std::string& Requests) {
  timeval Timeout{10, 0};
  setsockopt(Fd, SOL_SOCKET, SO_SNDTIMEO, &Timeout, sizeof Timeout);
  setsockopt(Fd, SOL_SOCKET, SO_RCVTIMEO, &Timeout, sizeof Timeout);
  send(Fd, Requests.data(), Requests.size(), MSG_NOSIGNAL);
  std::string Answers;
  char Buffer[4096];
  for (ssize_t Got; (Got = recv(Fd, Buffer, sizeof Buffer, 0)) > 0;)
    Answers.append(Buffer, static_cast<size_t>(Got));
  close(Fd);
  return Answers;
}

// Sends Head, then Filler over and over up to Total bytes, until the server stops taking
// them; the first line of its answer.
std::string Flood(const std::string& Address, int Port, const std::string& Head,
                  const std::string& Filler, size_t Total) {
  const int Fd = ConnectTo(Address, Port);
  if (Fd < 0) return "";
  timeval Timeout{20, 0};
  setsockopt(Fd, SOL_SOCKET, SO_SNDTIMEO, &Timeout, sizeof Timeout);
  setsockopt(Fd, SOL_SOCKET, SO_RCVTIMEO, &Timeout, sizeof Timeout);
  send(Fd, Head.data(), Head.size(), MSG_NOSIGNAL);
  // The answer is looked for between sends: once the server answered, sending on would
  // only have the connection reset under the answer.
  char Buffer[512] = {};
  ssize_t Got = 0;
  for (size_t Sent = 0; Sent < Total;) {
    Got = recv(Fd, Buffer, sizeof Buffer - 1, MSG_DONTWAIT);
    if (Got > 0) break;
    const ssize_t Done = send(Fd, Filler.data(), Filler.size(), MSG_NOSIGNAL);
    if (Done <= 0) break;
    Sent += static_cast<size_t>(Done);
  }
  if (Got <= 0) Got = recv(Fd, Buffer, sizeof Buffer - 1, 0);
  close(Fd);
  const std::string Answer(Buffer, static_cast<size_t>(std::max<ssize_t>(Got, 0)));
  return Answer.substr(0, Answer.find("\r\n"));
}

}  // namespace

TEST_F(EndToEndViewer, HugeAndSlowClientsLeaveTheServiceSmallAndAnswering) {
  WriteShippedIni();
  const auto Service = StartService();
  ASSERT_TRUE(Serving(*Service));
  const std::string Outside = test::OwnOutsideAddress();
  const std::string From = Outside.empty() ? std::string("127.0.0.1") : Outside;

  // Eight bodies of 127 MiB at once to the administration login, and one head of 100,000
  // header lines of 4 KB: each is refused before the service holds it.
  constexpr size_t kBody = 127u * 1024 * 1024;
  const std::string Filler(1024 * 1024, 'x');
  std::vector<std::string> Answers(9);
  std::vector<std::thread> Senders;
  for (int Index = 0; Index < 8; ++Index) {
    Senders.emplace_back([&, Index] {
      Answers[Index] = Flood(From, Port,
                             "POST /admin/login HTTP/1.1\r\nHost: x\r\nContent-Type: "
                             "application/json\r\nContent-Length: " +
                                 std::to_string(kBody) + "\r\n\r\n",
                             Filler, kBody);
    });
  }
  Senders.emplace_back([&] {
    std::string Lines;
    for (int Line = 0; Line < 64; ++Line)
      Lines += "X-Filler: " + std::string(4096, 'h') + "\r\n";
    Answers[8] =
        Flood(From, Port, "GET /version HTTP/1.1\r\nHost: x\r\n", Lines, 100000 / 64 * Lines.size());
  });
  for (auto& Sender : Senders) Sender.join();
  for (int Index = 0; Index < 8; ++Index)
    EXPECT_EQ(Answers[Index], "HTTP/1.1 413 Payload Too Large") << Index;
  EXPECT_EQ(Answers[8], "HTTP/1.1 431 Request Header Fields Too Large");
  const long PeakKb = PeakMemoryKb(Service->Pid());
  EXPECT_GT(PeakKb, 0);
  EXPECT_LT(PeakKb, 300 * 1024 * kMemoryBoundScale) << "peak " << PeakKb << " kB";

  if (Outside.empty()) GTEST_SKIP() << "no address but loopback: the slow clients were left out";
  // Sixteen connections from another machine that never finish their heads.
  std::vector<int> Slow;
  for (int Index = 0; Index < 16; ++Index) {
    Slow.push_back(ConnectTo(Outside, Port));
    send(Slow.back(), "GET /health HTTP/1.1\r\nX-Slow: 1\r\n", 33, MSG_NOSIGNAL);
  }
  const TCurlReply Health = Curl({"--max-time", kHealthMaxTime, Url("/health")});
  EXPECT_EQ(Health.Status, 200) << Health.Text;
  EXPECT_TRUE(Service->WaitForOutput("[HTTP] " + Outside +
                                     " - connections closed: more than 8 incomplete requests from "
                                     "one address"));
  for (int Fd : Slow) close(Fd);
}

namespace {

// Sends Head alone on a connection of its own to Port from another machine's address when
// there is one, and from this one's: each is answered with Status and Body within 1 s, and
// the connection ended, while whatever body Head announces never comes.
void ExpectHeadAnsweredAtOnce(int Port, const std::string& Head, const std::string& Status,
                              const std::string& Body) {
  std::vector<std::string> From = {"127.0.0.1"};
  if (const std::string Outside = test::OwnOutsideAddress(); !Outside.empty())
    From.insert(From.begin(), Outside);
  for (const std::string& Address : From) {
    SCOPED_TRACE(Address);
    const auto Sent = std::chrono::steady_clock::now();
    const int Fd = ConnectTo(Address, Port);
    ASSERT_GE(Fd, 0);
    const std::string Answer = AnswersOn(Fd, Head);
    EXPECT_LT(std::chrono::steady_clock::now() - Sent, std::chrono::seconds(1)) << Answer;
    EXPECT_EQ(Answer.substr(0, Answer.find("\r\n")), Status) << Answer;
    EXPECT_NE(Answer.find("\r\n\r\n" + Body), std::string::npos) << Answer;
  }
}

// Opens Count connections to Port from loopback that send nothing, holds them while the
// service Pid takes them on, a thread for each, and closes them again once it holds them
// all (or as many as it came to hold in 8 s, well within the time it waits for a first
// request's head); returns once their threads have ended.
void HoldIdleConnections(pid_t Pid, int Port, int Count) {
  // The service's other threads come and go too, a few of them.
  constexpr long kOthers = 8;
  const long Threads = StatusNumber(Pid, "Threads:");
  std::vector<int> Idle;
  for (int Index = 0; Index < Count; ++Index) Idle.push_back(ConnectTo("127.0.0.1", Port));
  test::WaitUntil([&] { return StatusNumber(Pid, "Threads:") >= Threads + Count - kOthers; },
                  std::chrono::seconds(8));
  for (int Fd : Idle) {
    if (Fd >= 0) close(Fd);
  }
  EXPECT_TRUE(test::WaitUntil([&] { return StatusNumber(Pid, "Threads:") <= Threads + kOthers; },
                              std::chrono::seconds(30)))
      << StatusNumber(Pid, "Threads:") << " threads, " << Threads << " before";
}

}  // namespace

TEST_F(EndToEndViewer, AdministrationBodiesWithoutATokenAreNeverRead) {
  WriteShippedIni();
  const auto Service = StartService();
  ASSERT_TRUE(Serving(*Service));
  constexpr size_t kBody = 1024 * 1024;
  // Under another host name, as a page of another site reaches the service after DNS
  // rebinding: a loopback peer that is not this machine, and needs the token all the same.
  const std::string Head = "POST /admin/stats HTTP/1.1\r\nHost: rebound.example:" +
                           std::to_string(Port) +
                           "\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(kBody) + "\r\n\r\n";

  // The head alone: refused at once, while the megabyte it announces never comes.
  ExpectHeadAnsweredAtOnce(Port, Head, "HTTP/1.1 401 Unauthorized", R"({"error":"Unauthorized"})");

  // 400 such requests from loopback, where no bound on one address's connections turns any
  // away, each sending its megabyte but for a few bytes with its head, a few at a time.
  // Each then sends one more byte every 3 s while the service is given time to take in
  // what it would read (the kernel holds what a send passed on until then), so that a
  // service that took the bodies in would hold them all together: 400 MB more than it
  // holds for as many connections that send nothing. That is measured first, with the
  // idle connections opened twice: a thread for each costs far more under ThreadSanitizer
  // (over a megabyte) than elsewhere, and there threads that ended leave memory behind
  // that later ones do not take up again, so the second round, as the requests after it,
  // comes after a round that left it.
  constexpr int kSenders = 400;
  constexpr long kAddedBoundKb = 200 * 1024;
  for (int Round = 0; Round < 2; ++Round) HoldIdleConnections(Service->Pid(), Port, kSenders);
  const long IdlePeakKb = PeakMemoryKb(Service->Pid());
  ASSERT_GT(IdlePeakKb, 0);
  const std::string Request = Head + std::string(kBody - 64, 'x');
  std::counting_semaphore<> Sending(4);
  std::mutex Lock;
  std::condition_variable Changed;
  int Arrived = 0;
  bool Done = false;
  const auto GiveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::vector<std::thread> Senders;
  for (int Index = 0; Index < kSenders; ++Index) {
    Senders.emplace_back([&] {
      Sending.acquire();
      const int Fd = ConnectTo("127.0.0.1", Port);
      if (Fd >= 0) {
        timeval Timeout{10, 0};
        setsockopt(Fd, SOL_SOCKET, SO_SNDTIMEO, &Timeout, sizeof Timeout);
        send(Fd, Request.data(), Request.size(), MSG_NOSIGNAL);
      }
      Sending.release();
      std::unique_lock Guard(Lock);
      ++Arrived;
      Changed.notify_all();
      while (!Changed.wait_for(Guard, std::chrono::seconds(3), [&] { return Done; }) &&
             std::chrono::steady_clock::now() < GiveUp) {
        Guard.unlock();
        if (Fd >= 0) send(Fd, "x", 1, MSG_NOSIGNAL);
        Guard.lock();
      }
      Guard.unlock();
      if (Fd >= 0) close(Fd);
    });
  }
  {
    std::unique_lock Guard(Lock);
    Changed.wait_until(Guard, GiveUp, [&] { return Arrived == kSenders; });
  }
  const auto HoldUntil = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < HoldUntil &&
         PeakMemoryKb(Service->Pid()) - IdlePeakKb < kAddedBoundKb)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  {
    std::lock_guard Guard(Lock);
    Done = true;
  }
  Changed.notify_all();
  for (auto& Sender : Senders) Sender.join();
  const long PeakKb = PeakMemoryKb(Service->Pid());
  EXPECT_LT(PeakKb - IdlePeakKb, kAddedBoundKb)
      << "peak " << PeakKb << " kB, " << IdlePeakKb << " kB with the connections idle";
  const TCurlReply Health = Curl({"--max-time", "2", Url("/health")});
  EXPECT_EQ(Health.Status, 200) << Health.Text;
}

TEST_F(EndToEndViewer, BodiesToAPathNoRouteTakesAreNeverRead) {
  WriteShippedIni();
  const auto Service = StartService();
  ASSERT_TRUE(Serving(*Service));
  // A JSON object that a parser would make into some 350,000 values.
  constexpr size_t kBody = 1048000;
  std::string Body = "{\"a\":[";
  while (Body.size() + 3 + 4 <= kBody) Body += "[],";
  Body += "[]]}";
  Body.resize(kBody, ' ');
  const std::string Head =
      "POST /access/nothing HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Content-Length: " +
      std::to_string(kBody) + "\r\n\r\n";

  // The head alone is answered at once, from another machine as from this one.
  ExpectHeadAnsweredAtOnce(Port, Head, "HTTP/1.1 503 Service Unavailable",
                           R"({"Error":"Path not found"})");

  // 96 whole bodies, 32 at a time, from loopback where nothing else bounds them: a service
  // that read and parsed them would hold some hundred megabytes for each few of them.
  constexpr int kSenders = 32, kEach = 3;
  std::vector<std::string> Answers(kSenders * kEach);
  std::vector<std::thread> Senders;
  for (int Sender = 0; Sender < kSenders; ++Sender) {
    Senders.emplace_back([&, Sender] {
      for (int Round = 0; Round < kEach; ++Round)
        Answers[Sender * kEach + Round] = Flood("127.0.0.1", Port, Head, Body, Body.size());
    });
  }
  for (auto& Sender : Senders) Sender.join();
  for (size_t Index = 0; Index < Answers.size(); ++Index)
    EXPECT_EQ(Answers[Index], "HTTP/1.1 503 Service Unavailable") << Index;
  const long PeakKb = PeakMemoryKb(Service->Pid());
  EXPECT_GT(PeakKb, 0);
  EXPECT_LT(PeakKb, 200 * 1024 * kMemoryBoundScale) << "peak " << PeakKb << " kB";
  const TCurlReply Health = Curl({"--max-time", "2", Url("/health")});
  EXPECT_EQ(Health.Status, 200) << Health.Text;
}

TEST_F(EndToEndViewer, APageOfAnotherOriginInABrowserCanUploadNothing) {
  const char* const kChromium = "/usr/bin/chromium";
  if (access(kChromium, X_OK) != 0)
    GTEST_SKIP() << "Debian's chromium is not installed (scripts/setup.sh installs it)";
  WriteShippedIni();
  const auto Service = StartService();
  ASSERT_TRUE(Service->WaitForOutput("Running on port " + std::to_string(Port)))
      << Service->Output();
  ASSERT_TRUE(test::WaitUntil([&] { return Curl({Url("/seq")}).Status == 200; }));

  // The page comes from another origin on this machine: another port of loopback.
  const std::string Target = Url("/upload");
  const std::string Page =
      "<html><body><form id=\"f\" method=\"POST\" enctype=\"text/plain\" action=\"" + Target +
      "\"><input name='{\"Filename\":\"form.pdf\",\"FileContent\":\"JVBERi0xLjQKJSVFT0YK\","
      "\"Pad\":\"' value='\"}'></form><script>\n"
      "fetch('" + Target + "', {method: 'POST', mode: 'no-cors', body: "
      "'{\"Filename\":\"fetch.pdf\",\"FileContent\":\"JVBERi0xLjQKJSVFT0YK\"}'})\n"
      "  .catch(() => {}).finally(() => document.getElementById('f').submit());\n"
      "</script></body></html>";
  httplib::Server Site;
  Site.Get("/", [&](const httplib::Request&, httplib::Response& Res) {
    Res.set_content(Page, "text/html");
  });
  const int SitePort = Site.bind_to_any_port("127.0.0.1");
  std::thread SiteThread([&] { Site.listen_after_bind(); });
  struct TStop {
    httplib::Server& Site;
    std::thread& Thread;
    ~TStop() {
      Site.stop();
      Thread.join();
    }
  } Stop{Site, SiteThread};

  test::TTempDir Profile;
  TProcessOptions Browser;
  Browser.Args = {kChromium,
                  "--headless=new",
                  "--no-sandbox",
                  "--disable-gpu",
                  "--disable-dev-shm-usage",
                  "--no-first-run",
                  "--user-data-dir=" + Profile.Path().string(),
                  "--virtual-time-budget=15000",
                  "--dump-dom",
                  "http://localhost:" + std::to_string(SitePort) + "/"};
  Browser.TimeoutMs = 120000;
  const TProcessResult Ran = RunProcess(Browser);
  EXPECT_TRUE(Ran.Started) << Ran.ErrorOutput;
  // Both the script's request and the form's reached the service, and both were refused.
  EXPECT_TRUE(test::WaitUntil([&] {
    const std::string Log = Service->Output();
    size_t Count = 0;
    for (size_t At = Log.find("\"POST /upload\" 403 "); At != std::string::npos;
         At = Log.find("\"POST /upload\" 403 ", At + 1))
      ++Count;
    return Count == 2;
  })) << Service->Output()
      << Ran.Output << Ran.ErrorOutput;
  EXPECT_NE(Service->Output().find("Cross-origin request refused: Origin http://localhost:" +
                                   std::to_string(SitePort)),
            std::string::npos);
  EXPECT_EQ(Service->Output().find("OnUploadFax"), std::string::npos) << "no upload ran";
  const TCurlReply Data = Curl({"-X", "POST", "-d", "{}", Url("/data")});
  EXPECT_NE(Data.Text.find("\"Total\":0"), std::string::npos) << Data.Text;
}

namespace {

// The most memory the process has held at once (VmHWM), in megabytes; -1 when unknown.
double PeakMemoryMb(pid_t Pid) {
  std::ifstream Status("/proc/" + std::to_string(Pid) + "/status");
  for (std::string Line; std::getline(Status, Line);)
    if (Line.rfind("VmHWM:", 0) == 0) return std::stod(Line.substr(6)) / 1024.0;
  return -1;
}

// Pictures of 10000 x 9999 pixels stay within this however many are asked for at once.
constexpr double kPictureMemoryBoundMb = 500.0 * kMemoryBoundScale;

// ThreadSanitizer's shadow memory is several times the program's own and it slows the
// decodes past the calls' time limit: these tests say nothing there.
#if defined(__SANITIZE_THREAD__)
constexpr bool kPictureMemoryMeasurable = false;
#else
constexpr bool kPictureMemoryMeasurable = true;
#endif

}  // namespace

TEST_F(EndToEndViewer, SixThumbnailsOfHundredMegapixelPicturesAtOnceStayWithinTheBound) {
  if (!kPictureMemoryMeasurable) GTEST_SKIP() << "peak memory is not measurable under ThreadSanitizer";
  WriteShippedIni();
  const auto Service = StartService();
  ASSERT_TRUE(test::WaitUntil([&] { return Curl({Url("/seq")}).Status == 200; }))
      << Service->Output();
  const TBytes Png = test::LargePng(10000, 9999);
  const std::string Body = Dir.File("insert.json");
  std::vector<std::string> Ids;
  for (int Doc = 1; Doc <= 6; ++Doc) {
    Ids.push_back("LARGE-PNG-" + std::to_string(Doc));
    test::WriteTextFile(Body, R"({"DocumentID":")" + Ids.back() + R"(","Filename":"large.png",)" +
                                  R"("Image":")" + Base64Encode(Png) + R"("})");
    const TCurlReply Insert = Curl({"-X", "POST", "-H", "Content-Type: application/json", "-H",
                                    "Expect:", "--data-binary", "@" + Body, Url("/insert")});
    ASSERT_EQ(Insert.Status, 200) << Insert.Text;
  }
  const double Before = PeakMemoryMb(Service->Pid());

  std::vector<std::future<TCurlReply>> Calls;
  for (const std::string& Id : Ids)
    Calls.push_back(std::async(std::launch::async, [this, Id] {
      return Curl({"--max-time", "120", "-X", "POST", "-d", R"({"DocumentID":")" + Id + R"("})",
                   Url("/getthumbnail")});
    }));
  for (auto& Call : Calls) {
    const TCurlReply Thumb = Call.get();
    const auto Answer = ParseJsonText(BodyOf(Thumb));
    ASSERT_FALSE(Answer.is_discarded()) << Thumb.Text;
    TBytes Jpeg;
    ASSERT_TRUE(Base64Decode(Answer.value("Image", ""), Jpeg)) << Thumb.Text;
    ASSERT_GT(Jpeg.size(), 3u) << Thumb.Text << Service->Output();
    const TBitmap Picture = DecodeJpeg(Jpeg);
    EXPECT_EQ(Picture.Width(), 160);
    EXPECT_EQ(Picture.Height(), 159);
    // The block over columns 1000..5000 and rows 999..1999 is drawn.
    EXPECT_LT(Picture.Pixel(50, 25)[0], 40);
    EXPECT_GT(Picture.Pixel(120, 100)[0], 215);
  }
  const double Peak = PeakMemoryMb(Service->Pid());
  ASSERT_GT(Peak, 0);
  EXPECT_LT(Peak, kPictureMemoryBoundMb) << "before the thumbnails: " << Before << " MB";
}

TEST_F(EndToEndViewer, UploadOfAHundredMegapixelTiffStaysWithinTheBound) {
  if (!kPictureMemoryMeasurable) GTEST_SKIP() << "peak memory is not measurable under ThreadSanitizer";
  WriteShippedIni();
  const auto Service = StartService();
  ASSERT_TRUE(test::WaitUntil([&] { return Curl({Url("/seq")}).Status == 200; }))
      << Service->Output();
  using test::TLargeTiffKind;
  for (const TLargeTiffKind Kind : {TLargeTiffKind::RgbStrips, TLargeTiffKind::FaxOneStrip}) {
    SCOPED_TRACE(static_cast<int>(Kind));
    const TBytes Tiff = test::LargeTiff(Dir.File("large.tif"), 10000, 9999, Kind);
    test::WriteTextFile(Dir.File("upload.json"),
                        R"({"Filename":"large.tif","Notes":"","FileContent":")" +
                            Base64Encode(Tiff) + R"("})");
    const double Before = PeakMemoryMb(Service->Pid());
    const TCurlReply Upload =
        Curl({"--max-time", "120", "-X", "POST", "-H", "Content-Type: application/json", "-H",
              "Expect:", "--data-binary", "@" + Dir.File("upload.json"), Url("/upload")});
    const double Peak = PeakMemoryMb(Service->Pid());
    ASSERT_EQ(Upload.Status, 200) << Upload.Text;
    EXPECT_NE(BodyOf(Upload).find(R"("Status":"OK")"), std::string::npos) << Upload.Text;
    ASSERT_GT(Peak, 0);
    EXPECT_LT(Peak, kPictureMemoryBoundMb) << "before the upload: " << Before << " MB";
  }
  EXPECT_TRUE(Service->WaitForOutput("Upload: converted TIFF to PDF")) << Service->Output();
}

namespace {

using TSteadyClock = std::chrono::steady_clock;

// Whether the server has ended Fd: end of stream or reset, with whatever it sent first read.
bool Ended(int Fd) {
  char Buffer[4096];
  for (;;) {
    const ssize_t Got = recv(Fd, Buffer, sizeof Buffer, MSG_DONTWAIT);
    if (Got > 0) continue;
    return Got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }
}

// The head of an administration login that announces a body of 16,000 bytes.
const std::string kSlowLoginHead =
    "POST /admin/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
    "Content-Length: 16000\r\n\r\n";

}  // namespace

TEST_F(EndToEndViewer, SlowBodiesFromAnotherMachineNeverLockThisMachineOut) {
  const std::string Outside = test::OwnOutsideAddress();
  if (Outside.empty()) GTEST_SKIP() << "no address but loopback to come from";
  // 1,300 connections here and as many in the service, which inherits the limit.
  if (!test::RaiseOpenFileLimit(4096)) GTEST_SKIP() << "needs 4096 open files (ulimit -n)";
  WriteShippedIni();
  const auto Service = StartService();
  ASSERT_TRUE(Serving(*Service));

  // 1,300 logins from another machine, each sending its body a byte every 4 s.
  std::vector<int> Slow;
  struct TClose {
    std::vector<int>& Fds;
    ~TClose() {
      for (int Fd : Fds) close(Fd);
    }
  } CloseAll{Slow};
  for (int Index = 0; Index < 1300; ++Index) {
    const int Fd = ConnectTo(Outside, Port);
    if (Fd < 0) continue;
    Slow.push_back(Fd);
    send(Fd, kSlowLoginHead.data(), kSlowLoginHead.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    send(Fd, "{", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  ASSERT_GT(Slow.size(), 1024u);
  // For ten seconds on, this machine's /health is answered every second (never locked out).
  const auto Start = TSteadyClock::now();
  for (int Second = 0; Second < 10; ++Second) {
    if (Second % 4 == 0)
      for (int Fd : Slow) send(Fd, " ", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    const TCurlReply Health = Curl({"--max-time", kHealthMaxTime, Url("/health")});
    EXPECT_EQ(Health.Status, 200) << "second " << Second << ": " << Health.Text;
    std::this_thread::sleep_until(Start + std::chrono::seconds(Second + 1));
  }
  size_t Open = 0;
  for (int Fd : Slow) Open += !Ended(Fd);
  EXPECT_LE(Open, 32u);
  EXPECT_TRUE(Service->WaitForOutput(
      "[HTTP] " + Outside + " - connections closed: more than 32 connections from one address"));
}

namespace {

// A client connection to Port at Address, speaking TLS (without checking the server's
// certificate) when Tls is given. Reads and writes wait at most 10 s.
class TClientConnection {
 public:
  TClientConnection(const std::string& Address, int Port, SSL_CTX* Tls)
      : FFd(ConnectTo(Address, Port)) {
    if (FFd < 0) return;
    timeval Timeout{10, 0};
    setsockopt(FFd, SOL_SOCKET, SO_SNDTIMEO, &Timeout, sizeof Timeout);
    setsockopt(FFd, SOL_SOCKET, SO_RCVTIMEO, &Timeout, sizeof Timeout);
    if (!Tls) {
      FReady = true;
      return;
    }
    FSsl = SSL_new(Tls);
    FReady = FSsl && SSL_set_fd(FSsl, FFd) == 1 && SSL_connect(FSsl) == 1;
  }
  ~TClientConnection() {
    if (FSsl) SSL_free(FSsl);
    if (FFd >= 0) close(FFd);
  }
  TClientConnection(const TClientConnection&) = delete;
  TClientConnection& operator=(const TClientConnection&) = delete;

  int Fd() const { return FFd; }
  bool Write(const std::string& Text) {
    if (!FReady) return false;
    if (FSsl) return SSL_write(FSsl, Text.data(), static_cast<int>(Text.size())) > 0;
    return send(FFd, Text.data(), Text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(Text.size());
  }
  // Whether Needle came before the end of the stream or the time-out.
  bool ReadUntil(const std::string& Needle) {
    std::string Got;
    char Buffer[1024];
    while (FReady && Got.find(Needle) == std::string::npos) {
      const ssize_t Count = FSsl ? SSL_read(FSsl, Buffer, sizeof Buffer)
                                 : recv(FFd, Buffer, sizeof Buffer, 0);
      if (Count <= 0) return false;
      Got.append(Buffer, static_cast<size_t>(Count));
    }
    return FReady;
  }

 private:
  int FFd;
  SSL* FSsl = nullptr;
  bool FReady = false;
};

}  // namespace

TEST_F(EndToEndViewer, OneAddressHolds32ConnectionsOverHttpAndHttpsTogether) {
  const std::string Outside = test::OwnOutsideAddress();
  if (Outside.empty()) GTEST_SKIP() << "no address but loopback to come from";
  const test::TTestCertificates& Certs = test::SharedTestCertificates();
  HttpsPort = test::FreeTcpPort();
  WriteShippedIni("https_port=" + std::to_string(HttpsPort) + "\ncert_file=" + Certs.ServerCert +
                  "\nkey_file=" + Certs.ServerKey + "\n");
  {
    std::string Text = test::ReadTextFile(Dir.File("orvanta.ini"));
    Text.replace(Text.find("tls=No"), 6, "tls=Yes");
    test::WriteTextFile(Dir.File("orvanta.ini"), Text);
  }
  const auto Service = StartService();
  ASSERT_TRUE(Service->WaitForOutput(
      Format("Running on HTTP port %d and HTTPS port %d", Port, HttpsPort)))
      << Service->Output();
  ASSERT_TRUE(test::WaitUntil([&] { return Curl({Url("/version")}).Status == 200; }));
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> Tls(SSL_CTX_new(TLS_client_method()),
                                                         SSL_CTX_free);
  ASSERT_TRUE(Tls);
  // TLS writes to a connection the service closed must fail, not end the test program.
  struct TIgnorePipe {
    void (*Old)(int) = signal(SIGPIPE, SIG_IGN);
    ~TIgnorePipe() { signal(SIGPIPE, Old); }
  } IgnorePipe;

  // 24 slow login bodies to each port, in turns. Each head asks for "100 Continue", which
  // comes once the head is read, before the next connects: heads sent faster than the
  // service reads them would count as waiting ones. Every 2 s each body held gets 500
  // bytes more, which keeps it within its time.
  const std::string Head = kSlowLoginHead.substr(0, kSlowLoginHead.size() - 2) +
                           "Expect: 100-continue\r\n\r\n";
  std::vector<std::unique_ptr<TClientConnection>> Held;
  auto Fed = TSteadyClock::now();
  for (int Index = 0; Index < 48; ++Index) {
    const bool Secure = Index % 2 == 1;
    auto Connection = std::make_unique<TClientConnection>(Outside, Secure ? HttpsPort : Port,
                                                          Secure ? Tls.get() : nullptr);
    if (Connection->Write(Head) && Connection->ReadUntil("100 Continue\r\n\r\n") &&
        Connection->Write("{"))
      Held.push_back(std::move(Connection));
    if (TSteadyClock::now() - Fed >= std::chrono::seconds(2)) {
      for (auto& Body : Held) Body->Write(std::string(500, ' '));
      Fed = TSteadyClock::now();
    }
  }
  size_t Open = 0;
  for (auto& Body : Held) Open += !Ended(Body->Fd());
  EXPECT_LE(Open, 32u);
  EXPECT_GE(Open, 24u) << "the bodies were held";
  EXPECT_TRUE(Service->WaitForOutput(
      "[HTTP] " + Outside + " - connections closed: more than 32 connections from one address"))
      << Service->Output();
}

TEST_F(EndToEndViewer, ABodyThatTricklesIsClosedAbout20SecondsAfterItsHead) {
  WriteShippedIni();
  const auto Service = StartService();
  ASSERT_TRUE(Serving(*Service));
  // From another machine when there is an address to come from; the rule holds for this
  // machine too.
  const std::string Outside = test::OwnOutsideAddress();
  const std::string From = Outside.empty() ? std::string("127.0.0.1") : Outside;
  const int Fd = ConnectTo(From, Port);
  ASSERT_GE(Fd, 0);
  send(Fd, kSlowLoginHead.data(), kSlowLoginHead.size(), MSG_NOSIGNAL);
  const auto Start = TSteadyClock::now();
  bool Closed = false;
  while (!Closed && TSteadyClock::now() - Start < std::chrono::seconds(30)) {
    send(Fd, "x", 1, MSG_NOSIGNAL);
    pollfd Item{Fd, POLLIN, 0};
    if (poll(&Item, 1, 4000) > 0) {
      // The answer may come first; the end of the stream follows it.
      const auto Until = TSteadyClock::now() + std::chrono::milliseconds(500);
      while (!Closed && TSteadyClock::now() < Until) {
        Closed = Ended(Fd);
        if (!Closed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  }
  const auto Took = TSteadyClock::now() - Start;
  close(Fd);
  EXPECT_TRUE(Closed);
  EXPECT_GE(Took, std::chrono::seconds(19));
  EXPECT_LE(Took, std::chrono::seconds(23));
  EXPECT_TRUE(Service->WaitForOutput("[HTTP] " + From +
                                     " - connection closed: a request body came slower than 20 s "
                                     "plus 1 s for every 500 bytes"))
      << Service->Output();
}

TEST_F(EndToEndViewer, APipelinedHeadInTwoPiecesOnAnOlderConnectionIsAnswered) {
  WriteShippedIni();
  const auto Service = StartService();
  ASSERT_TRUE(Serving(*Service));
  const std::string Request = "GET /version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string Answer = R"({"version":"0.9.0"})";
  const auto Start = TSteadyClock::now();
  const int Fd = ConnectTo("127.0.0.1", Port);
  ASSERT_GE(Fd, 0);
  // Requests 4 s apart keep the connection; by the third it is older than ten seconds.
  std::this_thread::sleep_for(std::chrono::seconds(4));
  send(Fd, Request.data(), Request.size(), MSG_NOSIGNAL);
  EXPECT_NE(test::ReadUntil(Fd, Answer, std::chrono::seconds(2)).find(Answer), std::string::npos);
  std::this_thread::sleep_for(std::chrono::seconds(4));
  const std::string Pipelined = Request + "GET /version HTTP/1.1\r\n";
  send(Fd, Pipelined.data(), Pipelined.size(), MSG_NOSIGNAL);
  EXPECT_NE(test::ReadUntil(Fd, Answer, std::chrono::seconds(2)).find(Answer), std::string::npos);
  std::this_thread::sleep_until(Start + std::chrono::seconds(11));
  const std::string Rest = "Host: 127.0.0.1\r\n\r\n";
  send(Fd, Rest.data(), Rest.size(), MSG_NOSIGNAL);
  EXPECT_NE(test::ReadUntil(Fd, Answer, std::chrono::seconds(2)).find(Answer), std::string::npos);
  close(Fd);
}

TEST_F(EndToEndViewer, AMegabyteObjectOfShortKeysToDataIsAnsweredAtOnce) {
  WriteShippedIni();
  const auto Service = StartService();
  ASSERT_TRUE(Serving(*Service));
  test::WriteTextFile(Dir.File("keys.json"), test::JsonObjectOfShortKeys(130999));
  const auto Sent = TSteadyClock::now();
  const TCurlReply Reply =
      Curl({"-X", "POST", "-H", "Content-Type: application/json", "-H", "Expect:", "--data-binary",
            "@" + Dir.File("keys.json"), Url("/data")});
  EXPECT_LT(TSteadyClock::now() - Sent, std::chrono::seconds(3));
  EXPECT_EQ(Reply.Status, 503) << Reply.Text.substr(0, 300);
  EXPECT_EQ(BodyOf(Reply), R"({"Error":"Invalid JSON request body"})");
  EXPECT_EQ(Curl({Url("/version")}).Status, 200);
}

namespace {

// The bytes of every log file under Folder.
uintmax_t LogBytes(const fs::path& Folder) {
  uintmax_t Bytes = 0;
  for (const auto& Entry : fs::recursive_directory_iterator(Folder))
    if (Entry.is_regular_file() && Entry.path().extension() == ".log") Bytes += Entry.file_size();
  return Bytes;
}

// Sends Batch (requests pipelined) on a connection of its own to Port at Address, from
// Source when given, and reads until the server ends the connection; the number of answers
// whose status line begins with Status.
size_t AnswersTo(const std::string& Address, int Port, const std::string& Source,
                 const std::string& Batch, const std::string& Status) {
  const int Fd = ConnectTo(Address, Port, Source);
  if (Fd < 0) return 0;
  const std::string Answers = AnswersOn(Fd, Batch);
  size_t Count = 0;
  for (size_t At = Answers.find(Status); At != std::string::npos;
       At = Answers.find(Status, At + Status.size()))
    ++Count;
  return Count;
}

// Text repeated Times.
std::string Repeated(const std::string& Text, int Times) {
  std::string Out;
  for (int Index = 0; Index < Times; ++Index) Out += Text;
  return Out;
}

// The lines of Output that hold Prefix and, further on, a number followed by Suffix: how
// many there are and the sum of their numbers.
std::pair<size_t, size_t> CountsIn(const std::string& Output, const std::string& Prefix,
                                   const std::string& Suffix) {
  size_t Sum = 0, Lines = 0;
  for (size_t End = Output.find(Suffix); End != std::string::npos;
       End = Output.find(Suffix, End + Suffix.size())) {
    size_t Digits = End;
    while (Digits > 0 && std::isdigit(static_cast<unsigned char>(Output[Digits - 1]))) --Digits;
    if (Digits == End) continue;
    const size_t LineEnd = Output.rfind('\n', End);
    const size_t At = Output.find(Prefix, LineEnd == std::string::npos ? 0 : LineEnd + 1);
    if (At == std::string::npos || At + Prefix.size() > Digits) continue;
    Sum += std::stoul(Output.substr(Digits, End - Digits));
    ++Lines;
  }
  return {Sum, Lines};
}

// Runs Send(Sender) on Senders threads while reading the service's output: it echoes its
// log there, and a full pipe would stop it.
void SendWhileReading(test::TServiceProcess& Service, int Senders,
                      const std::function<void(int)>& Send) {
  std::atomic<int> Running{Senders};
  std::vector<std::thread> Threads;
  for (int Sender = 0; Sender < Senders; ++Sender) {
    Threads.emplace_back([&, Sender] {
      Send(Sender);
      --Running;
    });
  }
  while (Running > 0) {
    Service.Output();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (auto& Thread : Threads) Thread.join();
}

}  // namespace

TEST_F(EndToEndViewer, TokenlessAnswersToAnotherMachineGrowTheLogLittle) {
  const std::string Outside = test::OwnOutsideAddress();
  if (Outside.empty()) GTEST_SKIP() << "no address but loopback to come from";
  const std::string Smileys = "/" + Repeated("%F0%9F%98%80", 300);
  const std::string Controls = "/" + Repeated("%01", 2700);
  const auto Login = [](const std::string& Path, const std::string& Body) {
    return "POST " + Path + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" +
           "Content-Length: " + std::to_string(Body.size()) + "\r\n\r\n" + Body;
  };
  const std::string AccessLogin = Login("/access/login", R"({"code":"wrong"})");
  const std::string AdminLogin = Login("/admin/login", R"({"password":"x"})");
  // Five requests a connection, as many as the service serves on one.
  struct {
    std::string Name;
    int Senders;
    std::string Batch, Status;
  } Cases[] = {
      {"a long GET answered Hello", 6,
       Repeated("GET " + Smileys + " HTTP/1.1\r\nHost: x\r\n\r\n", 5), "HTTP/1.1 200 "},
      {"a long preflight", 6, Repeated("OPTIONS " + Controls + " HTTP/1.1\r\nHost: x\r\n\r\n", 5),
       "HTTP/1.1 200 "},
      {"failed logins, lock-out refusals among them", 8,
       Repeated(AccessLogin + AdminLogin, 2) + AccessLogin, "HTTP/1.1 401 "},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    WriteShippedIni();
    test::WriteTextFile(Dir.File("orvanta.ini"), test::ReadTextFile(Dir.File("orvanta.ini")) +
                                                     "\n[access]\ncode=open-sesame\n");
    const auto Service = StartService();
    ASSERT_TRUE(Serving(*Service));
    const uintmax_t Before = LogBytes(Dir.Path());
    const auto Until = TSteadyClock::now() + std::chrono::seconds(5);
    std::atomic<size_t> Answered{0};
    SendWhileReading(*Service, Case.Senders, [&](int) {
      while (TSteadyClock::now() < Until)
        Answered += AnswersTo(Outside, Port, "", Case.Batch, Case.Status);
    });
    ASSERT_GT(Answered.load(), 100u);
    const uintmax_t Grown = LogBytes(Dir.Path()) - Before;
    EXPECT_LT(Grown, 1024u * 1024) << Answered.load() << " answers";
  }
}

TEST_F(EndToEndViewer, RefusedLongPathsFromManyLoopbackAddressesGrowTheLogLittle) {
  WriteShippedIni();
  const auto Service = StartService();
  ASSERT_TRUE(Serving(*Service));
  // A loopback peer that names another host is not this machine (a page on a name that
  // resolves to 127.0.0.1).
  const std::string Outside = test::OwnOutsideAddress();
  const std::string Host =
      (Outside.empty() ? std::string("viewer.example") : Outside) + ":" + std::to_string(Port);
  // 300 control characters in the path: more than a line ever shows of it, in a target
  // short enough that the service's time goes to the log rather than to parsing.
  const std::string Batch =
      Repeated("POST /admin/" + Repeated("%01", 300) + " HTTP/1.1\r\nHost: " + Host +
                   "\r\nContent-Length: 0\r\n\r\n",
               5);
  const uintmax_t Before = LogBytes(Dir.Path());
  const auto Start = TSteadyClock::now();

  // 35 refusals (seven connections of five) from each of 500 loopback addresses.
  constexpr int kAddresses = 500, kSenders = 8;
  const auto AddressOf = [](int Index) {
    return "127.10." + std::to_string(Index / 200) + "." + std::to_string(Index % 200 + 1);
  };
  std::atomic<size_t> Refused{0};
  SendWhileReading(*Service, kSenders, [&](int Sender) {
    for (int Index = Sender; Index < kAddresses; Index += kSenders)
      for (int Connection = 0; Connection < 7; ++Connection)
        Refused += AnswersTo("127.0.0.1", Port, AddressOf(Index), Batch, "HTTP/1.1 401 ");
  });
  ASSERT_GT(Refused.load(), 10000u);
  const uintmax_t Grown = LogBytes(Dir.Path()) - Before;
  EXPECT_LT(Grown, 3u * 1024 * 1024) << Refused.load() << " refusals";

  // Once a minute has passed, the rest is counted: in one line for all addresses together,
  // and in one for each address that went beyond its own bound first. Every refusal is
  // written (600 a minute at most) or counted once: all seen refused at least, all sent at
  // most. Under a sanitizer the requests may take more than a minute, and so more lines.
  const std::string ForOne =
      " more error answers not logged: at most 30 a minute are for one address";
  const std::string ForAll =
      " more answers not logged: the bound of 600 a minute for all addresses together was "
      "reached";
  const auto Written = [](const std::string& Output) {
    size_t Lines = 0;
    for (size_t At = Output.find("\" 401 "); At != std::string::npos;
         At = Output.find("\" 401 ", At + 1))
      ++Lines;
    return Lines;
  };
  const auto Accounted = [&](const std::string& Output) {
    return Written(Output) + CountsIn(Output, "[HTTP] ", ForAll).first +
           CountsIn(Output, "[HTTP] 127.10.", ForOne).first;
  };
  std::this_thread::sleep_until(Start + std::chrono::seconds(58));
  EXPECT_TRUE(test::WaitUntil(
      [&] {
        Curl({Url("/version")});
        return Accounted(Service->Output()) >= Refused.load();
      },
      std::chrono::seconds(90)))
      << Accounted(Service->Output()) << " of " << Refused.load() << " refusals accounted for";
  const std::string Output = Service->Output();
  const size_t AllLines = CountsIn(Output, "[HTTP] ", ForAll).second;
  EXPECT_GE(AllLines, 1u);
  EXPECT_LE(Written(Output), 600 * (AllLines + 1));
  EXPECT_LE(Accounted(Output), static_cast<size_t>(kAddresses * 35));
}

TEST_F(EndToEndViewer, RefusedRequestsWithLongPathsGrowTheLogLittle) {
  WriteShippedIni();
  const auto Service = StartService();
  ASSERT_TRUE(Serving(*Service));
  const std::string Outside = test::OwnOutsideAddress();
  const std::string From = Outside.empty() ? std::string("127.0.0.1") : Outside;
  const uintmax_t Before = LogBytes(Dir.Path());
  ASSERT_GT(Before, 0u) << "the service logs to a file under its folder";

  // Eight senders for 5 s of a tokenless administration POST with a target of 8 KB of
  // control characters, one request a connection.
  std::string Target = "/admin/";
  for (int Index = 0; Index < 2700; ++Index) Target += "%01";
  const std::string Request = "POST " + Target + " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n" +
                              "Connection: close\r\n\r\n";
  const auto Until = TSteadyClock::now() + std::chrono::seconds(5);
  std::atomic<size_t> Sent{0}, Refused{0};
  std::vector<std::thread> Senders;
  for (int Sender = 0; Sender < 8; ++Sender) {
    Senders.emplace_back([&] {
      while (TSteadyClock::now() < Until) {
        const int Fd = ConnectTo(From, Port);
        if (Fd < 0) continue;
        if (send(Fd, Request.data(), Request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(Request.size()))
          ++Sent;
        if (test::ReadUntil(Fd, "\r\n", std::chrono::seconds(5)).rfind("HTTP/1.1 401", 0) == 0)
          ++Refused;
        close(Fd);
      }
    });
  }
  // The service echoes its log to its standard output: read on, or a full pipe stops it.
  while (TSteadyClock::now() < Until + std::chrono::seconds(6)) {
    Service->Output();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (auto& Sender : Senders) Sender.join();
  ASSERT_GT(Refused.load(), 100u);
  EXPECT_TRUE(Service->WaitForOutput("[HTTP] " + From + " - \"POST /admin/"));
  const uintmax_t Grown = LogBytes(Dir.Path()) - Before;
  EXPECT_LT(Grown, 2u * 1024 * 1024) << Refused.load() << " refusals";

  // Once the minute has passed, the next request has the rest counted in one line.
  std::this_thread::sleep_until(Until + std::chrono::seconds(56));
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        Curl({Url("/version")});
        return Service->Output().find(" more error answers not logged") != std::string::npos;
      },
      std::chrono::seconds(30)));
  // Every refusal but the first 30 is counted: all seen refused at least, all sent at most.
  const std::string Output = Service->Output();
  const std::string Counted =
      " more error answers not logged: at most 30 a minute are for one address";
  const std::string Prefix = "[HTTP] " + From + " - ";
  const size_t End = Output.find(Counted);
  ASSERT_NE(End, std::string::npos);
  const size_t Start = Output.rfind(Prefix, End);
  ASSERT_NE(Start, std::string::npos) << Output.substr(End - 200, 400);
  const std::string Number = Output.substr(Start + Prefix.size(), End - Start - Prefix.size());
  ASSERT_FALSE(Number.empty());
  ASSERT_EQ(Number.find_first_not_of("0123456789"), std::string::npos) << Number.substr(0, 100);
  EXPECT_GE(std::stoul(Number) + 30, Refused.load());
  EXPECT_LE(std::stoul(Number) + 30, Sent.load());
}

}  // namespace orv
