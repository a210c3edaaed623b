/*
 * Serves the administration routes of the three cloud fax sources. The read route copies each
 * source's settings snapshot, masks its secrets and URL passwords, and adds the live configured,
 * enabled and running flags. The set route walks a fixed table of flat request members; each row
 * names a source index, an INI key, whether the value is secret, and a setter for that source's
 * in-memory settings. After the table and the poll interval are handled, each source named by any
 * present member is restarted once. The control routes turn the "source" member into an index into
 * kSourceNames and call the fax source manager by that name.
 */
#include "api/AdminFax.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "api/AdminApi.h"
#include "api/AdminBody.h"
#include "core/IniUtils.h"
#include "core/JsonText.h"
#include "core/LogMask.h"
#include "core/Logging.h"
#include "core/MiscUtils.h"
#include "intake/EFaxSource.h"
#include "intake/FaxSourceManager.h"
#include "intake/RingCentralSource.h"
#include "intake/SRFaxSource.h"

namespace orv {

namespace {

using TJson = nlohmann::ordered_json;

// Set requests run one at a time: each reads, changes and replaces whole snapshots.
std::mutex GSetLock;

// The canonical names, also the INI sections, in the order sources are restarted.
constexpr const char* kSourceNames[] = {"srfax", "efax", "ringcentral"};
// Indexed like kSourceNames and used only in log text.
constexpr const char* kSourceTitles[] = {"SRFax", "eFax", "RingCentral"};

// The shortest RingCentral polling interval taken from outside; 0 keeps its meaning (the
// default interval).
constexpr int kMinRingCentralPollMs = 1000;

// Returns the index shared by kSourceNames, kSourceTitles, TFaxRow::Source and SetFax's Touched
// array. The final return is reached only for a value outside the three listed enumerators.
int SourceIndex(TFaxSourceKind Kind) {
  switch (Kind) {
    case TFaxSourceKind::SRFax:
      return 0;
    case TFaxSourceKind::EFax:
      return 1;
    case TFaxSourceKind::RingCentral:
      return 2;
  }
  return 0;
}

// One flat member of the set route.
struct TFaxRow {
  // The flat JSON member that SetFax looks up in the request.
  const char* Member;
  int Source;  // index into kSourceNames
  // The key under the INI section kSourceNames[Source]; StoredUrl also matches rows by it.
  const char* Key;
  // When set, a submitted masked value is ignored, so the stored secret stays.
  bool Secret;
  // Receives the accepted text after it is written to the INI file.
  std::function<void(const std::string&)> Apply;
};

// The table is built once, on the first call. Its order is the order in which members of one
// request are written.
const std::vector<TFaxRow>& FaxRows() {
  static const std::vector<TFaxRow> Rows = {
      {"srfax_access_id", 0, "access_id", false,
       [](const std::string& V) {
         UpdateSRFaxSettings([&](auto& S) { S.AccessId = V; });
       }},
      {"srfax_access_pwd", 0, "access_pwd", true,
       [](const std::string& V) {
         UpdateSRFaxSettings([&](auto& S) { S.AccessPwd = V; });
       }},
      {"srfax_url", 0, "url", false,
       [](const std::string& V) {
         UpdateSRFaxSettings([&](auto& S) { S.Url = V; });
       }},
      {"efax_user_id", 1, "user_id", false,
       [](const std::string& V) {
         UpdateEFaxSettings([&](auto& S) { S.UserId = V; });
       }},
      {"efax_app_id", 1, "app_id", false,
       [](const std::string& V) {
         UpdateEFaxSettings([&](auto& S) { S.AppId = V; });
       }},
      {"efax_api_key", 1, "api_key", true,
       [](const std::string& V) {
         UpdateEFaxSettings([&](auto& S) { S.ApiKey = V; });
       }},
      {"efax_phone", 1, "phone", false,
       [](const std::string& V) {
         UpdateEFaxSettings([&](auto& S) { S.Phone = V; });
       }},
      {"rc_server_url", 2, "server_url", false,
       [](const std::string& V) {
         UpdateRingCentralSettings([&](auto& S) { S.ServerUrl = V; });
       }},
      {"rc_client_id", 2, "client_id", false,
       [](const std::string& V) {
         UpdateRingCentralSettings([&](auto& S) { S.ClientId = V; });
       }},
      {"rc_client_secret", 2, "client_secret", true,
       [](const std::string& V) {
         UpdateRingCentralSettings([&](auto& S) { S.ClientSecret = V; });
       }},
      {"rc_jwt_token", 2, "jwt_token", true,
       [](const std::string& V) {
         UpdateRingCentralSettings([&](auto& S) { S.JwtToken = V; });
       }},
      {"rc_read_status", 2, "read_status", false,
       [](const std::string& V) {
         UpdateRingCentralSettings([&](auto& S) { S.ReadStatus = V; });
       }},
  };
  return Rows;
}

// Fills the three live flags for GetFaxJson; Name must be one of kSourceNames.
void AddState(TJson& Object, const char* Name) {
  Object["configured"] = IsFaxSourceConfigured(Name);
  Object["enabled"] = IsFaxSourceEnabled(Name);
  Object["running"] = IsFaxSourceRunning(Name);
}

// The answer of the control routes, which has no "configured" flag.
TJson StateJson(const char* Name) {
  return TJson{{"running", IsFaxSourceRunning(Name)}, {"enabled", IsFaxSourceEnabled(Name)}};
}

// The source a control route names, or the refusal to answer.
struct TNamedSource {
  // Meaningful only when Error is empty.
  int Index = 0;
  std::string Error;
};

// Trimming is used only for the emptiness test, so the untrimmed text reaches ParseFaxSourceName.
// For example, {"source": "  "} gives "source is required", and a missing body member reads the
// same way if MemberText yields empty text.
TNamedSource SourceOf(const std::string& Body) {
  TJson Request;
  if (!ParseAdminBody(Body, Request)) return {0, "Invalid JSON"};
  const std::string Value = MemberText(Request, "source");
  if (TrimBlanks(Value).empty()) return {0, "source is required"};
  const std::optional<TFaxSourceKind> Kind = ParseFaxSourceName(Value);
  if (!Kind) return {0, "Unknown source: " + Value};
  return {SourceIndex(*Kind), ""};
}

// The stored address of a URL row (SRFax url, RingCentral server_url); nothing for others.
std::optional<std::string> StoredUrl(const TFaxRow& Row) {
  // The literal is compared by content through string_view, not by pointer.
  const std::string_view Key = Row.Key;
  if (Row.Source == 0 && Key == "url") return GetSRFaxSettings().Url;
  if (Row.Source == 2 && Key == "server_url") return GetRingCentralSettings().ServerUrl;
  return std::nullopt;
}

}  // namespace

// Each secret appears twice: as masked text, and as a "_set" flag that is true when the stored
// value is non-empty. The page can tell a set secret from an unset one without ever getting the
// value.
std::string GetFaxJson() {
  const TSRFaxSettings SRFax = GetSRFaxSettings();
  TJson SRFaxObject = {{"access_id", SRFax.AccessId},
                       {"access_pwd", MaskSecret(SRFax.AccessPwd)},
                       {"access_pwd_set", !SRFax.AccessPwd.empty()},
                       {"url", MaskUrlPassword(SRFax.Url)}};
  AddState(SRFaxObject, "srfax");
  const TEFaxSettings EFax = GetEFaxSettings();
  TJson EFaxObject = {{"user_id", EFax.UserId},
                      {"app_id", EFax.AppId},
                      {"api_key", MaskSecret(EFax.ApiKey)},
                      {"api_key_set", !EFax.ApiKey.empty()},
                      {"phone", EFax.Phone}};
  AddState(EFaxObject, "efax");
  const TRingCentralSettings RingCentral = GetRingCentralSettings();
  TJson RingCentralObject = {{"server_url", MaskUrlPassword(RingCentral.ServerUrl)},
                             {"client_id", RingCentral.ClientId},
                             {"client_secret", MaskSecret(RingCentral.ClientSecret)},
                             {"client_secret_set", !RingCentral.ClientSecret.empty()},
                             {"jwt_token", MaskSecret(RingCentral.JwtToken)},
                             {"jwt_token_set", !RingCentral.JwtToken.empty()},
                             {"read_status", RingCentral.ReadStatus},
                             {"poll_interval_ms", RingCentral.PollIntervalMs}};
  AddState(RingCentralObject, "ringcentral");
  return ToAsciiJson(
      TJson{{"srfax", SRFaxObject}, {"efax", EFaxObject}, {"ringcentral", RingCentralObject}});
}

std::string SetFax(const std::string& Body) {
  TJson Request;
  // Malformed JSON is refused before the lock is taken, and nothing is written.
  if (!ParseAdminBody(Body, Request)) return AdminErrorJson("Invalid JSON");
  std::lock_guard Guard(GSetLock);
  TAdminRefusals Refusals;
  // A source counts as touched as soon as one of its members is present, even if that value is
  // later refused or found masked, so it still restarts.
  bool Touched[3] = {false, false, false};
  for (const TFaxRow& Row : FaxRows()) {
    const auto It = Request.find(Row.Member);
    if (It == Request.end()) continue;
    Touched[Row.Source] = true;
    const char* Section = kSourceNames[Row.Source];
    // A value CheckedText rejects is noted in Refusals and skipped; the other members still apply.
    const auto Text = CheckedText(Row.Member, *It, Refusals);
    if (!Text) continue;
    // Sending back the masked secret shown by GetFaxJson leaves the stored secret as it was.
    if (Row.Secret && IsMaskedValue(*Text)) {
      LogFmt("Admin: [%s].%s unchanged (masked value submitted)", Section, Row.Key);
      continue;
    }
    // A URL is shown with its password masked: sent back so, the stored one stays.
    if (const auto Stored = StoredUrl(Row); Stored && *Text != *Stored) {
      // Text equal to the masked form of the stored URL means the form was sent back unedited.
      // Text identical to the stored URL skips this block and is simply written again.
      if (*Text == MaskUrlPassword(*Stored)) {
        LogFmt("Admin: [%s].%s unchanged (masked value submitted)", Section, Row.Key);
        continue;
      }
      // A changed URL that still carries a masked password is refused, so the mask is never stored
      // as the password.
      if (HoldsMaskedUrlPassword(*Text)) {
        Refusals.Refuse(Row.Member, kMaskedUrlPasswordRefusal);
        continue;
      }
    }
    // The value is persisted before the live settings are updated.
    WriteConfigValue(Section, Row.Key, *Text);
    Row.Apply(*Text);
  }
  // The poll interval is outside the table because it is an integer. Its presence alone marks
  // RingCentral as touched, even when no integer can be read from it.
  if (const auto It = Request.find("rc_poll_interval_ms"); It != Request.end()) {
    Touched[2] = true;
    if (std::optional<int> Interval = IntegerOf(*It)) {
      // For example, -5 becomes 0 (the default interval), 250 becomes 1000 and 5000 stays 5000.
      const int Ms = *Interval <= 0 ? 0 : std::max(*Interval, kMinRingCentralPollMs);
      WriteConfigValue("ringcentral", "poll_interval_ms", std::to_string(Ms));
      UpdateRingCentralSettings([&](auto& S) { S.PollIntervalMs = Ms; });
    }
  }
  // Sources restart in kSourceNames order, once each, however many of their members changed.
  // RestartFaxSource's result and Message do not reach the answer.
  for (int Index = 0; Index < 3; ++Index) {
    if (!Touched[Index]) continue;
    std::string Message;
    RestartFaxSource(kSourceNames[Index], Message);
    LogFmt("Admin: %s config updated, source restarted", kSourceTitles[Index]);
  }
  // The answer is built from Refusals alone.
  return Refusals.Answer();
}

// Unlike start and stop, a restart leaves the [<source>] enabled key untouched.
std::string RestartFax(const std::string& Body) {
  const TNamedSource Source = SourceOf(Body);
  if (!Source.Error.empty()) return AdminErrorJson(Source.Error);
  const char* Name = kSourceNames[Source.Index];
  std::string Message;
  if (!RestartFaxSource(Name, Message)) return AdminErrorJson(Message);
  LogFmt("Admin: fax source \"%s\" restarted", Name);
  return ToAsciiJson(StateJson(Name));
}

std::string StartFax(const std::string& Body) {
  const TNamedSource Source = SourceOf(Body);
  if (!Source.Error.empty()) return AdminErrorJson(Source.Error);
  const char* Name = kSourceNames[Source.Index];
  std::string Message;
  if (!StartFaxSource(Name, Message)) return AdminErrorJson(Message);
  // The key is written only after the start succeeded.
  WriteConfigValue(Name, "enabled", "yes");
  LogFmt("Admin: fax source \"%s\" started (running=%s)", Name,
         IsFaxSourceRunning(Name) ? "True" : "False");
  return ToAsciiJson(StateJson(Name));
}

std::string StopFax(const std::string& Body) {
  const TNamedSource Source = SourceOf(Body);
  if (!Source.Error.empty()) return AdminErrorJson(Source.Error);
  const char* Name = kSourceNames[Source.Index];
  std::string Message;
  if (!StopFaxSource(Name, Message)) return AdminErrorJson(Message);
  // As with start, the key is written only after the stop succeeded.
  WriteConfigValue(Name, "enabled", "no");
  LogFmt("Admin: fax source \"%s\" stopped", Name);
  return ToAsciiJson(StateJson(Name));
}

std::string TestFax(const std::string& Body) {
  const TNamedSource Source = SourceOf(Body);
  if (!Source.Error.empty()) return AdminErrorJson(Source.Error);
  const char* Name = kSourceNames[Source.Index];
  // The RingCentral test reports into an int, which is copied into Pending afterwards.
  int32_t Pending = 0;
  int RingCentralPending = 0;
  std::string Error;
  bool Ok = false;
  switch (Source.Index) {
    case 0:
      Ok = TestSRFaxConnection(Pending, Error);
      break;
    case 1:
      Ok = TestEFaxConnection(Pending, Error);
      break;
    // Covers index 2, the only remaining index SourceOf can return.
    default:
      Ok = TestRingCentralConnection(RingCentralPending, Error);
      Pending = RingCentralPending;
      break;
  }
  LogFmt("Admin: fax source \"%s\" test -> ok=%s pending=%d %s", Name, Ok ? "True" : "False",
         Pending, Error);
  TJson Answer = {{"ok", Ok}, {"pending", Pending}};
  if (!Ok) Answer["error"] = Error;
  return ToAsciiJson(Answer);
}

}  // namespace orv
