// The service binary serving the viewer API over HTTP and HTTPS, as the shipped
// configuration sets it up.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "core/JsonText.h"
#include "core/MiscUtils.h"
#include "fakes/FakeModelServer.h"
#include "core/StrFormat.h"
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

  test::TTempDir Dir;
  int Port = test::FreeTcpPort();
};

}  // namespace

TEST_F(EndToEndViewer, ShippedConfigurationServesThisMachineAndGatesOthers) {
  WriteShippedIni("cors_origins=https://viewer.example, http://localhost:5173/\n");
  test::TServiceProcess Service(Dir.Path().string(), {}, Env());
  ASSERT_TRUE(Service.WaitForOutput("Running on port " + std::to_string(Port))) << Service.Output();
  EXPECT_TRUE(
      Service.WaitForOutput("Access gate: no [access] code is set; the viewer API serves only this "
                            "machine until [access] code is set"));

  const TCurlReply Version = Curl({Url("/version")});
  EXPECT_EQ(Version.Status, 200) << Version.Text;
  EXPECT_NE(Version.Text.find(R"({"version":"0.9.0"})"), std::string::npos);
  // The store opens on the worker thread, a moment after the server.
  ASSERT_TRUE(test::WaitUntil([&] { return Curl({Url("/seq")}).Status == 200; }))
      << Service.Output();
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
  EXPECT_TRUE(Service.WaitForOutput("\"GET /seq\" 401 24 bytes"));
  EXPECT_TRUE(Service.WaitForOutput("Access gate blocked: /seq (no access code is configured"));
}

TEST_F(EndToEndViewer, WithAnAccessCodeAnotherMachineIsServedOnceLoggedIn) {
  const std::string Outside = test::OwnOutsideAddress();
  if (Outside.empty()) GTEST_SKIP() << "no address but loopback to come from";
  WriteShippedIni();
  test::WriteTextFile(Dir.File("orvanta.ini"), test::ReadTextFile(Dir.File("orvanta.ini")) +
                                                   "\n[access]\ncode=open-sesame\n");
  test::TServiceProcess Service(Dir.Path().string(), {}, Env());
  ASSERT_TRUE(Service.WaitForOutput("Running on port " + std::to_string(Port))) << Service.Output();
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
  EXPECT_EQ(Service.Output().find("the viewer API serves only this machine"), std::string::npos)
      << "with a code the whole network may be served";
  EXPECT_EQ(Service.Output().find("open-sesame"), std::string::npos) << "the code is never logged";
}

TEST_F(EndToEndViewer, TlsOnServesHttpsWithACertificateItMakesBesideItself) {
  const int HttpsPort = test::FreeTcpPort();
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

  test::TServiceProcess Service(Dir.Path().string(), {}, Env(), Exe);
  ASSERT_TRUE(
      Service.WaitForOutput(Format("Running on HTTP port %d and HTTPS port %d", Port, HttpsPort),
                            std::chrono::seconds(60)))
      << Service.Output();
  EXPECT_NE(Service.Output().find("CertManager: self-signed certificate folder " +
                                  Dir.File("bin/certs/")),
            std::string::npos);
  EXPECT_NE(Service.Output().find("CertManager: certificate ready (sha256 Fingerprint="),
            std::string::npos);
  EXPECT_TRUE(fs::exists(Dir.File("bin/certs/server.crt")));
  EXPECT_EQ(test::FileMode(Dir.File("bin/certs/server.key")), 0600);

  const std::string Https = "https://127.0.0.1:" + std::to_string(HttpsPort);
  // The start-up line comes before the listeners accept.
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
  test::TServiceProcess Service(Dir.Path().string(), {}, Env());
  // The server answers before the worker has made the intake queue; the uplink queue's line
  // follows the intake queue's publication in the worker's start-up.
  ASSERT_TRUE(Service.WaitForOutput("Uplink queue created (1 worker)", std::chrono::seconds(60)))
      << Service.Output();
  ASSERT_TRUE(test::WaitUntil([&] { return Curl({Url("/seq")}).Status == 200; }))
      << Service.Output();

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
      << Service.Output();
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

}  // namespace orv
