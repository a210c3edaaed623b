// The demo on the built binaries, as scripts/demo.sh runs it after building: the demo's
// core starts the fake Kroll pharmacy, the fake model server and the service, drops the
// sample faxes and prints the to-dos Kroll created. Whether it ends by itself or is
// interrupted midway, no process it started may be left running.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "TestSupport.h"
#include "platform/ProcessRunner.h"

extern char** environ;

namespace orv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

const std::string kDemo = std::string(ORVANTA_SOURCE_DIR) + "/scripts/demo-core.sh";

std::vector<std::string> DemoArgs(const test::TTempDir& Work) {
  return {"bash", kDemo, "--build", ORVANTA_BINARY_DIR, "--work", Work.Path().string()};
}

// Running processes whose working folder or command line lies in Folder, each as
// "pid: command line".
std::vector<std::string> ProcessesIn(const fs::path& Folder) {
  std::vector<std::string> Found;
  std::error_code Error;
  for (fs::directory_iterator Entry("/proc", Error), End; !Error && Entry != End;
       Entry.increment(Error)) {
    const std::string Pid = Entry->path().filename().string();
    if (Pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code Gone;
    const fs::path Cwd = fs::read_symlink(Entry->path() / "cwd", Gone);
    std::string Command = test::ReadTextFile((Entry->path() / "cmdline").string());
    std::replace(Command.begin(), Command.end(), '\0', ' ');
    const bool InFolder =
        !Gone && (Cwd == Folder || Cwd.string().rfind(Folder.string() + "/", 0) == 0);
    if (InFolder || Command.find(Folder.string()) != std::string::npos)
      Found.push_back(Pid + ": " + Command);
  }
  return Found;
}

std::string Joined(const std::vector<std::string>& Lines) {
  std::string Text;
  for (const std::string& Line : Lines) Text += Line + "\n";
  return Text;
}

// Whatever a failed test leaves running in Folder is killed when this goes.
class TKillLeftovers {
 public:
  explicit TKillLeftovers(fs::path Folder) : FFolder(std::move(Folder)) {}
  ~TKillLeftovers() {
    for (const std::string& Process : ProcessesIn(FFolder)) kill(std::stoi(Process), SIGKILL);
  }

 private:
  fs::path FFolder;
};

// What the demo's fixture answer names: "Last, First" and each drug's name by its DIN.
struct TFixtureRx {
  std::string Patient;
  std::map<std::string, std::string> DrugByDin;
};

TFixtureRx FixtureRx() {
  const json Answer = json::parse(
      test::ReadTextFile(std::string(ORVANTA_SOURCE_DIR) + "/tests/fixtures/demo/answer.json"));
  TFixtureRx Rx;
  Rx.Patient = Answer["patient"]["patient_lastname"].get<std::string>() + ", " +
               Answer["patient"]["patient_firstname"].get<std::string>();
  for (const json& Drug : Answer["drugs"])
    Rx.DrugByDin[Drug["din"].get<std::string>()] = Drug["drug_name"].get<std::string>();
  return Rx;
}

std::vector<json> TodoLines(const test::TTempDir& Work) {
  std::vector<json> Lines;
  std::istringstream Text(test::ReadTextFile(Work.File("kroll-todos.jsonl")));
  for (std::string Line; std::getline(Text, Line);) Lines.push_back(json::parse(Line));
  return Lines;
}

TEST(EndToEndDemo, EachSampleFaxBecomesTodosForTheFixturesPatientAndDrugsWithTheFaxAttached) {
  test::TTempDir Work;
  TKillLeftovers Leftovers(Work.Path());
  // What another service of this user keeps in its temporary folder while it runs: the
  // demo's service empties only its own as it starts.
  test::TTempDir OtherTemp;
  const std::string OtherFile =
      OtherTemp.File("orvanta-" + std::to_string(getuid()) + "/another_service_page.jpg");
  fs::create_directories(fs::path(OtherFile).parent_path());
  test::WriteTextFile(OtherFile, "page");
  TProcessOptions Options;
  Options.Args = DemoArgs(Work);
  Options.ExtraEnv = {{"TMPDIR", OtherTemp.Path().string()}};
  Options.TimeoutMs = 240000;
  const TProcessResult Result = RunProcess(Options);
  ASSERT_TRUE(Result.Started) << Result.ErrorText;
  EXPECT_FALSE(Result.TimedOut);
  ASSERT_EQ(Result.ExitCode, 0) << Result.Output << Result.ErrorOutput << "service.log:\n"
                                << test::ReadTextFile(Work.File("service.log"));
  EXPECT_EQ(Joined(ProcessesIn(Work.Path())), "");
  EXPECT_TRUE(fs::exists(OtherFile));
  // A folder given to the demo stays.
  const std::string Closing = "Everything the demo started has stopped.\n";
  EXPECT_TRUE(Result.Output.size() >= Closing.size() &&
              Result.Output.compare(Result.Output.size() - Closing.size(), Closing.size(),
                                    Closing) == 0)
      << Result.Output;

  const TFixtureRx Rx = FixtureRx();
  ASSERT_EQ(Rx.DrugByDin.size(), 2u);
  const std::vector<json> Todos = TodoLines(Work);
  ASSERT_EQ(Todos.size(), 4u) << Result.Output;
  // Each document's to-dos share the script image made of that document.
  std::map<int, std::set<std::string>> DinsByImage;
  std::set<int> TodoIds;
  for (const json& Todo : Todos) {
    SCOPED_TRACE(Todo.dump());
    TodoIds.insert(Todo["todo_id"].get<int>());
    EXPECT_EQ(Todo["patient"]["name"], Rx.Patient);
    EXPECT_GT(Todo["patient"]["id"].get<int>(), 0) << "matched in the catalogue";
    const std::string Din = Todo["drug"]["din"].get<std::string>();
    ASSERT_TRUE(Rx.DrugByDin.count(Din));
    EXPECT_EQ(Todo["drug"]["generic_name"], Rx.DrugByDin.at(Din));
    EXPECT_GT(Todo["drug"]["id"].get<int>(), 0) << "matched in the catalogue";
    ASSERT_TRUE(Todo["script_image"].is_object());
    EXPECT_GT(Todo["script_image"]["bytes"].get<int>(), 0);
    DinsByImage[Todo["script_image"]["id"].get<int>()].insert(Din);
  }
  EXPECT_EQ(TodoIds.size(), 4u);
  ASSERT_EQ(DinsByImage.size(), 2u);
  for (const auto& [Image, Dins] : DinsByImage) EXPECT_EQ(Dins.size(), 2u) << "image " << Image;

  for (const char* Printed : {"prescription.pdf: 2 Kroll to-do(s)", "fax.tif: 2 Kroll to-do(s)"})
    EXPECT_NE(Result.Output.find(Printed), std::string::npos) << Printed << "\n" << Result.Output;
  EXPECT_NE(Result.Output.find("patient      " + Rx.Patient + " (Kroll id "), std::string::npos)
      << Result.Output;
}

TEST(EndToEndDemo, InterruptedMidwayItStopsEverythingItStarted) {
  test::TTempDir Work;
  test::TTempDir OutputDir;
  TKillLeftovers Leftovers(Work.Path());
  const std::string Output = OutputDir.File("demo.out");

  // As from a terminal: SIGINT at its default, the demo leading a process group.
  posix_spawn_file_actions_t Actions;
  posix_spawn_file_actions_init(&Actions);
  posix_spawn_file_actions_addopen(&Actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&Actions, 1, Output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&Actions, 1, 2);
  posix_spawnattr_t Attr;
  posix_spawnattr_init(&Attr);
  sigset_t Signals;
  sigemptyset(&Signals);
  posix_spawnattr_setsigmask(&Attr, &Signals);
  sigaddset(&Signals, SIGINT);
  sigaddset(&Signals, SIGTERM);
  posix_spawnattr_setsigdefault(&Attr, &Signals);
  posix_spawnattr_setpgroup(&Attr, 0);
  posix_spawnattr_setflags(&Attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  // No folder given: the demo makes its own inside TMPDIR and removes it at the end.
  std::vector<std::string> Args = {"bash", kDemo, "--build", ORVANTA_BINARY_DIR};
  std::vector<char*> Argv;
  for (std::string& Arg : Args) Argv.push_back(Arg.data());
  Argv.push_back(nullptr);
  std::vector<std::string> Environment{"TMPDIR=" + Work.Path().string()};
  for (char** Entry = environ; *Entry; ++Entry)
    if (std::string_view(*Entry).rfind("TMPDIR=", 0) != 0) Environment.push_back(*Entry);
  std::vector<char*> Envp;
  for (std::string& Entry : Environment) Envp.push_back(Entry.data());
  Envp.push_back(nullptr);
  pid_t Pid = -1;
  const int SpawnError = posix_spawnp(&Pid, "bash", &Actions, &Attr, Argv.data(), Envp.data());
  posix_spawn_file_actions_destroy(&Actions);
  posix_spawnattr_destroy(&Attr);
  ASSERT_EQ(SpawnError, 0);

  int Status = 0;
  auto Ended = [&] { return waitpid(Pid, &Status, WNOHANG) == Pid; };
  // The service and both fakes run once the first fax is dropped.
  const bool Dropped = test::WaitUntil(
      [&] { return test::ReadTextFile(Output).find("Dropping ") != std::string::npos; }, 120s);
  if (!Dropped) {
    kill(-Pid, SIGKILL);
    test::WaitUntil(Ended);
    FAIL() << test::ReadTextFile(Output);
  }
  const std::vector<std::string> Running = ProcessesIn(Work.Path());
  // The demo itself names no folder on its command line and works elsewhere.
  EXPECT_GE(Running.size(), 3u) << "the two fakes and the service\n" << Joined(Running);

  ASSERT_EQ(kill(Pid, SIGINT), 0);
  ASSERT_TRUE(test::WaitUntil(Ended, 90s)) << test::ReadTextFile(Output);
  ASSERT_TRUE(WIFEXITED(Status));
  EXPECT_EQ(WEXITSTATUS(Status), 130) << test::ReadTextFile(Output);
  EXPECT_EQ(Joined(ProcessesIn(Work.Path())), "") << test::ReadTextFile(Output);
  const std::string Printed = test::ReadTextFile(Output);
  EXPECT_NE(Printed.find("Everything the demo started has stopped, and its folder " +
                         Work.Path().string() + "/orvanta-demo."),
            std::string::npos)
      << Printed;
  EXPECT_NE(Printed.find(" was removed.\n"), std::string::npos) << Printed;
  // Only the demo's own folder: the service's temporary folder also goes into TMPDIR.
  for (const auto& Entry : fs::directory_iterator(Work.Path()))
    EXPECT_NE(Entry.path().filename().string().rfind("orvanta-demo.", 0), 0u) << Entry.path();
}

}  // namespace
}  // namespace orv
