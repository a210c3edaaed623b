// The service binary's administration API through its HTTP server, driven with curl as an
// administrator on the server would.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "fakes/FakeSRFaxServer.h"
#include "fakes/SmtpSink.h"
#include "fakes/TestCertificates.h"
#include "platform/ProcessRunner.h"

namespace orv {

namespace {

using nlohmann::json;

struct TReply {
  int Status = 0;
  json Body;  // null when the body is not JSON
};

// One POST with curl: Path's answer status and its JSON body.
TReply Post(const std::string& Base, const std::string& Path, const std::string& Body,
            const std::string& Token = "", const std::vector<std::string>& Headers = {}) {
  TProcessOptions Options;
  Options.Args = {"/usr/bin/curl", "-s", "-i", "--max-time", "60", "-X", "POST", "-d", Body};
  if (!Token.empty()) Options.Args.insert(Options.Args.end(), {"-H", "X-Admin-Token: " + Token});
  for (const std::string& Header : Headers) Options.Args.insert(Options.Args.end(), {"-H", Header});
  Options.Args.push_back(Base + Path);
  Options.TimeoutMs = 70000;
  const std::string Text = RunProcess(Options).Output;
  TReply Reply;
  if (Text.rfind("HTTP/", 0) == 0)
    Reply.Status = std::atoi(Text.substr(Text.find(' ') + 1, 3).c_str());
  const size_t BodyAt = Text.find("\r\n\r\n");
  if (BodyAt != std::string::npos)
    Reply.Body = json::parse(Text.substr(BodyAt + 4), nullptr, false);
  if (Reply.Body.is_discarded()) Reply.Body = nullptr;
  return Reply;
}


class EndToEndAdministration : public ::testing::Test {
 protected:
  // Extra: more ini lines, after the usual ones. On a new port when another program had
  // taken the one drawn.
  void StartService(const std::string& Extra = "") {
    Service = test::StartServiceOnFreePort([&](int NewPort) {
      Port = NewPort;
      Here = "http://127.0.0.1:" + std::to_string(Port);
      WriteIni(Extra);
      return std::make_unique<test::TServiceProcess>(
          Dir.Path().string(), std::vector<std::string>{},
          std::vector<std::string>{"ProgramData=" + Dir.Path().string()});
    });
    ASSERT_TRUE(Service->WaitForOutput("Running on port " + std::to_string(Port)))
        << Service->Output();
  }
  void WriteIni(const std::string& Extra) {
    test::WriteTextFile(
        Dir.File("orvanta.ini"),
        "[viewer_web]\nport=" + std::to_string(Port) + "\n[reconcile]\nenabled=No\n[log]\npath=" +
            Dir.File("service.log") + "\n[sqlite]\ndatabase=" + Dir.File("orvanta.db") +
            "\n[inference]\nurl=http://127.0.0.1:9\n[tls]\nca_file=" +
            test::SharedTestCertificates().RootCert +
            "\n[notifications]\nenabled=Yes\nmailsend_path=" + std::string(ORVANTA_BINARY_DIR) +
            "/orvanta-mailsend\nsmtp_host=127.0.0.1\nsmtp_port=" + std::to_string(Sink.Port()) +
            "\nsmtp_tls=none\nfrom=fax@example.test\nrecipients=ops@example.test\ncooldown_sec=0\n"
            "[srfax]\nenabled=No\naccess_id=" +
            test::TFakeSRFaxServer::kAccessId +
            "\naccess_pwd=" + test::TFakeSRFaxServer::kAccessPwd + "\nurl=" + SRFax.Url() +
            "\n[efax]\nenabled=No\n[ringcentral]\nenabled=No\n" + Extra);
  }
  void TearDown() override {
    if (!Service) return;
    Service->Signal(SIGTERM);
    EXPECT_EQ(Service->Wait(), 0);
  }
  std::string Ini() { return test::ReadTextFile(Dir.File("orvanta.ini")); }

