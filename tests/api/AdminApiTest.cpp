/*
 * Tests the admin API's dispatcher HandleAdminRequest together with the login, logout and token
 * functions it routes to, the access-gate login, the per-address login throttle, the daily prompt
 * access code and the secret masking helpers. Tokens, lock-outs, passwords and the access code are
 * process-wide, so the fixture resets them around every test. Each fixture test also captures the
 * service log through FLog, so it can check the exact messages a lock-out or a failing request
 * writes.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "TestSupport.h"
#include "api/AdminApi.h"
#include "api/AdminLogins.h"
#include "api/PromptAccess.h"
#include "core/IniUtils.h"

namespace orv {
namespace {

using namespace std::chrono;
using nlohmann::json;

// A clean token state and known password and access code for each test.
class AdminApi : public ::testing::Test {
 protected:
  // Reset comes first because tokens and failure counts would otherwise carry over from earlier
  // tests; the empty access code leaves the gate off, as AccessLoginWhileTheGateIsOff checks.
  void SetUp() override {
    ResetAdminAccess();
    SetAdminPassword("Secret-Pass-123");
    SetAccessCode("");
  }
  // The password "orvan" set here is the one LoginDecisions shows is accepted only from loopback
  // peers.
  void TearDown() override {
    ResetAdminAccess();
    SetAdminPassword("orvan");
    SetAccessCode("");
  }

  // value("token", "") yields an empty string when the answer carries no token, so callers can
  // test the result with empty().
  std::string Login(const std::string& Peer = "127.0.0.1") {
    const TAdminAnswer Answer =
        HandleAdminRequest("/admin/login", R"({"password":"Secret-Pass-123"})", "", "", Peer);
    EXPECT_EQ(Answer.Status, 200) << Answer.Response;
    return json::parse(Answer.Response).value("token", "");
  }

  // system_clock counts Unix time, so flooring it to days gives today's UTC date, the day
  // CheckPromptAccessCode compares against.
  static std::string TodaysCode() {
    return PromptAccessCode(year_month_day(floor<days>(system_clock::now())));
  }

  // Constructed with the fixture, so it captures the log from SetUp until the test ends.
  test::TLogCapture FLog;
};

// Each row pins the exact status and body; the token check runs before the route lookup, so an
// unknown route answers 401 without a token and 404 with one.
TEST_F(AdminApi, DispatcherStatusTable) {
  const std::string Token = Login();
  // A token is 36 characters long; later tests rely on this length.
  ASSERT_EQ(Token.size(), 36u);
  const std::string Unlock = R"({"code":")" + TodaysCode() + R"("})";
  // Builds "0" plus 999,999 ",0", so 1,000,000 zeros; with the array and the object around them,
  // the body holds more than 1,000,000 values.
  std::string Zeros = "0";
  for (int Value = 1; Value < 1000000; ++Value) Zeros += ",0";
  struct TCase {
    const char* Path;
    std::string Body;
    bool WithToken;
    int Status;
    const char* Response;
  };
  // Route names are case-sensitive ("/admin/Logout" is 404). Bad JSON takes each route's own
  // failure status: 403 on unlock, 401 on login. A body that parses but is not an object answers
  // 500 on both routes.
  const TCase Cases[] = {
      {"/admin/no/such/route", "{}", false, 401, R"({"error":"Unauthorized"})"},
      {"/admin/no/such/route", "{}", true, 404, R"({"error":"Not found"})"},
      {"/admin/Logout", "{}", true, 404, R"({"error":"Not found"})"},
      {"/admin/prompts/list", "{}", false, 401, R"({"error":"Unauthorized"})"},
      {"/admin/prompts/list", "{}", true, 403, R"({"error":"Prompt access locked"})"},
      {"/admin/prompts/get", "{}", true, 403, R"({"error":"Prompt access locked"})"},
      {"/admin/prompts/set", "{}", true, 403, R"({"error":"Prompt access locked"})"},
      {"/admin/prompts/unlock", R"({"code":"0000000000"})", true, 403,
       R"({"error":"Invalid prompt access code"})"},
      {"/admin/prompts/unlock", "not json", true, 403, R"({"error":"Invalid JSON"})"},
      {"/admin/prompts/unlock", "[1,2]", true, 500,
       R"({"error":"The request body is not a JSON object"})"},
      {"/admin/login", "not json", false, 401, R"({"error":"Invalid JSON"})"},
      {"/admin/login", R"({"password":"wrong"})", false, 401, R"({"error":"Invalid password"})"},
      {"/admin/login", "[]", false, 500, R"({"error":"The request body is not a JSON object"})"},
      // An object of more than 10,000 members is refused before it is read.
      {"/admin/login", test::JsonObjectOfShortKeys(10001), false, 401,
       R"({"error":"Invalid JSON"})"},
      {"/admin/prompts/unlock", test::JsonObjectOfShortKeys(10001), true, 403,
       R"({"error":"Invalid JSON"})"},
      // So is a text of more than 1,000,000 values.
      {"/admin/login", R"({"password":[)" + Zeros + "]}", false, 401, R"({"error":"Invalid JSON"})"},
  };
  for (const TCase& Case : Cases) {
    // Only the first 40 characters go into the trace, so the megabyte-sized bodies do not flood
    // the output.
    SCOPED_TRACE(std::string(Case.Path) + " " + Case.Body.substr(0, 40));
    const TAdminAnswer Answer =
        HandleAdminRequest(Case.Path, Case.Body, Case.WithToken ? Token : "", "", "127.0.0.1");
    EXPECT_EQ(Answer.Status, Case.Status);
    EXPECT_EQ(Answer.Response, Case.Response);
  }
  // Only the two 500 answers are expected in the log, each with its route and the exception text.
  EXPECT_TRUE(
      FLog.Has("Admin API error on /admin/prompts/unlock: The request body is not a JSON object"));
  EXPECT_TRUE(FLog.Has("Admin API error on /admin/login: The request body is not a JSON object"));

  // Today's code trades the admin token for a separate prompt token.
  const TAdminAnswer Unlocked =
      HandleAdminRequest("/admin/prompts/unlock", Unlock, Token, "", "127.0.0.1");
  ASSERT_EQ(Unlocked.Status, 200) << Unlocked.Response;
  const std::string PromptToken = json::parse(Unlocked.Response).value("token", "");
  EXPECT_TRUE(IsPromptTokenValid(PromptToken));
  // With the prompt token the lock is passed; the route itself is not there yet.
  EXPECT_NE(HandleAdminRequest("/admin/prompts/list", "{}", Token, PromptToken, "127.0.0.1").Status,
            403);
}

// Checks that tokens are matched after trimming and without regard to case, and that each logout
// ends only its own token.
TEST_F(AdminApi, TokensAreTrimmedCaseBlindAndLoggedOutOneByOne) {
  const std::string First = Login();
  const std::string Second = Login();
  ASSERT_NE(First, Second);
  std::string Lower = First;
  // The cast to unsigned char keeps tolower defined for bytes above 127.
  for (char& Ch : Lower) Ch = static_cast<char>(std::tolower(static_cast<unsigned char>(Ch)));
  EXPECT_TRUE(IsAdminTokenValid("  " + Lower + " "));
  EXPECT_FALSE(IsAdminTokenValid(""));
  // A token missing one character is refused, so a partial token never counts as a match.
  EXPECT_FALSE(IsAdminTokenValid(First.substr(1)));
  // Tokens of one list are not tokens of another.
  EXPECT_FALSE(IsAccessTokenValid(First));
  EXPECT_FALSE(IsPromptTokenValid(First));

  // Logout ignores its body and needs no peer address; it takes the padded lower-case form of the
  // token and answers "{}".
  EXPECT_EQ(HandleAdminRequest("/admin/logout", "ignored", " " + Lower, "", "").Response, "{}");
  EXPECT_FALSE(IsAdminTokenValid(First));
  EXPECT_TRUE(IsAdminTokenValid(Second));
  // After logout the token is gone, so the logout route refuses it like any other unauthorised
  // call.
  EXPECT_EQ(HandleAdminRequest("/admin/logout", "", First, "", "").Status, 401);
}

TEST_F(AdminApi, PromptTokenOutlivesTheAdminLogout) {
  const std::string Token = Login();
  // The code is sent padded with spaces, which the unlock accepts.
  const TAdminAnswer Unlocked = HandleAdminRequest(
      "/admin/prompts/unlock", R"({"code":" )" + TodaysCode() + R"( "})", Token, "", "");
  const std::string PromptToken = json::parse(Unlocked.Response).value("token", "");
  ASSERT_EQ(PromptToken.size(), 36u);
  AdminLogout(Token);
  EXPECT_TRUE(IsPromptTokenValid(PromptToken));
}

TEST_F(AdminApi, LoginDecisions) {
  struct TCase {
    const char* Configured;
    const char* Sent;
    const char* Peer;
    const char* Error;  // empty: a token comes back
  };
  // An empty configured password accepts nothing, not even an empty one. "orvan" is accepted from
  // any 127.x address, ::1 or an IPv4-mapped loopback, but not from "localhost", an empty peer or
  // any other address.
  const TCase Cases[] = {
      {"Secret-Pass-123", R"({"password":"Secret-Pass-123"})", "203.0.113.7", ""},
      {"Secret-Pass-123", R"({"password":"secret-pass-123"})", "127.0.0.1", "Invalid password"},
      {"", R"({})", "127.0.0.1", "Invalid password"},
      {"", R"({"password":""})", "127.0.0.1", "Invalid password"},
      {"orvan", R"({"password":"orvan"})", "127.0.0.1", ""},
      {"orvan", R"({"password":"orvan"})", "127.9.9.9", ""},
      {"orvan", R"({"password":"orvan"})", "::1", ""},
      {"orvan", R"({"password":"orvan"})", "::ffff:127.0.0.1", ""},
      {"orvan", R"({"password":"orvan"})", "192.168.1.20",
       "The built-in password works only on the server itself; change it there"},
      {"orvan", R"({"password":"orvan"})", "::ffff:10.0.0.1",
       "The built-in password works only on the server itself; change it there"},
      {"orvan", R"({"password":"orvan"})", "localhost",
       "The built-in password works only on the server itself; change it there"},
      {"orvan", R"({"password":"orvan"})", "",
       "The built-in password works only on the server itself; change it there"},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(std::string(Case.Configured) + " " + Case.Sent + " from " + Case.Peer);
    // Each row starts without earlier tokens or failures, so one row's failures cannot lock out
    // the next.
    ResetAdminAccess();
    SetAdminPassword(Case.Configured);
    const json Answer = json::parse(AdminLogin(Case.Sent, Case.Peer));
    // An empty Error string marks a row whose login must succeed.
    if (*Case.Error == 0) {
      EXPECT_TRUE(IsAdminTokenValid(Answer.value("token", "")));
    } else {
      EXPECT_EQ(Answer.value("error", ""), Case.Error);
      EXPECT_FALSE(Answer.contains("token"));
    }
  }
}

TEST_F(AdminApi, FiveFailuresLockTheAddressOut) {
  for (int Attempt = 0; Attempt < 5; ++Attempt)
    EXPECT_EQ(HandleAdminRequest("/admin/login", R"({"password":"guess"})", "", "", "198.51.100.4")
                  .Response,
              R"({"error":"Invalid password"})");
  // After five failures even the right password is refused, with status 401.
  const TAdminAnswer Locked = HandleAdminRequest(
      "/admin/login", R"({"password":"Secret-Pass-123"})", "", "", "198.51.100.4");
  EXPECT_EQ(Locked.Status, 401);
  EXPECT_EQ(Locked.Response, R"({"error":"Too many failed logins; try again in 5 minutes"})");
  // A failure during the lock-out does not start it again, so its log line appears only once.
  HandleAdminRequest("/admin/login", R"({"password":"guess"})", "", "", "198.51.100.4");
  EXPECT_EQ(FLog.CountContaining("refused for 5 minutes"), 1u);
  EXPECT_TRUE(
      FLog.Has("Admin: logins from 198.51.100.4 refused for 5 minutes after 5 failed attempts"));
  // Another address is not affected.
  EXPECT_FALSE(Login("198.51.100.5").empty());
}

TEST_F(AdminApi, LoginsUnderAnotherHostNameAreCountedApartFromThisMachine) {
  SetAccessCode("gate-code-2024");
  const TPeer Rebound = TPeer::FromRequest("127.0.0.1", "evil.test");
  const TPeer Here = TPeer::FromRequest("127.0.0.1", "localhost");
  // Six failures on each of the admin and access logins, one more than the five that lock an
  // address out.
  for (int Attempt = 0; Attempt < 6; ++Attempt) {
    HandleAdminRequest("/admin/login", R"({"password":"guess"})", "", "", Rebound);
    AccessLogin(R"({"code":"guess"})", Rebound);
  }
  EXPECT_EQ(AdminLogin(R"({"password":"Secret-Pass-123"})", Rebound),
            R"({"error":"Too many failed logins; try again in 5 minutes"})");
  EXPECT_EQ(AccessLogin(R"({"code":"gate-code-2024"})", Rebound),
            R"({"error":"Too many failed logins; try again in 5 minutes"})");
  EXPECT_TRUE(FLog.Has("Admin: logins from 127.0.0.1 under another host name refused for 5 "
                       "minutes after 5 failed attempts"))
      << FLog.Text();
  // This machine itself still logs in...
  EXPECT_FALSE(Login("127.0.0.1").empty());
  EXPECT_TRUE(IsAccessTokenValid(
      json::parse(AccessLogin(R"({"code":"gate-code-2024"})", Here)).value("token", "")));
  // ...and its own failures still lock it out.
  for (int Attempt = 0; Attempt < 5; ++Attempt)
    HandleAdminRequest("/admin/login", R"({"password":"guess"})", "", "", Here);
  // Five failures of its own lock out the "localhost" peer under the plain address key, as the log
  // line below shows.
  EXPECT_EQ(AdminLogin(R"({"password":"Secret-Pass-123"})", Here),
            R"({"error":"Too many failed logins; try again in 5 minutes"})");
  EXPECT_TRUE(
      FLog.Has("Admin: logins from 127.0.0.1 refused for 5 minutes after 5 failed attempts"));
}

// The built-in password sent from anywhere but this machine is refused and counts as a failed
// login, so five such attempts lock that peer out.
TEST_F(AdminApi, TheBuiltInPasswordFromAnotherMachineCountsAsAFailedLogin) {
  SetAdminPassword("orvan");
  const std::string BuiltIn =
      R"({"error":"The built-in password works only on the server itself; change it there"})";
  for (const TPeer& Peer : {TPeer("198.51.100.7"), TPeer::FromRequest("127.0.0.1", "evil.test")}) {
    // LockOutKey gives the text the log uses for the peer, which the check below compares against.
    SCOPED_TRACE(Peer.LockOutKey());
    for (int Attempt = 0; Attempt < 5; ++Attempt) {
      const TAdminAnswer Answer =
          HandleAdminRequest("/admin/login", R"({"password":"orvan"})", "", "", Peer);
      EXPECT_EQ(Answer.Status, 401);
      EXPECT_EQ(Answer.Response, BuiltIn);
    }
    EXPECT_EQ(AdminLogin(R"({"password":"orvan"})", Peer),
              R"({"error":"Too many failed logins; try again in 5 minutes"})");
    EXPECT_TRUE(FLog.Has("Admin: logins from " + Peer.LockOutKey() +
                         " refused for 5 minutes after 5 failed attempts"));
  }
  // The server itself is not touched by either.
  EXPECT_TRUE(IsAdminTokenValid(
      json::parse(AdminLogin(R"({"password":"orvan"})", "127.0.0.1")).value("token", "")));
}

TEST_F(AdminApi, AccessLoginHasTheSameLockOut) {
  SetAccessCode("gate-code-2024");
  // A non-empty access code turns the gate on.
  ASSERT_TRUE(IsAccessGateEnabled());
  for (int Attempt = 0; Attempt < 5; ++Attempt)
    EXPECT_EQ(AccessLogin(R"({"code":"nope"})", "198.51.100.9"),
              R"({"error":"Invalid access code"})");
  EXPECT_EQ(AccessLogin(R"({"code":"gate-code-2024"})", "198.51.100.9"),
            R"({"error":"Too many failed logins; try again in 5 minutes"})");
  EXPECT_TRUE(
      FLog.Has("Access: logins from 198.51.100.9 refused for 5 minutes after 5 failed attempts"));
  // The admin login of that address is counted apart.
  EXPECT_FALSE(Login("198.51.100.9").empty());

  const std::string Token =
      json::parse(AccessLogin(R"({"code":"gate-code-2024"})", "198.51.100.10")).value("token", "");
  EXPECT_TRUE(IsAccessTokenValid(Token));
  // Access logout also trims the token and answers "{}".
  EXPECT_EQ(AccessLogout(" " + Token), "{}");
  EXPECT_FALSE(IsAccessTokenValid(Token));
}

TEST_F(AdminApi, AccessLoginWhileTheGateIsOff) {
  EXPECT_FALSE(IsAccessGateEnabled());
  // With the gate off, every code is refused as invalid, even an empty one.
  EXPECT_EQ(AccessLogin(R"({"code":""})", "127.0.0.1"), R"({"error":"Invalid access code"})");
  EXPECT_EQ(AccessLogin(R"({})", "127.0.0.1"), R"({"error":"Invalid access code"})");
  EXPECT_EQ(AccessLogin("nonsense", "127.0.0.1"), R"({"error":"Invalid JSON"})");
  // AccessLogin called directly lets the exception for a non-object body out; the table above
  // shows HandleAdminRequest turning that error into 500 on its routes.
  EXPECT_THROW(AccessLogin("[1]", "127.0.0.1"), std::exception);
}

TEST_F(AdminApi, ClearingAndKeepingTokens) {
  SetAccessCode("gate-code-2024");
  const std::string Access =
      json::parse(AccessLogin(R"({"code":"gate-code-2024"})", "")).value("token", "");
  const std::string Mine = Login();
  const std::string Other = Login();
  // KeepOnlyAdminToken ends every admin token but the one given and leaves access tokens alone;
  // ClearAccessTokens then ends the access tokens.
  KeepOnlyAdminToken(Mine);
  EXPECT_TRUE(IsAdminTokenValid(Mine));
  EXPECT_FALSE(IsAdminTokenValid(Other));
  EXPECT_TRUE(IsAccessTokenValid(Access));
  ClearAccessTokens();
  EXPECT_FALSE(IsAccessTokenValid(Access));
}

TEST(AdminLogins, ThrottleWindowAndLockOutExpire) {
  // The throttle reads time only through the injected function, so the test moves Now by hand,
  // starting at the clock's epoch.
  TLoginThrottle::TClock::time_point Now{};
  TLoginThrottle Throttle([&] { return Now; });
  // Failures spread wider than the window never add up to a lock-out.
  for (int Attempt = 0; Attempt < 8; ++Attempt) {
    EXPECT_FALSE(Throttle.RecordFailure("a"));
    // With 76 s between failures, any five in a row span 4 × 76 = 304 s, just over five minutes,
    // so none of them lock the address.
    Now += seconds(76);
  }
  EXPECT_FALSE(Throttle.IsLockedOut("a"));
  for (int Attempt = 0; Attempt < 4; ++Attempt) EXPECT_FALSE(Throttle.RecordFailure("b"));
  // The fifth failure inside the window is the one that reports the new lock-out.
  EXPECT_TRUE(Throttle.RecordFailure("b"));
  EXPECT_TRUE(Throttle.IsLockedOut("b"));
  // Failures while locked out do not start the lock-out again.
  EXPECT_FALSE(Throttle.RecordFailure("b"));
  // The lock-out lasts exactly five minutes from the fifth failure: still on at 4:59, off at 5:00.
  Now += minutes(5) - seconds(1);
  EXPECT_TRUE(Throttle.IsLockedOut("b"));
  Now += seconds(1);
  EXPECT_FALSE(Throttle.IsLockedOut("b"));
  // Once the lock-out has expired, a new failure does not lock the address again at once.
  EXPECT_FALSE(Throttle.RecordFailure("b"));
}

TEST(AdminLogins, ThrottleForgetsTheOldestAddressWhenFull) {
  TLoginThrottle::TClock::time_point Now{};
  TLoginThrottle Throttle([&] { return Now; });
  for (int Attempt = 0; Attempt < 4; ++Attempt) Throttle.RecordFailure("first");
  for (size_t Index = 0; Index < TLoginThrottle::kMaxAddresses; ++Index) {
    // Each filler fails 1 ms later than the last, so "first" is strictly the oldest entry when the
    // table reaches kMaxAddresses.
    Now += milliseconds(1);
    Throttle.RecordFailure("filler-" + std::to_string(Index));
  }
  // "first" was forgotten: its fifth failure is its first again.
  EXPECT_FALSE(Throttle.RecordFailure("first"));
}

TEST(AdminLogins, ConstantTimeEqualsAndLoopbackPeers) {
  EXPECT_TRUE(ConstantTimeEquals("abc", "abc"));
  EXPECT_TRUE(ConstantTimeEquals("", ""));
  EXPECT_FALSE(ConstantTimeEquals("abc", "abd"));
  // Strings of different lengths are never equal, even when one is a prefix of the other.
  EXPECT_FALSE(ConstantTimeEquals("abc", "abcd"));
  EXPECT_FALSE(ConstantTimeEquals("abc", ""));
  // The comparison uses the whole std::string, embedded NUL included, not just the part up to the
  // NUL.
  EXPECT_FALSE(ConstantTimeEquals(std::string("a\0b", 3), "a"));

  // Accepted forms are any 127.x address, ::1 with or without brackets, and IPv4-mapped loopback.
  // Host names, link-local addresses and a trailing space are all refused, so the peer text is not
  // trimmed.
  for (const char* Peer : {"127.0.0.1", "127.255.0.3", "::1", "[::1]", "::ffff:127.0.0.1"})
    EXPECT_TRUE(IsLoopbackPeer(Peer)) << Peer;
  for (const char* Peer : {"", "localhost", "128.0.0.1", "10.0.0.1", "::2", "::ffff:10.1.1.1",
                           "fe80::1", "127.0.0.1 "})
    EXPECT_FALSE(IsLoopbackPeer(Peer)) << Peer;
}

TEST(PromptAccess, CodeOfADayAndItsNeighbours) {
  EXPECT_EQ(PromptAccessCode(year_month_day(year(2024), month(1), day(2))), "EDD037D907");
  const TDateTime Noon = sys_days(year_month_day(year(2024), month(1), day(2))) + hours(12);
  const auto CodeOf = [](int Day) {
    return PromptAccessCode(year_month_day(year(2024), month(1), day(Day)));
  };
  // Codes are ten characters long. The check trims whitespace, ignores case and accepts the codes
  // of the day before and after, so around the 2nd it accepts days 1 to 3 but not the 4th or the
  // last day of the previous year.
  EXPECT_TRUE(CheckPromptAccessCode("EDD037D907", Noon));
  EXPECT_TRUE(CheckPromptAccessCode("  edd037d907\t", Noon));
  EXPECT_TRUE(CheckPromptAccessCode(CodeOf(1), Noon));
  EXPECT_TRUE(CheckPromptAccessCode(CodeOf(3), Noon));
  EXPECT_FALSE(CheckPromptAccessCode(CodeOf(4), Noon));
  EXPECT_FALSE(CheckPromptAccessCode(
      PromptAccessCode(year_month_day(year(2023), month(12), day(31))), Noon));
  EXPECT_FALSE(CheckPromptAccessCode("", Noon));
  // A nine-character prefix of the right code is refused.
  EXPECT_FALSE(CheckPromptAccessCode("EDD037D90", Noon));
  // The UTC day counts: one second before midnight UTC of the 2nd, the 4th is two days away.
  EXPECT_FALSE(CheckPromptAccessCode(
      CodeOf(4), sys_days(year_month_day(year(2024), month(1), day(3))) - seconds(1)));
  // At midnight UTC of the 3rd, the 4th is the next day, so its code now passes.
  EXPECT_TRUE(
      CheckPromptAccessCode(CodeOf(4), sys_days(year_month_day(year(2024), month(1), day(3)))));
}

// Values under 16 characters are fully masked; from 16 on, only the last four stay, so 20
// characters become 16 asterisks and "mnop". Length is counted in UTF-8 characters, not bytes: the
// two-byte sequences count as one each, giving 12 asterisks for 16 characters.
TEST_F(AdminApi, MaskSecretAndMaskedValues) {
  const struct {
    std::string Value;
    std::string Masked;
  } Cases[] = {
      {"", ""},
      {"abcdefgh", "********"},
      {"abcdefghij", "**********"},
      {"abcdefghijklmno", "***************"},
      {"abcdefghijklmnop", "************mnop"},
      {"0123456789abcdefXYZW", "****************XYZW"},
      {"ab\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9ijklmnopqr",
       "************"
       "opqr"},
      {"abcdefghijkl\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9",
       "************\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"},
  };
  for (const auto& Case : Cases) {
    EXPECT_EQ(MaskSecret(Case.Value), Case.Masked) << Case.Value;
    // Every non-empty mask counts as masked; the empty value stays empty and does not.
    EXPECT_EQ(IsMaskedValue(MaskSecret(Case.Value)), !Case.Value.empty()) << Case.Value;
  }
  // "a*" is refused while a lone "*" counts, so in these cases the asterisks must come first.
  EXPECT_FALSE(IsMaskedValue("a*"));
  EXPECT_TRUE(IsMaskedValue("*"));
}

}  // namespace
}  // namespace orv
