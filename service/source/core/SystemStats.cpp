#include "core/SystemStats.h"

#include <malloc.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "core/StrFormat.h"

namespace orv {

namespace {

using TRep = TDateTime::rep;

int64_t TickMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

TRep NowUtcToMillisecond() {
  return TDateTime(std::chrono::time_point_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now()))
      .time_since_epoch()
      .count();
}

const TRep GProcessStart = NowUtcToMillisecond();
const int64_t GProcessStartTick = TickMs();
std::atomic<TRep> GServiceStart{0};
std::atomic<int64_t> GServiceStartTick{0};

int64_t RoundHalfEven(double Value) {
  const double Floor = std::floor(Value);
  const double Fraction = Value - Floor;
  if (Fraction > 0.5) return static_cast<int64_t>(Floor) + 1;
  if (Fraction < 0.5) return static_cast<int64_t>(Floor);
  return std::fmod(Floor, 2.0) == 0.0 ? static_cast<int64_t>(Floor)
                                      : static_cast<int64_t>(Floor) + 1;
}

// "Key:   1234 kB" lines of a /proc file, values in bytes (plain counts kept as they are).
std::map<std::string, int64_t> ReadProcFigures(const char* FileName) {
  std::map<std::string, int64_t> Figures;
  std::ifstream In(FileName);
  std::string Line;
  while (std::getline(In, Line)) {
    const size_t Colon = Line.find(':');
    if (Colon == std::string::npos) continue;
    std::istringstream Rest(Line.substr(Colon + 1));
    int64_t Value = 0;
    std::string Unit;
    if (!(Rest >> Value)) continue;
    Rest >> Unit;
    Figures[Line.substr(0, Colon)] = Unit == "kB" ? Value * 1024 : Value;
  }
  return Figures;
}

int64_t Figure(const std::map<std::string, int64_t>& Figures, const char* Key) {
  auto Found = Figures.find(Key);
  return Found == Figures.end() ? 0 : Found->second;
}

int64_t OpenDescriptorCount() {
  std::error_code Error;
  int64_t Count = 0;
  for (std::filesystem::directory_iterator Entry("/proc/self/fd", Error), End;
       !Error && Entry != End; Entry.increment(Error)) {
    ++Count;
  }
  if (Error) return 0;
  // The listing includes the descriptor the iterator itself holds open.
  return std::max<int64_t>(Count - 1, 0);
}

// Linux keeps no high-water mark of private memory, so the peak is the highest value
// seen by these statistics since the process started.
std::atomic<int64_t> GPeakPrivateBytes{0};

// Mount point of the file system holding Folder: the longest mount point in
// /proc/self/mountinfo that is Folder or a parent of it (the later entry wins a tie,
// as a later mount hides an earlier one). "" when the table cannot be read.
std::string MountPointOf(const std::filesystem::path& Folder) {
  std::error_code Error;
  const std::string Path = std::filesystem::weakly_canonical(Folder, Error).string();
  if (Error || Path.empty()) return {};
  std::ifstream In("/proc/self/mountinfo");
  std::string Line, Best;
  while (std::getline(In, Line)) {
    std::istringstream Fields(Line);
    std::string Id, Parent, Device, Root, Escaped;
    if (!(Fields >> Id >> Parent >> Device >> Root >> Escaped)) continue;
    // The table writes blanks, tabs, newlines and backslashes as \ and three octal digits.
    std::string MountPoint;
    for (size_t Pos = 0; Pos < Escaped.size(); ++Pos) {
      if (Escaped[Pos] == '\\' && Pos + 3 < Escaped.size()) {
        const std::string Octal = Escaped.substr(Pos + 1, 3);
        if (Octal.find_first_not_of("01234567") == std::string::npos) {
          MountPoint += static_cast<char>(std::stoi(Octal, nullptr, 8));
          Pos += 3;
          continue;
        }
      }
      MountPoint += Escaped[Pos];
    }
    const bool Holds =
        MountPoint == "/" || Path == MountPoint ||
        (Path.size() > MountPoint.size() && Path.compare(0, MountPoint.size(), MountPoint) == 0 &&
         Path[MountPoint.size()] == '/');
    if (Holds && MountPoint.size() >= Best.size()) Best = MountPoint;
  }
  return Best;
}

}  // namespace