  test::TTempDir Dir;
  int Port = 0;
  std::string Here;  // the service's address, once it runs
  test::TSmtpSink Sink;
  test::TFakeSRFaxServer SRFax;
  std::unique_ptr<test::TServiceProcess> Service;
};

TEST_F(EndToEndAdministration, AnAdministratorOnTheServerRunsTheRound) {
  StartService();
  const TReply Login = Post(Here, "/admin/login", R"({"password":"orvan"})");
  ASSERT_EQ(Login.Status, 200) << Login.Body.dump();
  const std::string Token = Login.Body.value("token", "");
  ASSERT_EQ(Token.size(), 36u);
  EXPECT_EQ(Post(Here, "/admin/config/get", "{}").Status, 401);

  // Configuration: changed in the running service and in orvanta.ini.
  EXPECT_EQ(Post(Here, "/admin/config/set",
                 R"({"kroll_host":"kroll.test","reconcile_window_days":"30"})", Token)
                .Body,
            json::object());
  const TReply Config = Post(Here, "/admin/config/get", "", Token);
  ASSERT_EQ(Config.Status, 200);
  EXPECT_EQ(Config.Body["kroll_host"], "kroll.test");
  EXPECT_EQ(Config.Body["reconcile_window_days"], 30);
  EXPECT_EQ(Config.Body["uplink_mode"], "direct");
  EXPECT_NE(Ini().find("host=kroll.test"), std::string::npos) << Ini();
  EXPECT_NE(Ini().find("window_days=30"), std::string::npos);

  // A test e-mail through the mail tool.
  const TReply Mail = Post(Here, "/admin/notify/test", "", Token);
  EXPECT_EQ(Mail.Body, json({{"ok", true}})) << Mail.Body.dump();
  ASSERT_TRUE(Sink.WaitForMessages(1));
  EXPECT_EQ(Sink.Messages().at(0)["subject"], "[Orvanta] Test notification");

  // A fax source started and stopped, its flag in the file.
  ASSERT_TRUE(test::WaitUntil([&] {
    return Post(Here, "/admin/stats", "", Token).Body["queues"]["worker"]["max_size"] == 1000;
  }));
  EXPECT_EQ(Post(Here, "/admin/fax/start", R"({"source":"srfax"})", Token).Body,
            json({{"running", true}, {"enabled", true}}));
  EXPECT_NE(Ini().find("[srfax]\nenabled=yes"), std::string::npos) << Ini();
  EXPECT_EQ(Post(Here, "/admin/fax/stop", R"({"source":"srfax"})", Token).Body,
            json({{"running", false}, {"enabled", false}}));
  EXPECT_NE(Ini().find("[srfax]\nenabled=no"), std::string::npos) << Ini();
  EXPECT_EQ(Post(Here, "/admin/fax/test", R"({"source":"srfax"})", Token).Body,
            json({{"ok", true}, {"pending", 0}}));

  // The log's tail, without the server's request lines.
  const TReply Tail = Post(Here, "/admin/log/tail", R"({"max_lines":5000})", Token);
  ASSERT_EQ(Tail.Status, 200);
  EXPECT_EQ(Tail.Body["path"], Dir.File("service.log"));
  bool SawChange = false;
  for (const std::string Line : Tail.Body["lines"]) {
    EXPECT_EQ(Line.find("[HTTP]"), std::string::npos) << Line;
    SawChange = SawChange || Line.find("Admin: kroll_host set to kroll.test") != std::string::npos;
  }
  EXPECT_TRUE(SawChange);
  const TReply Again =
      Post(Here, "/admin/log/tail", json({{"offset", Tail.Body["next_offset"]}}).dump(), Token);
  EXPECT_GE(Again.Body["next_offset"].get<int64_t>(), Tail.Body["next_offset"].get<int64_t>());

  const TReply Stats = Post(Here, "/admin/stats", "", Token);
  EXPECT_EQ(Stats.Body["service"]["version"], "0.9.0");
  EXPECT_TRUE(Stats.Body["disks"].is_array());

  EXPECT_EQ(Post(Here, "/admin/logout", "", Token).Body, json::object());
  EXPECT_EQ(Post(Here, "/admin/stats", "", Token).Status, 401);
}

TEST_F(EndToEndAdministration, TheBuiltInPasswordWorksOnlyOnTheServer) {
  const std::string Outside = test::OwnOutsideAddress();
  if (Outside.empty()) GTEST_SKIP() << "no address but loopback to come from";
  StartService();
  const std::string Away = "http://" + Outside + ":" + std::to_string(Port);
  const TReply Refused = Post(Away, "/admin/login", R"({"password":"orvan"})");
  EXPECT_EQ(Refused.Status, 401);
  EXPECT_EQ(
      Refused.Body,
      json({{"error", "The built-in password works only on the server itself; change it there"}}));

  // Once changed on the server, the new password logs in from anywhere.
  const std::string Token =
      Post(Here, "/admin/login", R"({"password":"orvan"})").Body.value("token", "");
  ASSERT_EQ(Token.size(), 36u);
  EXPECT_EQ(
      Post(Here, "/admin/password/change", R"({"old":"orvan","new":"Pharmacy-Admin-77"})", Token)
          .Body,
      json::object());
  const TReply Away2 = Post(Away, "/admin/login", R"({"password":"Pharmacy-Admin-77"})");
  EXPECT_EQ(Away2.Status, 200);
  EXPECT_EQ(Ini().find("Pharmacy-Admin-77"), std::string::npos) << "stored encrypted";
  EXPECT_EQ(test::ReadTextFile(Dir.File("service.log")).find("Pharmacy-Admin-77"),
            std::string::npos);
}

// A page on a name that resolves to this machine (DNS rebinding) guesses at the logins
// through the browser on the server; another machine keeps trying the built-in password.
TEST_F(EndToEndAdministration, FailedLoginsLockOutOnlyTheirSender) {
  const std::string Outside = test::OwnOutsideAddress();
  if (Outside.empty()) GTEST_SKIP() << "no address but loopback to come from";
  StartService("[access]\ncode=front-door-2468\n");
  const std::vector<std::string> Rebound = {"Host: evil.test"};
  for (int Attempt = 0; Attempt < 6; ++Attempt) {
    EXPECT_EQ(Post(Here, "/admin/login", R"({"password":"guess"})", "", Rebound).Status, 401);
    EXPECT_EQ(Post(Here, "/access/login", R"({"code":"guess"})", "", Rebound).Status, 401);
  }
  const json Locked = {{"error", "Too many failed logins; try again in 5 minutes"}};
  EXPECT_EQ(Post(Here, "/admin/login", R"({"password":"orvan"})", "", Rebound).Body, Locked);
  const TReply Admin = Post(Here, "/admin/login", R"({"password":"orvan"})");
  EXPECT_EQ(Admin.Status, 200) << Admin.Body.dump();
  EXPECT_EQ(Admin.Body.value("token", "").size(), 36u);
  const TReply Access = Post(Here, "/access/login", R"({"code":"front-door-2468"})");
  EXPECT_EQ(Access.Status, 200) << Access.Body.dump();
  EXPECT_EQ(Access.Body.value("token", "").size(), 36u);

  const std::string Away = "http://" + Outside + ":" + std::to_string(Port);
  for (int Attempt = 0; Attempt < 5; ++Attempt) {
    const TReply Refused = Post(Away, "/admin/login", R"({"password":"orvan"})");
    EXPECT_EQ(Refused.Body,
              json({{"error",
                     "The built-in password works only on the server itself; change it there"}}));
  }
  EXPECT_EQ(Post(Away, "/admin/login", R"({"password":"orvan"})").Body, Locked);
  EXPECT_EQ(Post(Here, "/admin/login", R"({"password":"orvan"})").Status, 200);
  const std::string Log = test::ReadTextFile(Dir.File("service.log"));
  EXPECT_NE(Log.find("Admin: logins from " + Outside +
                     " refused for 5 minutes after 5 failed attempts"),
            std::string::npos)
      << Log;
  EXPECT_NE(Log.find("Access: logins from 127.0.0.1 under another host name refused for 5 "
                     "minutes after 5 failed attempts"),
            std::string::npos);
}

TEST_F(EndToEndAdministration, TheHttpsPortMayNotBeTheHttpPort) {
  StartService();
  const std::string Token =
      Post(Here, "/admin/login", R"({"password":"orvan"})").Body.value("token", "");
  ASSERT_EQ(Token.size(), 36u);
  const TReply Clash =
      Post(Here, "/admin/config/set", json({{"https_port", Port}}).dump(), Token);
  EXPECT_EQ(Clash.Status, 200);
  EXPECT_EQ(Clash.Body,
            json({{"error", "https_port: " + std::to_string(Port) +
                                " is [viewer_web] port, which serves HTTP; HTTPS needs a port "
                                "of its own"}}));
  EXPECT_EQ(Ini().find("https_port"), std::string::npos) << Ini();
  EXPECT_EQ(Post(Here, "/admin/config/get", "", Token).Body["https_port"], 8443);
  EXPECT_NE(test::ReadTextFile(Dir.File("service.log"))
                .find("Admin: https_port refused: " + std::to_string(Port) +
                      " is [viewer_web] port"),
            std::string::npos);
}

// An administrator on another machine of the pharmacy's network cannot point the model
// server (and so the gateway nodes) elsewhere, cannot slip a second host into the SMTP host,
// and reads URL passwords only masked.
TEST_F(EndToEndAdministration, SettingsThatWouldCarrySecretsAwayAreRefusedFromAnotherMachine) {
  const std::string Outside = test::OwnOutsideAddress();
  if (Outside.empty()) GTEST_SKIP() << "no address but loopback to come from";
  StartService();
  const std::string Away = "http://" + Outside + ":" + std::to_string(Port);
  const std::string Local =
      Post(Here, "/admin/login", R"({"password":"orvan"})").Body.value("token", "");
  ASSERT_EQ(Local.size(), 36u);
  ASSERT_EQ(
      Post(Here, "/admin/password/change", R"({"old":"orvan","new":"Pharmacy-Admin-77"})", Local)
          .Body,
      json::object());
  ASSERT_EQ(Post(Here, "/admin/config/set",
                 R"({"kroll_url":"https://rx:Relay-Secret-5@relay.example/rx"})", Local)
                .Body,
            json::object());
  const std::string Token =
      Post(Away, "/admin/login", R"({"password":"Pharmacy-Admin-77"})").Body.value("token", "");
  ASSERT_EQ(Token.size(), 36u);

  // [control_plane] url is empty: the gateway follows the model server's address.
  EXPECT_EQ(Post(Away, "/admin/config/set", R"({"llama_url":"https://models.example/v1"})", Token)
                .Body,
            json({{"error",
                   "llama_url: the gateway address can only be changed on the server itself"}}));
  EXPECT_EQ(Ini().find("models.example"), std::string::npos) << Ini();
  EXPECT_EQ(Post(Away, "/admin/notify/set", R"({"smtp_host":"127.0.0.1@192.0.2.2"})", Token)
                .Body["error"]
                .get<std::string>()
                .rfind("smtp_host: \"127.0.0.1@192.0.2.2\" is not a host name", 0),
            0u);
  EXPECT_EQ(Ini().find("192.0.2.2"), std::string::npos) << Ini();

  const TReply Config = Post(Away, "/admin/config/get", "", Token);
  EXPECT_EQ(Config.Body["kroll_url"], "https://rx:***@relay.example/rx");
  EXPECT_EQ(Config.Body.dump().find("Relay-Secret-5"), std::string::npos);
  // Sent back as shown, the stored password stays.
  EXPECT_EQ(Post(Away, "/admin/config/set", json({{"kroll_url", Config.Body["kroll_url"]}}).dump(),
                 Token)
                .Body,
            json::object());
  EXPECT_EQ(Post(Here, "/admin/config/get", "", Local).Body["kroll_url"],
            "https://rx:***@relay.example/rx");
  EXPECT_EQ(Ini().find("***"), std::string::npos) << Ini();

  const std::string Log = test::ReadTextFile(Dir.File("service.log"));
  EXPECT_NE(Log.find("Admin: llama_url change from " + Outside +
                     " refused: it gives the gateway address, which only the server itself may "
                     "change"),
            std::string::npos)
      << Log;
  EXPECT_EQ(Log.find("Relay-Secret-5"), std::string::npos);
}

// What the programs the service starts are given, seen through a stand-in for the mail
// tool that /admin/notify/test runs: it records the descriptors it started with and its
// soft open-file limit.
class EndToEndChildPrograms : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string Out = Dir.Path().string();
    // ls inherits what the shell was given (the shell's own descriptors are close-on-exec)
    // and lists it with the one it opens on the listed folder; only its standard output is
    // moved, to the record.
    test::WriteTextFile(MailTool(), "#!/bin/sh\nout='" + Out + "'\n" + R"(
ulimit -S -n > "$out/limit.tmp"
exec > "$out/fds.tmp"
ls -l /proc/self/fd
mv "$out/limit.tmp" "$out/limit"
mv "$out/fds.tmp" "$out/fds"
)");
    std::filesystem::permissions(MailTool(), std::filesystem::perms::owner_all);
  }
  void TearDown() override {
    if (!Service) return;
    Service->Signal(SIGTERM);
    EXPECT_EQ(Service->Wait(), 0);
  }
  std::string MailTool() const { return Dir.File("fake-mail-tool"); }

  // Starts the service, through prlimit with PrlimitArgs when they are given.
  void StartService(const std::vector<std::string>& PrlimitArgs = {}) {
    Service = test::StartServiceOnFreePort([&](int NewPort) {
      Port = NewPort;
      Here = "http://127.0.0.1:" + std::to_string(Port);
      test::WriteTextFile(Dir.File("orvanta.ini"),
                          "[viewer_web]\nport=" + std::to_string(Port) +
                              "\n[reconcile]\nenabled=No\n[log]\npath=" + Dir.File("service.log") +
                              "\n[notifications]\nenabled=Yes\nmailsend_path=" + MailTool() +
                              "\nsmtp_host=127.0.0.1\nsmtp_port=9\nsmtp_tls=none\n"
                              "from=fax@example.test\nrecipients=ops@example.test\n");
      const std::vector<std::string> Env{"ProgramData=" + Dir.Path().string()};
      if (PrlimitArgs.empty())
        return std::make_unique<test::TServiceProcess>(Dir.Path().string(),
                                                       std::vector<std::string>{}, Env);
      std::vector<std::string> Args = PrlimitArgs;
      Args.push_back(ORVANTA_EXE);
      return std::make_unique<test::TServiceProcess>(Dir.Path().string(), Args, Env,
                                                     "/usr/bin/prlimit");
    });
    ASSERT_TRUE(Service->WaitForOutput("Running on port " + std::to_string(Port)))
        << Service->Output() << Service->Errors();
  }

  // Has the service send its test e-mail as an administrator on the server.
  void SendTestMail() {
    const TReply Login = Post(Here, "/admin/login", R"({"password":"orvan"})");
    const std::string Token = Login.Body.is_object() ? Login.Body.value("token", "") : "";
    ASSERT_EQ(Token.size(), 36u) << Login.Body.dump();
    const TReply Mail = Post(Here, "/admin/notify/test", "", Token);
    ASSERT_EQ(Mail.Body, json({{"ok", true}})) << Mail.Body.dump();
    ASSERT_TRUE(std::filesystem::exists(Dir.File("fds")));
  }

  // The descriptors the mail tool was started with, by number, with their targets.
  std::map<int, std::string> MailToolDescriptors() const {
    std::map<int, std::string> Descriptors;
    std::istringstream Listing(test::ReadTextFile(Dir.File("fds")));
    const std::regex Entry(R"( (\d+) -> (.*)$)");
    const std::regex ListedFolder(R"(/proc/\d+/fd)");
    for (std::string Line; std::getline(Listing, Line);) {
      std::smatch Match;
      if (std::regex_search(Line, Match, Entry) && !std::regex_match(Match[2].str(), ListedFolder))
        Descriptors[std::stoi(Match[1].str())] = Match[2].str();
    }
    return Descriptors;
  }

  test::TTempDir Dir;
  int Port = 0;
  std::string Here;
  std::unique_ptr<test::TServiceProcess> Service;
};

// The sockets process Pid holds.
size_t SocketCount(pid_t Pid) {
  size_t Count = 0;
  std::error_code Error;
  const std::string Folder = "/proc/" + std::to_string(Pid) + "/fd";
  for (const auto& Entry : std::filesystem::directory_iterator(Folder, Error)) {
    const auto Target = std::filesystem::read_symlink(Entry.path(), Error);
    if (!Error && Target.string().rfind("socket:", 0) == 0) ++Count;
  }
  return Count;
}

TEST_F(EndToEndChildPrograms, TheMailToolHoldsOnlyItsStandardStreamsWhileClientsAreConnected) {
  StartService();
  if (!test::RaiseOpenFileLimit(1024)) GTEST_SKIP() << "needs 1024 open files (ulimit -n)";
  const size_t Before = SocketCount(Service->Pid());
  // 300 logins whose bodies keep coming, 500 bytes a second: each read is served within its
  // time-out and the body's deadline moves on as fast as time, so every connection stays
  // open for half a minute however slowly the service takes them in.
  const std::string SlowLogin =
      "POST /admin/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Content-Length: 16384\r\n\r\n{";
  struct THeld {
    std::vector<int> Fds;
    std::mutex Lock;
    std::condition_variable Wake;
    bool Stop = false;
    std::thread Trickle;
    ~THeld() {
      {
        std::lock_guard Guard(Lock);
        Stop = true;
      }
      Wake.notify_all();
      if (Trickle.joinable()) Trickle.join();
      for (int Fd : Fds) close(Fd);
    }
  } Held;
  for (int Index = 0; Index < 300; ++Index) {
    const int Fd = test::ConnectLoopback(static_cast<uint16_t>(Port));
    ASSERT_GE(Fd, 0) << "connection " << Index;
    Held.Fds.push_back(Fd);
    send(Fd, SlowLogin.data(), SlowLogin.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  Held.Trickle = std::thread([&Held] {
    const std::string Filler(500, ' ');
    std::unique_lock Guard(Held.Lock);
    while (!Held.Wake.wait_for(Guard, std::chrono::seconds(1), [&] { return Held.Stop; })) {
      for (int Fd : Held.Fds) send(Fd, Filler.data(), Filler.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
  });
  ASSERT_TRUE(test::WaitUntil([&] { return SocketCount(Service->Pid()) >= Before + 300; },
                              std::chrono::seconds(25)))
      << SocketCount(Service->Pid()) << " sockets, " << Before << " before";

  SendTestMail();
  // The connections were all open while the tool ran.
  EXPECT_GE(SocketCount(Service->Pid()), Before + 300);
  const std::map<int, std::string> Descriptors = MailToolDescriptors();
  std::string Listed;
  for (const auto& [Number, Target] : Descriptors)
    Listed += std::to_string(Number) + " -> " + Target + "\n";
  ASSERT_EQ(Descriptors.size(), 3u) << Listed;
  EXPECT_EQ(Descriptors.begin()->first, 0) << Listed;
  EXPECT_EQ(Descriptors.rbegin()->first, 2) << Listed;
}

TEST_F(EndToEndChildPrograms, TheMailToolKeepsASelectSizedLimitUnderTheUnitsOpenFileLimit) {
  const std::string Prlimit = "/usr/bin/prlimit";
  if (!std::filesystem::exists(Prlimit)) GTEST_SKIP() << "needs " << Prlimit << " (util-linux)";
  // The unit's LimitNOFILE=soft[:hard], as systemd would set it.
  std::ifstream Unit(std::string(ORVANTA_SOURCE_DIR) + "/service/deploy/orvanta.service");
  ASSERT_TRUE(Unit) << "the unit file";
  uint64_t Soft = 0, Hard = 0;
  const std::regex Setting(R"(^LimitNOFILE=(\d+)(:(\d+))?\s*$)");
  for (std::string Line; std::getline(Unit, Line);) {
    std::smatch Match;
    if (!std::regex_match(Line, Match, Setting)) continue;
    Soft = std::stoull(Match[1].str());
    Hard = Match[3].matched ? std::stoull(Match[3].str()) : Soft;
  }
  ASSERT_GT(Soft, 0u) << "no LimitNOFILE line in the unit";
  // This process cannot give more than its own hard limit: both are cut to it, which keeps
  // whether the soft limit is below the hard one.
  rlimit Own{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &Own), 0);
  if (Own.rlim_max <= 4096) GTEST_SKIP() << "needs a hard open-file limit above 4096";
  Soft = std::min<uint64_t>(Soft, Own.rlim_max);
  Hard = std::min<uint64_t>(Hard, Own.rlim_max);
  StartService({"--nofile=" + std::to_string(Soft) + ":" + std::to_string(Hard)});

  // The service raised its own soft limit to hold its connections.
  const std::string Limits =
      test::ReadTextFile("/proc/" + std::to_string(Service->Pid()) + "/limits");
  std::smatch Match;
  ASSERT_TRUE(std::regex_search(Limits, Match, std::regex(R"(Max open files +(\d+) +(\d+))")))
      << Limits;
  EXPECT_EQ(Match[1].str(), std::to_string(Hard)) << Limits;
  // Its programs keep a limit that select() can serve.
  SendTestMail();
  const uint64_t ToolLimit = std::stoull("0" + test::ReadTextFile(Dir.File("limit")));
  EXPECT_GT(ToolLimit, 0u);
  EXPECT_LE(ToolLimit, 4096u);
}

}  // namespace

}  // namespace orv
