/*
 * Exercises the RingCentral fax intake against an in-process fake platform: parsing and formatting
 * of UTC timestamps, the settings check, token lifetime, paged listing and its failure paths,
 * download and mark-read retries after a 401, the JSON helpers, which URLs may receive the bearer
 * token, the connection test, and finally the polling worker thread. Settings, cursor and token
 * cache are process-wide, so TRcSetup sets them on construction and clears them on destruction
 * around each case. TRcThreadSetup adds a work queue, a shutdown event and a published store, and
 * starts the thread only when Run is called, after messages, failures and the cursor are arranged.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "core/Logging.h"
#include "core/MiscUtils.h"
#include "fakes/FakeHttpsServer.h"
#include "fakes/FakeRingCentralServer.h"
#include "intake/FaxWorkerThreads.h"
#include "intake/RingCentralSource.h"
#include "intake/WorkerQueue.h"
#include "platform/Event.h"
#include "store/DbProxy.h"
#include "store/DbSqlite.h"

namespace orv {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using std::chrono::sys_days;
using std::chrono::year;
using test::TFakeRcDownload;
using test::TFakeRcMessage;
using test::TFakeRingCentralServer;
using test::TLogCapture;
using test::TTrustTestRoot;
using test::WaitUntil;

// Accepted forms: a trailing Z, no Z, or a space for T all give the same instant; fractions are
// cut to milliseconds, so .123456 gives 123 ms; an offset is taken only after a fraction and is
// then not applied, so .250+05:00 stays 08:09:10.250. A whole-second offset, a doubled Z, a bare
// date, February 29 of a non-leap year, month 13, hour 24, words and empty text all fail.
TEST(RingCentralSource, TryParseIsoUtcDateTable) {
  const auto Day = sys_days{year{2026} / 3 / 1};
  struct TCase {
    const char* Text;
    bool Parses;
    TDateTime Expected;
  };
  const TCase Cases[] = {
      {"2026-03-01T08:09:10Z", true, Day + hours(8) + minutes(9) + seconds(10)},
      {"2026-03-01T08:09:10", true, Day + hours(8) + minutes(9) + seconds(10)},
      {"2026-03-01 08:09:10", true, Day + hours(8) + minutes(9) + seconds(10)},
      {"2026-03-01T08:09:10.5Z", true,
       Day + hours(8) + minutes(9) + seconds(10) + milliseconds(500)},
      {"2026-03-01T08:09:10.123456Z", true,
       Day + hours(8) + minutes(9) + seconds(10) + milliseconds(123)},
      {"2026-03-01T08:09:10.250+05:00", true,
       Day + hours(8) + minutes(9) + seconds(10) + milliseconds(250)},
      {"2024-02-29T00:00:00Z", true, sys_days{year{2024} / 2 / 29}},
      {"2026-03-01T08:09:10+05:00", false, {}},
      {"2026-03-01T08:09:10ZZ", false, {}},
      {"2026-03-01", false, {}},
      {"2026-02-29T00:00:00Z", false, {}},
      {"2026-13-01T00:00:00Z", false, {}},
      {"2026-03-01T24:00:00Z", false, {}},
      {"not a date", false, {}},
      {"", false, {}},
  };
  for (const TCase& Case : Cases) {
    // Value is compared only when the case parses, so what a failed call leaves in it is not part
    // of what is checked.
    TDateTime Value{};
    EXPECT_EQ(TryParseIsoUtcDate(Case.Text, Value), Case.Parses) << Case.Text;
    if (Case.Parses) {
      EXPECT_EQ(Value, Case.Expected) << Case.Text;
    }
  }
}

TEST(RingCentralSource, FormatIsUtcWithSecondsAndZ) {
  const TDateTime Value =
      sys_days{year{2026} / 1 / 2} + hours(3) + minutes(4) + seconds(5) + milliseconds(678);
  // Milliseconds are dropped, not rounded: 05.678 prints as 05, so the value parsed back is 678 ms
  // earlier than the original.
  EXPECT_EQ(FormatIsoUtcDate(Value), "2026-01-02T03:04:05Z");
  TDateTime Back{};
  ASSERT_TRUE(TryParseIsoUtcDate(FormatIsoUtcDate(Value), Back));
  EXPECT_EQ(Back, Value - milliseconds(678));
}

TEST(RingCentralSource, ConfiguredNeedsClientIdSecretAndJwtToken) {
  TRingCentralSettings Full;
  Full.ClientId = "id";
  Full.ClientSecret = "secret";
  Full.JwtToken = "jwt";
  EXPECT_TRUE(Full.Configured());
  // Pointers to members let one loop clear each required field in turn from a full copy, showing
  // that any single missing field makes Configured false.
  for (std::string TRingCentralSettings::*Field :
       {&TRingCentralSettings::ClientId, &TRingCentralSettings::ClientSecret,
        &TRingCentralSettings::JwtToken}) {
    TRingCentralSettings Missing = Full;
    (Missing.*Field).clear();
    EXPECT_FALSE(Missing.Configured());
  }
}

TEST(RingCentralSource, InitialCursorIsAnHourAgo) {
  // The accepted window is one hour to one hour plus 5 s, leaving slack for the time between the
  // cursor being computed and the clock being read here.
  const auto Age = std::chrono::system_clock::now() - InitialRingCentralCursor();
  EXPECT_GE(Age, minutes(60));
  EXPECT_LT(Age, minutes(60) + seconds(5));
}

// ---- Token, listing, download and marking read against the fake platform -------------

// The fake platform with the settings pointing at it, its root trusted, no cached token, no
// cursor and the service log captured with debug lines on.
struct TRcSetup {
  TRcSetup() {
    TRingCentralSettings Settings;
    Settings.ServerUrl = Fake.ServerUrl();
    // Runs after ServerUrl is set so it works from the fake's address; the credentials that follow
    // are the fake's own constants, which it accepts.
    DeriveRingCentralAddresses(Settings);
    Settings.ClientId = TFakeRingCentralServer::kClientId;
    Settings.ClientSecret = TFakeRingCentralServer::kClientSecret;
    Settings.JwtToken = TFakeRingCentralServer::kJwt;
    SetRingCentralSettings(Settings);
    // A cursor or token left by an earlier case would change what is listed and how many token
    // requests the fake counts, so both start cleared.
    SetRingCentralCursor({});
    ClearRingCentralAuth();
    SetLogDebug(true);
  }
  // Restores the process-wide state before the members are destroyed, so no later case inherits
  // this fake's settings, cursor or token.
  ~TRcSetup() {
    SetLogDebug(false);
    ClearRingCentralAuth();
    SetRingCentralSettings({});
    SetRingCentralCursor({});
  }
  TRcSetup(const TRcSetup&) = delete;
  TRcSetup& operator=(const TRcSetup&) = delete;

  void Add(const std::string& Id, const std::string& CreationTime) {
    TFakeRcMessage Message;
    Message.Id = Id;
    Message.CreationTime = CreationTime;
    Message.Pdf = "%PDF-1.4 fax " + Id;
    Fake.AddMessage(Message);
  }
  // EarliestFailed and Complete are members handed to PullFaxes so tests can read them afterwards;
  // EarliestFailed stays at zero when no fax failed.
  TFaxInfoList Pull() { return PullFaxes(EarliestFailed, Complete); }
  static std::vector<std::string> Names(const TFaxInfoList& Items) {
    std::vector<std::string> Out;
    for (const auto& Item : Items) Out.push_back(Item->GetName());
    return Out;
  }

  // Members are built in this order and destroyed in reverse after the destructor body, so the
  // trusted root and the log capture outlive the fake server.
  TTrustTestRoot Trust;
  TLogCapture Capture;
  TFakeRingCentralServer Fake;
  TDateTime EarliestFailed{};
  bool Complete = false;
};

// A string that fails to parse records a test failure and yields the zero time, so a mistyped case
// cannot pass unnoticed.
TDateTime Utc(const char* Text) {
  TDateTime Value{};
  EXPECT_TRUE(TryParseIsoUtcDate(Text, Value)) << Text;
  return Value;
}

// The logged life is the smaller of expires_in and 300 s, with 300 when the field is absent: 3600
// gives 300, 100 stays 100. A 30 s token sits within the 30 s renewal margin, so it is never
// valid: EnsureRingCentralAuth requests another (2 requests in all) and still returns false, while
// a valid token is reused (1 request).
TEST(RingCentralSource, TokenLifeIsCappedAtFiveMinutesAndRenewedThirtySecondsEarly) {
  struct TCase {
    std::optional<int> ExpiresIn;
    const char* Line;
    bool Valid;
  };
  const TCase Cases[] = {
      {3600, "RingCentral: authenticated, token valid for 300 s (capped)", true},
      {std::nullopt, "RingCentral: authenticated, token valid for 300 s (capped)", true},
      {100, "RingCentral: authenticated, token valid for 100 s (capped)", true},
      // Inside the 30 s margin: taken, but never counted as valid.
      {30, "RingCentral: authenticated, token valid for 30 s (capped)", false},
  };
  for (const TCase& Case : Cases) {
    TRcSetup Setup;
    Setup.Fake.SetTokenLife(Case.ExpiresIn);
    AuthenticateRingCentral();
    EXPECT_TRUE(Setup.Capture.Has(Case.Line)) << Setup.Capture.Text();
    EXPECT_EQ(IsRingCentralTokenValid(), Case.Valid) << Case.Line;
    // gtest evaluates the streamed message only when the check fails, so front() is reached only
    // when Refusals is not empty.
    EXPECT_TRUE(Setup.Fake.Refusals().empty()) << Setup.Fake.Refusals().front();
    // A valid token is reused; an invalid one is asked for again.
    EXPECT_EQ(EnsureRingCentralAuth(), Case.Valid);
    EXPECT_EQ(Setup.Fake.TokenRequests(), Case.Valid ? 1 : 2);
  }
}

// A wrong secret makes the token request fail with HTTP 400. Clearing the JWT afterwards leaves
// the settings unconfigured, so Pull returns nothing without any new token request.
TEST(RingCentralSource, RefusedCredentialsLeaveNoValidToken) {
  TRcSetup Setup;
  TRingCentralSettings Settings = GetRingCentralSettings();
  Settings.ClientSecret = "wrong";
  SetRingCentralSettings(Settings);
  EXPECT_FALSE(EnsureRingCentralAuth());
  EXPECT_TRUE(Setup.Capture.Has("RingCentral: authentication exception: HTTP error 400"))
      << Setup.Capture.Text();
  // Without credentials nothing is asked and the poll is skipped.
  Settings.JwtToken.clear();
  SetRingCentralSettings(Settings);
  const int Asked = Setup.Fake.TokenRequests();
  EXPECT_TRUE(Setup.Pull().empty());
  EXPECT_EQ(Setup.Fake.TokenRequests(), Asked);
  EXPECT_TRUE(Setup.Capture.Has("RingCentral: not authenticated, skipping poll"));
}

// Messages are added out of time order (at :03, :01 and :02.5) and come back sorted oldest first.
// The message id fills both SourceFilename and FaxNumber, the To number fills Filename and the
// From number CallerNumber, and the creation time keeps its half second.
TEST(RingCentralSource, ListingGivesWorkItemsOldestFirst) {
  TRcSetup Setup;
  Setup.Add("300", "2026-03-01T10:00:03.000Z");
  Setup.Add("100", "2026-03-01T10:00:01.000Z");
  TFakeRcMessage Message;
  Message.Id = "200";
  Message.CreationTime = "2026-03-01T10:00:02.5Z";
  Message.From = "+14165550123";
  Message.To = "+19055550199";
  Message.Pages = 3;
  Message.Pdf = "%PDF-1.7 two";
  Setup.Fake.AddMessage(Message);
  SetRingCentralCursor(Utc("2026-03-01T09:00:00Z"));

  const TFaxInfoList Items = Setup.Pull();
  EXPECT_TRUE(Setup.Complete);
  EXPECT_EQ(Setup.EarliestFailed, TDateTime{});
  ASSERT_EQ(TRcSetup::Names(Items), (std::vector<std::string>{"100", "200", "300"}));
  const TFaxInfo& Two = *Items[1];
  EXPECT_EQ(std::string(Two.Image.begin(), Two.Image.end()), "%PDF-1.7 two");
  EXPECT_EQ(Two.SourceFilename, "200");
  EXPECT_EQ(Two.FaxNumber, "200");
  EXPECT_EQ(Two.Filename, "+19055550199");
  EXPECT_EQ(Two.CallerNumber, "+14165550123");
  EXPECT_EQ(Two.PageCount, 3);
  EXPECT_EQ(Two.FaxDate, Utc("2026-03-01T10:00:02.500Z"));
  EXPECT_EQ(Two.State, TFaxState::None);
  // The first page's query, in its order.
  ASSERT_EQ(Setup.Fake.ListQueries().size(), 1u);
  // All three fit on one page of 100, so there is a single query; its parameter order is fixed and
  // the colons of the cursor are percent-encoded.
  EXPECT_EQ(Setup.Fake.ListQueries()[0],
            "messageType=Fax&direction=Inbound&readStatus=Unread&dateFrom=2026-03-01T09%3A00%3A00Z&"
            "perPage=100");
}

// Worked cases: 5 messages at 2 per page take 3 requests (2, 2, 1) and finish; 10 at 1 per page
// take exactly 10 and finish; 12 at 1 per page stop after 10 requests with 10 items, log the
// attempt at page 11 without sending it, and report the listing incomplete.
TEST(RingCentralSource, PagesAreFollowedToTheEndButNeverPastTheTenth) {
  struct TCase {
    int Messages;
    int PageSize;
    int ListRequests;
    bool Complete;
  };
  const TCase Cases[] = {{5, 2, 3, true}, {10, 1, 10, true}, {12, 1, 10, false}};
  for (const TCase& Case : Cases) {
    TRcSetup Setup;
    Setup.Fake.SetPageSize(Case.PageSize);
    for (int Index = 0; Index < Case.Messages; ++Index)
      Setup.Add(
          std::to_string(1000 + Index),
          "2026-03-01T10:00:" + std::string(Index < 10 ? "0" : "") + std::to_string(Index) + "Z");
    const TFaxInfoList Items = Setup.Pull();
    EXPECT_EQ(Setup.Fake.ListRequests(), Case.ListRequests) << Case.Messages;
    EXPECT_EQ(Setup.Complete, Case.Complete) << Case.Messages;
    EXPECT_EQ(static_cast<int>(Items.size()), std::min(Case.Messages, 10 * Case.PageSize));
    EXPECT_EQ(Setup.Capture.Has("RingCentral: fetching page 11..."), !Case.Complete);
    EXPECT_EQ(Setup.Capture.Has("RingCentral: listing incomplete (page cap or fetch failure); "
                                "cursor will not advance this poll"),
              !Case.Complete);
  }
}

// A 500 status and a body that is not JSON both end the poll before any fax is taken. A next-page
// link on a host outside the server's domain is refused, so only the one fax from the first page
// is kept. Each case logs the incomplete line, which keeps the cursor where it was.
TEST(RingCentralSource, ListingFailuresEndThePollIncomplete) {
  struct TCase {
    const char* Name;
    void (*Arrange)(TFakeRingCentralServer& Fake);
    const char* Line;  // "" when only the incomplete line is expected
    size_t Items;
  };
  const TCase Cases[] = {
      {"500", [](TFakeRingCentralServer& Fake) { Fake.SetListStatus(500); },
       "RingCentral: list faxes failed (HTTP 500): HTTP error 500", 0},
      {"not JSON", [](TFakeRingCentralServer& Fake) { Fake.SetListNotJson(true); }, "", 0},
      {"next page elsewhere",
       [](TFakeRingCentralServer& Fake) {
         Fake.SetPageSize(1);
         Fake.SetNextPageHost("evil.example.net");
       },
       "RingCentral: next page address "
       "https://evil.example.net/restapi/v1.0/account/~/extension/~/message-store?"
       "direction=Inbound&messageType=Fax&page=2&perPage=100&readStatus=Unread is not on the "
       "RingCentral server, "
       "ending poll",
       1},
  };
  for (const TCase& Case : Cases) {
    TRcSetup Setup;
    Setup.Add("1", "2026-03-01T10:00:01Z");
    Setup.Add("2", "2026-03-01T10:00:02Z");
    Case.Arrange(Setup.Fake);
    const TFaxInfoList Items = Setup.Pull();
    EXPECT_FALSE(Setup.Complete) << Case.Name;
    EXPECT_EQ(Items.size(), Case.Items) << Case.Name;
    if (*Case.Line) {
      EXPECT_TRUE(Setup.Capture.Has(Case.Line)) << Case.Name << "\n" << Setup.Capture.Text();
    }
    EXPECT_TRUE(
        Setup.Capture.Has("RingCentral: listing incomplete (page cap or fetch failure); cursor "
                          "will not advance this poll"))
        << Case.Name;
  }
}

// A record that is not a JSON object stops the poll as an unexpected failure, logged once: only
// "new" is taken, "old" is never downloaded, and the listing counts as incomplete.
TEST(RingCentralSource, ARecordThatIsNotAnObjectEndsThePoll) {
  TRcSetup Setup;
  Setup.Add("new", "2026-03-01T10:00:02Z");
  Setup.Add("old", "2026-03-01T10:00:01Z");
  Setup.Fake.SetStrayRecord("42");
  const TFaxInfoList Items = Setup.Pull();
  EXPECT_FALSE(Setup.Complete);
  EXPECT_EQ(TRcSetup::Names(Items), std::vector<std::string>{"new"});
  EXPECT_EQ(Setup.Fake.Downloads("old"), 0);
  EXPECT_EQ(Setup.Capture.CountContaining("RingCentral: poll failed unexpectedly: "), 1u)
      << Setup.Capture.Text();
}

// The token was valid when revoked, so the first listing gets a 401; the source re-authenticates
// once (2 token requests in all), retries and completes with the fax.
TEST(RingCentralSource, ListingRetriesOnceWithANewTokenAfter401) {
  TRcSetup Setup;
  Setup.Add("1", "2026-03-01T10:00:01Z");
  ASSERT_TRUE(EnsureRingCentralAuth());
  Setup.Fake.RevokeTokens();
  const TFaxInfoList Items = Setup.Pull();
  EXPECT_TRUE(Setup.Complete);
  EXPECT_EQ(Items.size(), 1u);
  EXPECT_EQ(Setup.Fake.TokenRequests(), 2);
  EXPECT_EQ(
      Setup.Capture.CountContaining("RingCentral: list returned 401, forcing re-auth and retrying"),
      1u);
}

// A download that gets a 401 once triggers one re-auth and a second download; the fax is then
// taken, so EarliestFailed stays at zero.
TEST(RingCentralSource, DownloadRetriesOnceWithANewTokenAfter401) {
  TRcSetup Setup;
  Setup.Add("1", "2026-03-01T10:00:01Z");
  Setup.Fake.SetDownload("1", TFakeRcDownload::Unauthorized401Once);
  const TFaxInfoList Items = Setup.Pull();
  ASSERT_EQ(Items.size(), 1u);
  EXPECT_EQ(Setup.Fake.Downloads("1"), 2);
  EXPECT_EQ(Setup.Fake.TokenRequests(), 2);
  EXPECT_TRUE(Setup.Capture.Has(
      "RingCentral: download returned 401 for fax 1, forcing re-auth and retrying"));
  EXPECT_EQ(Setup.EarliestFailed, TDateTime{});
}

// With the cursor at 10:00:00, the fax at exactly that time is skipped without a download, since
// only strictly newer ones count. The 500 download leaves "broken" out and sets EarliestFailed to
// its creation time, yet the listing stays complete. The TIFF-only fax is skipped without counting
// as failed, and the content type is compared without regard to case, so Application/PDF is taken.
TEST(RingCentralSource, MessagesSkippedOrHeldBack) {
  TRcSetup Setup;
  SetRingCentralCursor(Utc("2026-03-01T10:00:00Z"));
  Setup.Add("at-cursor", "2026-03-01T10:00:00.000Z");
  Setup.Add("ok-1", "2026-03-01T10:00:01Z");
  Setup.Add("broken", "2026-03-01T10:00:02Z");
  Setup.Add("ok-3", "2026-03-01T10:00:03Z");
  TFakeRcMessage Tiff;
  Tiff.Id = "tiff-only";
  Tiff.CreationTime = "2026-03-01T10:00:04Z";
  Tiff.ContentType = "image/tiff";
  Setup.Fake.AddMessage(Tiff);
  TFakeRcMessage Upper;
  Upper.Id = "upper";
  Upper.CreationTime = "2026-03-01T10:00:05Z";
  Upper.ContentType = "Application/PDF";
  Upper.Pdf = "%PDF upper";
  Setup.Fake.AddMessage(Upper);
  Setup.Fake.SetDownload("broken", TFakeRcDownload::Fail500);

  const TFaxInfoList Items = Setup.Pull();
  EXPECT_TRUE(Setup.Complete);
  EXPECT_EQ(TRcSetup::Names(Items), (std::vector<std::string>{"ok-1", "ok-3", "upper"}));
  EXPECT_EQ(Setup.EarliestFailed, Utc("2026-03-01T10:00:02Z"));
  EXPECT_TRUE(Setup.Capture.Has("RingCentral: fax tiff-only has no PDF attachment, skipping"));
  EXPECT_TRUE(Setup.Capture.Has(
      "RingCentral: skipping fax at-cursor (creationTime not newer than cursor)"));
  EXPECT_TRUE(Setup.Capture.Has("RingCentral: failed to download fax broken (HTTP 500, 0 bytes)"));
  EXPECT_EQ(Setup.Fake.Downloads("at-cursor"), 0);
}

// A creation time that does not parse, a whole-second offset included, gives the current time,
// bounded here by clock reads before and after Pull. With a fraction the offset form parses and
// the offset is dropped, as in the timestamp table above.
TEST(RingCentralSource, UnreadableCreationTimeIsTheCurrentTime) {
  struct TCase {
    const char* CreationTime;
    bool Now;
  };
  const TCase Cases[] = {{"2026-03-01T10:00:00+02:00", true},
                         {"yesterday", true},
                         {"", true},
                         {"2026-03-01T10:00:00.5+02:00", false}};
  for (const TCase& Case : Cases) {
    TRcSetup Setup;
    Setup.Add("1", Case.CreationTime);
    const auto Before = std::chrono::system_clock::now();
    const TFaxInfoList Items = Setup.Pull();
    const auto After = std::chrono::system_clock::now();
    ASSERT_EQ(Items.size(), 1u) << Case.CreationTime;
    if (Case.Now) {
      EXPECT_GE(Items[0]->FaxDate, Before) << Case.CreationTime;
      EXPECT_LE(Items[0]->FaxDate, After) << Case.CreationTime;
    } else {
      EXPECT_EQ(Items[0]->FaxDate, Utc("2026-03-01T10:00:00.500Z"));
    }
  }
}

// The first attachment whose contentType is application/pdf in any case wins, and a numeric id is
// turned into text (3 becomes "3"). When attachments is missing, is not an array, or holds no such
// object, both outputs are set to empty.
TEST(RingCentralSource, FindPdfAttachmentTable) {
  struct TCase {
    const char* Json;
    const char* Uri;
    const char* Id;
  };
  const TCase Cases[] = {
      {R"({"attachments":[{"contentType":"image/tiff","uri":"t","id":"1"},{"contentType":"APPLICATION/pdf","uri":"p","id":"2"}]})",
       "p", "2"},
      {R"({"attachments":[{"contentType":"application/pdf","uri":"a","id":3},{"contentType":"application/pdf","uri":"b"}]})",
       "a", "3"},
      {R"({"attachments":[{"contentType":"text/plain","uri":"t"}]})", "", ""},
      {R"({"attachments":{"contentType":"application/pdf","uri":"t"}})", "", ""},
      {R"({"attachments":["application/pdf"]})", "", ""},
      {R"({})", "", ""},
  };
  for (const TCase& Case : Cases) {
    // Seeded with "old" so the empty expectations prove the outputs are cleared rather than left
    // as they were.
    std::string Uri = "old", Id = "old";
    FindPdfAttachment(nlohmann::ordered_json::parse(Case.Json), Uri, Id);
    EXPECT_EQ(Uri, Case.Uri) << Case.Json;
    EXPECT_EQ(Id, Case.Id) << Case.Json;
  }
}

// Only navigation.nextPage.uri with both levels as objects yields a link; a string nextPage, an
// array navigation, only previousPage, or no navigation at all give empty text.
TEST(RingCentralSource, NextPageUriTable) {
  struct TCase {
    const char* Json;
    const char* Uri;
  };
  const TCase Cases[] = {
      {R"({"navigation":{"nextPage":{"uri":"https://x/2"}}})", "https://x/2"},
      {R"({"navigation":{"nextPage":"https://x/2"}})", ""},
      {R"({"navigation":[{"nextPage":{"uri":"https://x/2"}}]})", ""},
      {R"({"navigation":{"previousPage":{"uri":"https://x/0"}}})", ""},
      {R"({"records":[]})", ""},
  };
  for (const TCase& Case : Cases)
    EXPECT_EQ(NextPageUri(nlohmann::ordered_json::parse(Case.Json)), Case.Uri) << Case.Json;
}

// The bearer goes only over https, to the server's host or any host under the server's host with
// its first label removed, compared without case and with the default port allowed. Hosts that
// merely end in the same letters, that parent followed by another domain, user-info before an @
// (escaped or not), and other schemes are refused. A server one label below a top-level domain has
// no shared parent. IP addresses must match exactly, though the port may differ.
TEST(RingCentralSource, OnlyTheServersHostOrItsSiblingsGetTheBearer) {
  struct TCase {
    const char* Url;
    const char* Server;
    bool Allowed;
  };
  const TCase Cases[] = {
      {"https://platform.ringcentral.com/restapi/v1.0/x", "https://platform.ringcentral.com", true},
      {"https://media.ringcentral.com/restapi/v1.0/x", "https://platform.ringcentral.com", true},
      {"https://MEDIA.RingCentral.com:443/x", "https://platform.ringcentral.com", true},
      {"https://a.b.ringcentral.com/x", "https://platform.ringcentral.com", true},
      {"http://media.ringcentral.com/x", "https://platform.ringcentral.com", false},
      {"https://ringcentral.com.evil.net/x", "https://platform.ringcentral.com", false},
      {"https://evilringcentral.com/x", "https://platform.ringcentral.com", false},
      {"https://platform.ringcentral.com@evil.net/x", "https://platform.ringcentral.com", false},
      {"https://evil.net\\@platform.ringcentral.com/x", "https://platform.ringcentral.com", false},
      {"https://platform.example.com/x", "https://api.example.com", true},
      // A server directly under a top-level domain has no siblings to share.
      {"https://other.com/x", "https://example.com", false},
      {"https://127.0.0.1:8443/x", "https://127.0.0.1:9443", true},
      {"https://127.0.0.2/x", "https://127.0.0.1", false},
      {"https://0.0.1/x", "https://127.0.0.1", false},
      {"ftp://platform.ringcentral.com/x", "https://platform.ringcentral.com", false},
      {"", "https://platform.ringcentral.com", false},
  };
  for (const TCase& Case : Cases)
    EXPECT_EQ(IsRingCentralPeerUrl(Case.Url, Case.Server), Case.Allowed)
        << Case.Url << " from " << Case.Server;
}

TEST(RingCentralSource, MarkReadPutsReadStatusAndRetriesOnceAfter401) {
  TRcSetup Setup;
  Setup.Add("42", "2026-03-01T10:00:01Z");
  // An empty id fails and is never recorded by the fake as marked.
  EXPECT_FALSE(MarkRingCentralRead(""));
  EXPECT_TRUE(MarkRingCentralRead("42"));
  // After revoking, the next mark-read gets a 401 and is retried once after re-auth; an unknown id
  // gets a 404 and returns false.
  Setup.Fake.RevokeTokens();
  Setup.Add("43", "2026-03-01T10:00:02Z");
  EXPECT_TRUE(MarkRingCentralRead("43"));
  EXPECT_EQ(Setup.Fake.MarkedRead(), (std::vector<std::string>{"42", "43"}));
  EXPECT_TRUE(Setup.Capture.Has(
      "RingCentral: mark-read returned 401 for fax 43, forcing re-auth and retrying"));
  EXPECT_TRUE(Setup.Fake.Refusals().empty());
  EXPECT_FALSE(MarkRingCentralRead("no-such-fax"));
  EXPECT_TRUE(Setup.Capture.Has("RingCentral: mark-read failed for fax no-such-fax (HTTP 404)"));
}

// Pending counts only faxes strictly after the cursor: with faxes at :01 and :02, a cursor at :01
// gives 1 and one at 11:00 gives 0. Failures return false with Pending 0 and a message naming the
// step; a body that is not JSON reads as no response despite HTTP 200. A success sets Message to
// empty.
TEST(RingCentralSource, ConnectionTestTable) {
  struct TCase {
    const char* Name;
    void (*Arrange)(TFakeRingCentralServer& Fake, TRingCentralSettings& Settings);
    bool Ok;
    int Pending;
    const char* Message;
  };
  const TCase Cases[] = {
      {"fine", [](TFakeRingCentralServer&, TRingCentralSettings&) {}, true, 2, ""},
      // Only what the poller would fetch counts: faxes after the cursor, not one at it.
      {"from the cursor",
       [](TFakeRingCentralServer&, TRingCentralSettings&) {
         SetRingCentralCursor(Utc("2026-03-01T10:00:01Z"));
       },
       true, 1, ""},
      {"cursor past every fax",
       [](TFakeRingCentralServer&, TRingCentralSettings&) {
         SetRingCentralCursor(Utc("2026-03-01T11:00:00Z"));
       },
       true, 0, ""},
      {"not configured",
       [](TFakeRingCentralServer&, TRingCentralSettings& Settings) { Settings.ClientId.clear(); },
       false, 0, "Not configured"},
      {"bad secret",
       [](TFakeRingCentralServer&, TRingCentralSettings& Settings) {
         Settings.ClientSecret = "wrong";
       },
       false, 0, "Auth failed: HTTP error 400"},
      {"listing 500",
       [](TFakeRingCentralServer& Fake, TRingCentralSettings&) { Fake.SetListStatus(500); }, false,
       0, "HTTP error 500"},
      {"not JSON",
       [](TFakeRingCentralServer& Fake, TRingCentralSettings&) { Fake.SetListNotJson(true); },
       false, 0, "No response (HTTP 200)"},
  };
  for (const TCase& Case : Cases) {
    TRcSetup Setup;
    Setup.Add("1", "2026-03-01T10:00:01Z");
    Setup.Add("2", "2026-03-01T10:00:02Z");
    TRingCentralSettings Settings = GetRingCentralSettings();
    Case.Arrange(Setup.Fake, Settings);
    SetRingCentralSettings(Settings);
    // Seeded with -1 and "old" so each case proves both outputs are written.
    int Pending = -1;
    std::string Message = "old";
    EXPECT_EQ(TestRingCentralConnection(Pending, Message), Case.Ok) << Case.Name;
    EXPECT_EQ(Pending, Case.Pending) << Case.Name;
    EXPECT_EQ(Message, Case.Message) << Case.Name;
    // The test leaves the thread's token cache alone.
    EXPECT_FALSE(IsRingCentralTokenValid()) << Case.Name;
  }
}

// ---- The polling thread: hand-off, marking read and the cursor --------------------------

struct TRcThreadSetup : TRcSetup {
  explicit TRcThreadSetup(int QueueSize) : Queue(QueueSize) {}
  // Kept apart from the constructor so a test can add messages, set failures, the cursor or a
  // store before the thread starts.
  void Run() { Thread = std::make_unique<TRingCentralWorkerThread>(&Queue, &Shutdown, 60000); }
  test::TPublishedStore Published;
  TWorkerQueue Queue;
  TEvent Shutdown{true};
  // Declared last, so it is destroyed first, before the queue, the store and the base's fake
  // server that it uses.
  std::unique_ptr<TRingCentralWorkerThread> Thread;
};

// With room for one item, f1 is queued and marked read and the cursor moves to its creation time;
// f2 finds the queue full, and the single "queue full" line shows the hand-off stops there rather
// than trying f3 to f5, which stay unread along with f2.
TEST(RingCentralSource, FullQueueStopsTheHandOffAndHoldsTheCursorAtTheLastAcceptedFax) {
  TRcThreadSetup Setup(1);
  for (int Index = 1; Index <= 5; ++Index)
    Setup.Add("f" + std::to_string(Index), "2026-03-01T10:00:0" + std::to_string(Index) + "Z");
  SetRingCentralCursor(Utc("2026-03-01T09:00:00Z"));
  Setup.Run();
  ASSERT_TRUE(WaitUntil([&] { return Setup.Capture.CountContaining("queue full") > 0; }))
      << Setup.Capture.Text();
  ASSERT_TRUE(WaitUntil([&] { return GetRingCentralCursor() == Utc("2026-03-01T10:00:01Z"); }))
      << FormatIsoUtcDate(GetRingCentralCursor());
  Setup.Thread.reset();
  EXPECT_EQ(Setup.Fake.MarkedRead(), std::vector<std::string>{"f1"});
  EXPECT_EQ(Setup.Queue.GetQueueSize(), 1);
  EXPECT_TRUE(Setup.Capture.Has("RingCentral worker: found 5 new fax(es)"));
  EXPECT_TRUE(
      Setup.Capture.Has("RingCentral worker: queue full, leaving fax f2 Unread for next poll"));
  EXPECT_EQ(Setup.Capture.CountContaining("queue full"), 1u);
}

// A listed fax whose stored document went on (its mark-read did not come through) is marked
// read as a repeat, not queued, and does not hold the cursor back. One whose stored document
// was taken no further is queued as that document (not stored again), then marked read.
TEST(RingCentralSource, StoredFaxListedAgainIsMarkedReadAsARepeatOrQueuedAsItsDocument) {
  TRcThreadSetup Setup(10);
  // Stores a document row as an earlier poll would have, with the given state, and returns its
  // document id.
  auto Earlier = [&](const std::string& Id, TFaxState State) {
    auto Item = std::make_unique<TFaxInfo>();
    Item->SetName(Id);
    Item->SetDocumentID(NewGuidString());
    Item->Source = TWorkItemSource::wsRingCentral;
    Item->SourceFilename = Id;
    Item->State = State;
    Setup.Published.Store().InsertDoc(*Item);
    return Item->GetDocumentID();
  };
  // m2 in state Uplink went on past storage; m3 in state None was stored and taken no further.
  Earlier("m2", TFaxState::Uplink);
  const std::string Waiting = Earlier("m3", TFaxState::None);
  Setup.Add("m1", "2026-03-01T10:00:01Z");
  Setup.Add("m2", "2026-03-01T10:00:02Z");
  Setup.Add("m3", "2026-03-01T10:00:03Z");
  SetRingCentralCursor(Utc("2026-03-01T09:00:00Z"));
  Setup.Run();
  ASSERT_TRUE(WaitUntil([&] { return GetRingCentralCursor() == Utc("2026-03-01T10:00:03Z"); }))
      << Setup.Capture.Text();
  Setup.Thread.reset();
  // All three are marked read and the cursor reaches m3's time, so the repeat does not hold it
  // back. The queue holds m1 and m3's stored document but not m2, and the store has the two
  // earlier rows plus m1: 3.
  EXPECT_EQ(Setup.Fake.MarkedRead(), (std::vector<std::string>{"m1", "m2", "m3"}));
  EXPECT_EQ(Setup.Queue.GetQueueSize(), 2);
  EXPECT_FALSE(Setup.Queue.HoldsSourceFile(TWorkItemSource::wsRingCentral, "m2"));
  EXPECT_TRUE(Setup.Queue.IsDocInQueue(Waiting));
  EXPECT_TRUE(Setup.Capture.Has("RingCentral worker: fax m2 was taken in before (repeat); marking "
                                "it read, not storing it again"))
      << Setup.Capture.Text();
  EXPECT_TRUE(Setup.Capture.Has("RingCentral worker: fax m3 was stored before (doc " + Waiting +
                                ") and taken no further; queueing that document, not storing it "
                                "again"))
      << Setup.Capture.Text();
  // Only m1 was new.
  EXPECT_EQ(Setup.Capture.CountContaining(": inserted into database and row ID: "), 1u);
  EXPECT_EQ(Setup.Published.Store().GetDocCount(""), 3);
}

// A store that fails to insert the fax of one message id (a full disk, say).
class TRefusingStore : public TSQLiteModel {
 public:
  TRefusingStore(const std::string& File, std::string Refused)
      : TSQLiteModel(File, "refusing-key"), FRefused(std::move(Refused)) {}
  // Throws for the one refused source id and stores every other fax through the base class, so
  // only that fax's insert fails.
  int32_t InsertDoc(const TFaxInfo& Info) override {
    if (Info.SourceFilename == FRefused) throw std::runtime_error("disk I/O error");
    return TSQLiteModel::InsertDoc(Info);
  }

 private:
  const std::string FRefused;
};

// A fax that cannot be stored is neither queued nor marked read, and holds the cursor back
// to just before it; the faxes around it go on.
TEST(RingCentralSource, AFaxThatCannotBeStoredStaysUnreadAndHoldsTheCursorBack) {
  TRcThreadSetup Setup(10);
  Setup.Add("m1", "2026-03-01T10:00:01Z");
  Setup.Add("m2", "2026-03-01T10:00:02Z");
  Setup.Add("m3", "2026-03-01T10:00:03Z");
  test::TTempDir Dir;
  // InitConnection runs before the store is published, and PublishDatabaseModel takes ownership
  // through the moved pointer.
  auto Refusing = std::make_unique<TRefusingStore>(Dir.File("refusing.db"), "m2");
  Refusing->InitConnection();
  PublishDatabaseModel(std::move(Refusing));
  SetRingCentralCursor(Utc("2026-03-01T09:00:00Z"));
  Setup.Run();
  ASSERT_TRUE(WaitUntil([&] { return GetRingCentralCursor() != Utc("2026-03-01T09:00:00Z"); }))
      << Setup.Capture.Text();
  Setup.Thread.reset();
  EXPECT_TRUE(Setup.Capture.Has("RingCentral worker: fax m2 could not be stored, leaving it Unread "
                                "for next poll: disk I/O error"))
      << Setup.Capture.Text();
  EXPECT_EQ(Setup.Fake.MarkedRead(), (std::vector<std::string>{"m1", "m3"}));
  EXPECT_EQ(Setup.Queue.GetQueueSize(), 2);
  EXPECT_FALSE(Setup.Queue.HoldsSourceFile(TWorkItemSource::wsRingCentral, "m2"));
  // The cursor stops 1 ms before m2's creation time, 10:00:02 minus 1 ms giving 10:00:01.999, so
  // m2 is listed again next poll even though m3, after it, was queued and marked read.
  EXPECT_EQ(GetRingCentralCursor(), Utc("2026-03-01T10:00:01.999Z"));
}

TEST(RingCentralSource, CursorNeverPassesAFaxThatWasNotTaken) {
  struct TCase {
    const char* Name;
    int QueueSize;
    const char* FailId;  // download fails
    const char* Dates[3];
    const char* Cursor;  // expected cursor after the poll
    std::vector<std::string> Marked;
  };
  // Worked cases: a failed m2 download holds the cursor at 10:00:01.999 although m3 was taken.
  // With a queue of one and m1 and m2 sharing 10:00:01, m2 is refused and the cursor drops to
  // 10:00:00.999, before the accepted m1 too, since a cursor at their shared time would skip m2.
  // When all are taken the cursor is m3's time.
  const TCase Cases[] = {
      // The second of three fails: the cursor stops just before it though the third was queued.
      {"failed download",
       10,
       "m2",
       {"2026-03-01T10:00:01Z", "2026-03-01T10:00:02Z", "2026-03-01T10:00:03Z"},
       "2026-03-01T10:00:01.999Z",
       {"m1", "m3"}},
      // The refused fax shares its creation time with the accepted one.
      {"refused at the same time",
       1,
       "",
       {"2026-03-01T10:00:01Z", "2026-03-01T10:00:01Z", "2026-03-01T10:00:03Z"},
       "2026-03-01T10:00:00.999Z",
       {"m1"}},
      {"all taken",
       10,
       "",
       {"2026-03-01T10:00:01Z", "2026-03-01T10:00:02Z", "2026-03-01T10:00:03Z"},
       "2026-03-01T10:00:03Z",
       {"m1", "m2", "m3"}},
  };
  for (const TCase& Case : Cases) {
    TRcThreadSetup Setup(Case.QueueSize);
    for (int Index = 0; Index < 3; ++Index)
      Setup.Add("m" + std::to_string(Index + 1), Case.Dates[Index]);
    if (*Case.FailId) Setup.Fake.SetDownload(Case.FailId, TFakeRcDownload::Fail500);
    const TDateTime Start = Utc("2026-03-01T09:00:00Z");
    SetRingCentralCursor(Start);
    Setup.Run();
    ASSERT_TRUE(WaitUntil([&] { return GetRingCentralCursor() != Start; })) << Case.Name << "\n"
                                                                            << Setup.Capture.Text();
    Setup.Thread.reset();
    EXPECT_EQ(GetRingCentralCursor(), Utc(Case.Cursor))
        << Case.Name << ": " << FormatIsoUtcDate(GetRingCentralCursor());
    EXPECT_EQ(Setup.Fake.MarkedRead(), Case.Marked) << Case.Name;
  }
}

// Page size 1 and a next-page link on an outside host leave the listing incomplete after the first
// fax. That fax is still queued and marked read, but the cursor stays at Start.
TEST(RingCentralSource, IncompleteListingMovesNoCursorButMarksTheTakenFaxesRead) {
  TRcThreadSetup Setup(10);
  Setup.Fake.SetPageSize(1);
  Setup.Fake.SetNextPageHost("evil.example.net");
  Setup.Add("a", "2026-03-01T10:00:01Z");
  Setup.Add("b", "2026-03-01T10:00:02Z");
  const TDateTime Start = Utc("2026-03-01T09:00:00Z");
  SetRingCentralCursor(Start);
  Setup.Run();
  // Waits for the mark-read rather than a cursor change, since the cursor is expected never to
  // move here.
  ASSERT_TRUE(Setup.Fake.WaitForMarkedRead(1));
  Setup.Thread.reset();
  EXPECT_EQ(GetRingCentralCursor(), Start);
  EXPECT_EQ(Setup.Queue.GetQueueSize(), 1);
}

// With the download stalled at the fake, destroying the thread must return within 5 s and queue
// nothing; the destroyed line confirms the destructor ran to its end.
TEST(RingCentralSource, StoppingTheThreadAbandonsASlowDownload) {
  TRcThreadSetup Setup(10);
  Setup.Add("slow", "2026-03-01T10:00:01Z");
  Setup.Fake.SetDownload("slow", TFakeRcDownload::Slow);
  Setup.Run();
  ASSERT_TRUE(Setup.Fake.WaitForSlowDownload());
  const auto Begin = std::chrono::steady_clock::now();
  Setup.Thread.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - Begin, std::chrono::seconds(5));
  EXPECT_EQ(Setup.Queue.GetQueueSize(), 0);
  EXPECT_TRUE(Setup.Capture.Has("RingCentral worker thread destroyed"));
}

// The fake never answers the listing; destroying the thread still returns within 5 s, no download
// is started, and the cursor keeps the zero value TRcSetup gave it.
TEST(RingCentralSource, StoppingTheThreadAbandonsASilentListing) {
  TRcThreadSetup Setup(10);
  Setup.Add("1", "2026-03-01T10:00:01Z");
  Setup.Fake.SetListSilent(true);
  Setup.Run();
  ASSERT_TRUE(Setup.Fake.WaitForListRequests(1));
  const auto Begin = std::chrono::steady_clock::now();
  Setup.Thread.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - Begin, std::chrono::seconds(5));
  EXPECT_EQ(Setup.Fake.Downloads("1"), 0);
  EXPECT_EQ(GetRingCentralCursor(), TDateTime{});
}

TEST(RingCentralSource, ShutdownStopsTheHandOffAndHoldsTheCursorBeforeWhatWasNotHandedOn) {
  TRcThreadSetup Setup(10);
  Setup.Add("1", "2026-03-01T10:00:01Z");
  Setup.Add("2", "2026-03-01T10:00:02Z");
  // The shutdown comes while the second download is under way.
  Setup.Fake.SetDownload("2", TFakeRcDownload::Slow);
  const TDateTime Start = Utc("2026-03-01T09:00:00Z");
  SetRingCentralCursor(Start);
  Setup.Run();
  ASSERT_TRUE(Setup.Fake.WaitForSlowDownload());
  // Setting Shutdown while the second download stalls ends the poll: neither fax is queued or
  // marked read, and the cursor stays at Start.
  Setup.Shutdown.Set();
  ASSERT_TRUE(WaitUntil([&] { return Setup.Capture.Has("RingCentral worker thread finished"); }));
  Setup.Thread.reset();
  EXPECT_EQ(Setup.Queue.GetQueueSize(), 0);
  EXPECT_TRUE(Setup.Fake.MarkedRead().empty());
  EXPECT_EQ(GetRingCentralCursor(), Start);
}

TEST(RingCentralSource, ThreadWithoutCredentialsSkipsEachPoll) {
  TRcThreadSetup Setup(10);
  TRingCentralSettings Settings = GetRingCentralSettings();
  // Clearing the JWT leaves the settings unconfigured, so each poll is skipped before any token
  // request.
  Settings.JwtToken.clear();
  SetRingCentralSettings(Settings);
  Setup.Run();
  ASSERT_TRUE(WaitUntil([&] {
    return Setup.Capture.Has("RingCentral worker: no credentials configured, skipping poll");
  }));
  Setup.Shutdown.Set();
  ASSERT_TRUE(WaitUntil([&] { return Setup.Capture.Has("RingCentral worker thread finished"); }));
  Setup.Thread.reset();
  const std::vector<std::string> Expected{
      "RingCentral worker thread created with 60000ms polling interval",
      "RingCentral worker thread started",
      "RingCentral worker: no credentials configured, skipping poll",
      "RingCentral worker: shutdown/stop signal received",
      "RingCentral worker thread finished",
      "RingCentral worker thread destroyed"};
  std::vector<std::string> Lines;
  // rfind at position 0 is a starts-with test, keeping only the worker's own lines.
  for (const std::string& Line : Setup.Capture.Lines())
    if (Line.rfind("RingCentral worker", 0) == 0) Lines.push_back(Line);
  // The created line may come before or after the thread's first lines.
  std::sort(Lines.begin(), Lines.end());
  std::vector<std::string> Sorted = Expected;
  std::sort(Sorted.begin(), Sorted.end());
  // Sorting both sides ignores order but not counts, so each expected line, the skip line
  // included, must appear exactly once.
  EXPECT_EQ(Lines, Sorted);
  EXPECT_EQ(Setup.Fake.TokenRequests(), 0);
}

}  // namespace
}  // namespace orv