TDiskTarget TDiskTarget::Make(std::string ARole, std::string APath) {
  return TDiskTarget{std::move(ARole), std::move(APath)};
}

void MarkServiceStart() {
  GServiceStart.store(NowUtcToMillisecond());
  GServiceStartTick.store(TickMs());
}

TDateTime ServiceStartTimeUtc() { return TDateTime(TDateTime::duration(GServiceStart.load())); }

int64_t GetServiceUptimeSeconds() {
  int64_t Start = GServiceStartTick.load();
  if (Start == 0) Start = GProcessStartTick;
  if (Start == 0) return 0;
  return (TickMs() - Start) / 1000;
}

TDateTime GetProcessStartUtc() { return TDateTime(TDateTime::duration(GProcessStart)); }

TDateTime GetServiceStartUtc() {
  const TRep Start = GServiceStart.load();
  return Start == 0 ? GetProcessStartUtc() : TDateTime(TDateTime::duration(Start));
}

std::string FormatStatsTimestamp(TDateTime Time) {
  if (Time == TDateTime{}) return {};
  return FormatDateTime("yyyy-mm-ddThh:nn:ss", Time, true);
}

int GetUtcOffsetMinutes() {
  tzset();  // picks up a change of the machine's time zone while the service runs
  const std::time_t Now = std::time(nullptr);
  std::tm Local{};
  if (localtime_r(&Now, &Local) == nullptr) return 0;
  return static_cast<int>(RoundHalfEven(static_cast<double>(Local.tm_gmtoff) / 60.0));
}

std::string ProcessMemoryJson() {
  const auto Status = ReadProcFigures("/proc/self/status");
  if (Status.empty()) {
    return Format(
        "{\"working_set\":0,\"peak_working_set\":0,\"private_bytes\":0,\"peak_private_bytes\":0,"
        "\"handle_count\":%d}",
        OpenDescriptorCount());
  }
  const int64_t Private = Figure(Status, "VmData");
  int64_t Peak = GPeakPrivateBytes.load();
  while (Private > Peak && !GPeakPrivateBytes.compare_exchange_weak(Peak, Private)) {
  }
  // Windows names, Linux figures: the working set is the resident set (VmRSS, peak
  // VmHWM); private bytes are the private writable mappings that count against the
  // commit limit (VmData).
  return Format(
      "{\"working_set\":%d,\"peak_working_set\":%d,\"private_bytes\":%d,\"peak_private_bytes\":%d,"
      "\"handle_count\":%d}",
      Figure(Status, "VmRSS"), Figure(Status, "VmHWM"), Private, std::max(Peak, Private),
      OpenDescriptorCount());
}

std::string HostMemoryJson() {
  const auto Info = ReadProcFigures("/proc/meminfo");
  const int64_t Total = Figure(Info, "MemTotal");
  if (Total <= 0) {
    return "{\"total_physical\":0,\"avail_physical\":0,\"load_percent\":0,\"total_commit\":0,"
           "\"avail_commit\":0}";
  }
  const int64_t Available = Figure(Info, "MemAvailable");
  const int64_t CommitLimit = Figure(Info, "CommitLimit");
  const int64_t Load =
      RoundHalfEven(100.0 * static_cast<double>(Total - Available) / static_cast<double>(Total));
  return Format(
      "{\"total_physical\":%d,\"avail_physical\":%d,\"load_percent\":%d,\"total_commit\":%d,"
      "\"avail_commit\":%d}",
      Total, Available, std::clamp<int64_t>(Load, 0, 100), CommitLimit,
      std::max<int64_t>(CommitLimit - Figure(Info, "Committed_AS"), 0));
}

std::string HeapMemoryJson() {
  // glibc counts allocated chunks only by bytes, so the three classes map to what
  // mallinfo2 keeps apart:
  //   small  = fast-bin chunks (smblks, fsmblks): small requests held for quick reuse;
  //   medium = the arenas' ordinary chunks: ordblks (free chunks in the bins) and
  //            uordblks (bytes allocated from the arenas);
  //   large  = requests served by their own mapping (hblks, hblkhd).
  const struct mallinfo2 Info = mallinfo2();
  const auto SmallBytes = static_cast<int64_t>(Info.fsmblks);
  const auto MediumBytes = static_cast<int64_t>(Info.uordblks);
  const auto LargeBytes = static_cast<int64_t>(Info.hblkhd);
  return Format(
      "{\"small_blocks\":%d,\"small_bytes\":%d,\"medium_blocks\":%d,\"medium_bytes\":%d,\"large_"
      "blocks\":%d,"
      "\"large_bytes\":%d,\"total_bytes\":%d}",
      static_cast<int64_t>(Info.smblks), SmallBytes, static_cast<int64_t>(Info.ordblks),
      MediumBytes, static_cast<int64_t>(Info.hblks), LargeBytes,
      SmallBytes + MediumBytes + LargeBytes);
}

std::string MemoryStatsJson() {
  return Format("{\"process\":%s,\"host\":%s,\"heap\":%s}", ProcessMemoryJson(), HostMemoryJson(),
                HeapMemoryJson());
}

std::string DiskFolderOf(const std::string& Path) {
  size_t First = 0, Last = Path.size();
  while (First < Last && static_cast<unsigned char>(Path[First]) <= ' ') ++First;
  while (Last > First && static_cast<unsigned char>(Path[Last - 1]) <= ' ') --Last;
  if (First == Last) return {};
  try {
    std::filesystem::path Full =
        std::filesystem::absolute(Path.substr(First, Last - First)).lexically_normal();
    std::string Text = Full.string();
    while (Text.size() > 1 && Text.back() == '/') Text.pop_back();
    Full = Text;
    std::error_code Error;
    if (std::filesystem::is_directory(Full, Error)) return Full.string();
    return Full.parent_path().string();
  } catch (const std::exception&) {
    return {};
  }
}

std::string JsonEscapeText(std::string_view Text) {
  std::string Out;
  Out.reserve(Text.size());
  for (char Ch : Text) {
    if (Ch == '\\' || Ch == '"') {
      Out += '\\';
      Out += Ch;
    } else if (static_cast<unsigned char>(Ch) < 0x20) {
      Out += Format("\\u%04X", static_cast<int>(Ch));
    } else {
      Out += Ch;
    }
  }
  return Out;
}

std::string DisksJson(const std::vector<TDiskTarget>& Targets) {
  struct TDrive {
    std::string MountPoint;
    std::string Roles;
    std::string Folder;
  };
  std::vector<TDrive> Drives;
  for (const TDiskTarget& Target : Targets) {
    const std::string Folder = DiskFolderOf(Target.Path);
    if (Folder.empty()) continue;
    const std::string MountPoint = MountPointOf(Folder);
    if (MountPoint.empty()) continue;
    auto Known = std::find_if(Drives.begin(), Drives.end(),
                              [&](const TDrive& Drive) { return Drive.MountPoint == MountPoint; });
    if (Known == Drives.end()) {
      Drives.push_back({MountPoint, Target.Role, Folder});
    } else if (Known->Roles.find(Target.Role) == std::string::npos) {
      Known->Roles += ", " + Target.Role;
    }
  }
  std::string Out = "[";
  for (size_t Index = 0; Index < Drives.size(); ++Index) {
    if (Index > 0) Out += ",";
    int64_t Free = 0, Total = 0;
    struct statvfs Volume {};
    if (statvfs(Drives[Index].Folder.c_str(), &Volume) == 0) {
      Free = static_cast<int64_t>(Volume.f_bavail) * static_cast<int64_t>(Volume.f_frsize);
      Total = static_cast<int64_t>(Volume.f_blocks) * static_cast<int64_t>(Volume.f_frsize);
    }
    Out += Format("{\"path\":\"%s\",\"role\":\"%s\",\"free\":%d,\"total\":%d}",
                  JsonEscapeText(Drives[Index].MountPoint), JsonEscapeText(Drives[Index].Roles),
                  Free, Total);
  }
  Out += "]";
  return Out;
}

}  // namespace orv
