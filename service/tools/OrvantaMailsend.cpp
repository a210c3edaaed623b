// orvanta-mailsend: sends one e-mail through an SMTP server with libcurl, for the
// service's notifications. It accepts the part of the mailsend-go command line that the
// service writes:
//
//   orvanta-mailsend -sub SUBJECT -smtp HOST -port N [-ssl] -fname NAME -f FROM -t TO[,TO...]
//                    [auth -user USER [-pass PASSWORD]] body -file BODYFILE
//                    [attach -file FILE -mime-type TYPE -name NAME]
//
// The password comes from SMTP_USER_PASS unless -pass is given. With -ssl the connection
// is SMTPS; otherwise STARTTLS is used when the server offers it, and is required when a
// login is given and the server is not on loopback (127.0.0.0/8, ::1 or "localhost",
// decided on the parsed host; a host that is not a plain name or address is refused), so
// that a password never crosses the network in clear. Certificates and host names are always verified, against the CA file
// in ORVANTA_CA_FILE when that is set, else the system store. Exit code 0 means the
// server accepted the message; anything else comes with one line on standard error.

#include <curl/curl.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/SmtpHost.h"

namespace {

// Exit codes: 2 for a command line that cannot be used, 1 for a failure while reading the files or
// talking to the server; main maps EUsage to the first and any other exception to the second.
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
// Below the 60 s the service waits for the tool.
constexpr long kTotalTimeoutSec = 50;
// Limits only the connection phase; kTotalTimeoutSec bounds the whole transfer.
constexpr long kConnectTimeoutSec = 20;
// The same 64 MiB limit applies to the body file and to the attachment, each read whole into
// memory.
constexpr size_t kMaxFileBytes = 64u * 1024 * 1024;

// Raised for bad input, so main can tell a usage error from a failed send.
class EUsage : public std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct TMailRequest {
  std::string Subject, Host, Port, FromName, From, To, User, BodyFile;
  std::string AttachFile, AttachMimeType, AttachName;
  std::string Password;
  // Tells an explicit empty -pass apart from no -pass at all, so only the latter falls back to
  // SMTP_USER_PASS.
  bool PasswordGiven = false;
  bool Ssl = false;
  // From Host; filled by ParseArgs.
  orv::TSmtpHost Server;
};

// Walks the arguments once: a bare word auth, body or attach switches the section, and every other
// option then takes the next argument as its value. Each section accepts only its own options, so
// "-file" means the body in body and the attachment in attach. For example, "-smtp h -f a@b -t c@d
// body -file m.txt" leaves Port empty, which then defaults to 587. A later repeat of an option
// overwrites the earlier value.
TMailRequest ParseArgs(int Argc, char** Argv) {
  TMailRequest Request;
  std::string Section;  // "", "auth", "body" or "attach"
  for (int Index = 1; Index < Argc; ++Index) {
    const std::string Arg = Argv[Index];
    if (Arg == "auth" || Arg == "body" || Arg == "attach") {
      Section = Arg;
      continue;
    }
    // -ssl is the only option without a value, and it is accepted only before any section word.
    if (Section.empty() && Arg == "-ssl") {
      Request.Ssl = true;
      continue;
    }
    // Consumes the value here, so an option as the last argument is a usage error rather than a
    // silent no-op.
    if (Index + 1 >= Argc) throw EUsage("missing value after " + Arg);
    const std::string Value = Argv[++Index];
    std::string* Target = nullptr;
    if (Section.empty()) {
      if (Arg == "-sub") Target = &Request.Subject;
      else if (Arg == "-smtp") Target = &Request.Host;
      else if (Arg == "-port") Target = &Request.Port;
      else if (Arg == "-fname") Target = &Request.FromName;
      else if (Arg == "-f") Target = &Request.From;
      else if (Arg == "-t") Target = &Request.To;
    } else if (Section == "auth") {
      if (Arg == "-user") Target = &Request.User;
      if (Arg == "-pass") {
        Target = &Request.Password;
        Request.PasswordGiven = true;
      }
    } else if (Section == "body") {
      if (Arg == "-file") Target = &Request.BodyFile;
    } else if (Arg == "-file") {
      Target = &Request.AttachFile;
    } else if (Arg == "-mime-type") {
      Target = &Request.AttachMimeType;
    } else if (Arg == "-name") {
      Target = &Request.AttachName;
    }
    // Covers both unknown names and known names used in the wrong section, such as -user before
    // auth.
    if (!Target) throw EUsage("unknown option " + Arg + (Section.empty() ? "" : " in " + Section));
    *Target = Value;
  }
  if (Request.Host.empty()) throw EUsage("no -smtp host given");
  // The host is validated before anything else about the request, so a bad host is reported even
  // when other options are missing too.
  const std::optional<orv::TSmtpHost> Server = orv::ParseSmtpHost(Request.Host);
  if (!Server) throw EUsage("bad -smtp host: " + orv::SmtpHostRefusal(Request.Host));
  Request.Server = *Server;
  if (Request.From.empty()) throw EUsage("no -f sender given");
  if (Request.To.empty()) throw EUsage("no -t recipient given");
  if (Request.BodyFile.empty()) throw EUsage("no body -file given");
  // Defaults follow the connection kind: 465 for SMTPS, 587 for the STARTTLS submission port.
  if (Request.Port.empty()) Request.Port = Request.Ssl ? "465" : "587";
  // Accepts only one to five decimal digits; the empty case cannot reach here because of the
  // default above.
  if (Request.Port.find_first_not_of("0123456789") != std::string::npos || Request.Port.size() > 5) {
    throw EUsage("bad -port " + Request.Port);
  }
  // An attachment without -name still gets a file name in its MIME part.
  if (!Request.AttachFile.empty() && Request.AttachName.empty()) Request.AttachName = "attachment";
  if (!Request.PasswordGiven) {
    const char* FromEnv = std::getenv("SMTP_USER_PASS");
    if (FromEnv) Request.Password = FromEnv;
  }
  return Request;
}

// Reads in 64 KiB chunks and gives up as soon as the total passes kMaxFileBytes, so an oversized
// file is read at most one chunk past the limit.
std::string ReadWholeFile(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  if (!In) throw std::runtime_error("cannot read " + Path);
  std::string Data;
  char Chunk[65536];
  // read fails on the last, short chunk, but gcount still holds its bytes; the second test keeps
  // that tail, and the loop ends once a read returns nothing.
  while (In.read(Chunk, sizeof Chunk) || In.gcount() > 0) {
    Data.append(Chunk, static_cast<size_t>(In.gcount()));
    if (Data.size() > kMaxFileBytes) throw std::runtime_error(Path + " is too large");
  }
  return Data;
}

std::string Trimmed(const std::string& Text) {
  const size_t First = Text.find_first_not_of(" \t");
  if (First == std::string::npos) return "";
  return Text.substr(First, Text.find_last_not_of(" \t") - First + 1);
}

// Splits on commas and trims spaces and tabs; empty items are dropped, so "a@b, ,c@d," yields two
// recipients.
std::vector<std::string> SplitRecipients(const std::string& List) {
  std::vector<std::string> Result;
  std::stringstream In(List);
  for (std::string Item; std::getline(In, Item, ',');) {
    Item = Trimmed(Item);
    if (!Item.empty()) Result.push_back(Item);
  }
  return Result;
}

// A header value on one line: a line break in a value could otherwise add headers.
std::string OneLine(const std::string& Text) {
  std::string Result = Text;
  for (char& Ch : Result) {
    if (Ch == '\r' || Ch == '\n') Ch = ' ';
  }
  return Result;
}

// An address as it may stand inside angle brackets.
std::string CheckedAddress(const std::string& Address) {
  // Refuses empty addresses and any character that would end the angle brackets, split a header
  // line or join two addresses.
  if (Address.find_first_of("<>\r\n\" ,") != std::string::npos || Address.empty()) {
    throw EUsage("bad address " + Address);
  }
  return Address;
}

// Tab and every byte outside 0x20 to 0x7E count as not plain, so UTF-8 text always goes through
// encoding.
bool IsPlainAscii(const std::string& Text) {
  for (const unsigned char Ch : Text) {
    if (Ch < 0x20 || Ch > 0x7E) return false;
  }
  return true;
}

// Standard Base64 with padding: every 3 input bytes become 4 digits. A 1- or 2-byte tail is
// padded, for example "Ma" gives Group 0x4D6100, whose 6-bit fields 19, 22 and 4 yield "TWE=".
std::string Base64(const std::string& Data) {
  static const char* Digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string Out;
  size_t Index = 0;
  for (; Index + 2 < Data.size(); Index += 3) {
    const unsigned Group = (static_cast<unsigned char>(Data[Index]) << 16) |
                           (static_cast<unsigned char>(Data[Index + 1]) << 8) |
                           static_cast<unsigned char>(Data[Index + 2]);
    for (int Shift = 18; Shift >= 0; Shift -= 6) Out += Digits[(Group >> Shift) & 63];
  }
  if (Index < Data.size()) {
    unsigned Group = static_cast<unsigned char>(Data[Index]) << 16;
    if (Index + 1 < Data.size()) Group |= static_cast<unsigned char>(Data[Index + 1]) << 8;
    Out += Digits[(Group >> 18) & 63];
    Out += Digits[(Group >> 12) & 63];
    // The third digit exists only when the tail has two bytes; a one-byte tail ends in "==".
    Out += Index + 1 < Data.size() ? Digits[(Group >> 6) & 63] : '=';
    Out += '=';
  }
  return Out;
}

// A header text: as it is when plain ASCII, else an RFC 2047 encoded word.
std::string HeaderText(const std::string& Text) {
  if (IsPlainAscii(Text)) return Text;
  return "=?UTF-8?B?" + Base64(Text) + "?=";
}

// A display name: quoted when plain ASCII, else encoded.
std::string DisplayName(const std::string& Name) {
  // Inside quotes only the double quote and backslash need escaping; non-ASCII names are not
  // quoted because encoded words may not stand inside a quoted string.
  if (!IsPlainAscii(Name)) return HeaderText(Name);
  std::string Quoted = "\"";
  for (const char Ch : Name) {
    if (Ch == '"' || Ch == '\\') Quoted += '\\';
    Quoted += Ch;
  }
  return Quoted + "\"";
}

// Local time with a numeric zone offset, as the Date header needs.
std::string RfcDate() {
  const std::time_t Now = std::time(nullptr);
  std::tm Local{};
  localtime_r(&Now, &Local);
  char Text[64];
  std::strftime(Text, sizeof Text, "%a, %d %b %Y %H:%M:%S %z", &Local);
  return Text;
}

// Two random 32-bit values and the clock count, all in hex because std::hex stays set, followed by
// the part of From after the first '@'. A sender without '@' uses the whole address.
std::string MessageId(const std::string& From) {
  std::random_device Random;
  std::ostringstream Id;
  Id << "<" << std::hex << Random() << Random() << "."
     << std::chrono::system_clock::now().time_since_epoch().count() << "@"
     << From.substr(From.find('@') == std::string::npos ? 0 : From.find('@') + 1) << ">";
  return Id.str();
}

// One deleter type with an overload per libcurl handle kind, so TCurlPtr<T> frees each object with
// its own release function.
struct TCurlDeleter {
  void operator()(CURL* Handle) const { curl_easy_cleanup(Handle); }
  void operator()(curl_slist* List) const { curl_slist_free_all(List); }
  void operator()(curl_mime* Mime) const { curl_mime_free(Mime); }
};
template <typename T>
using TCurlPtr = std::unique_ptr<T, TCurlDeleter>;

// curl_slist_append returns the head of the list, which is the same pointer when the list already
// has items.
void Append(TCurlPtr<curl_slist>& List, const std::string& Line) {
  curl_slist* Next = curl_slist_append(List.get(), Line.c_str());
  if (!Next) throw std::runtime_error("out of memory");
  // Giving up ownership without freeing comes before reset, so reset never frees the list that
  // Next still heads.
  List.release();
  List.reset(Next);
}

void Check(CURLcode Code, const char* What) {
  if (Code != CURLE_OK) throw std::runtime_error(std::string(What) + ": " + curl_easy_strerror(Code));
}

// Everything is checked and read before the transfer starts; any failure throws, and the TCurlPtr
// owners free the handles on the way out.
void Send(const TMailRequest& Request) {
  const std::vector<std::string> Recipients = SplitRecipients(Request.To);
  if (Recipients.empty()) throw EUsage("no -t recipient given");
  // Both files are read before any connection is made, so a missing file never opens a session.
  const std::string Body = ReadWholeFile(Request.BodyFile);
  const std::string Attachment = Request.AttachFile.empty() ? "" : ReadWholeFile(Request.AttachFile);

  TCurlPtr<CURL> Curl(curl_easy_init());
  if (!Curl) throw std::runtime_error("cannot start libcurl");
  CURL* Handle = Curl.get();
  const std::string Url =
      std::string(Request.Ssl ? "smtps://" : "smtp://") + Request.Server.UrlHost + ":" + Request.Port;
  Check(curl_easy_setopt(Handle, CURLOPT_URL, Url.c_str()), "URL");
  // Restricts libcurl to the two mail protocols.
  Check(curl_easy_setopt(Handle, CURLOPT_PROTOCOLS_STR, "smtp,smtps"), "protocols");
  const bool Login = !Request.User.empty();
  if (!Request.Ssl) {
    // CURLUSESSL_ALL makes the transfer fail when STARTTLS cannot be set up, while CURLUSESSL_TRY
    // continues in clear. The stricter mode applies only when a password would be sent to a host
    // that is not on loopback.
    const bool TlsRequired = Login && !Request.Server.Loopback;
    Check(curl_easy_setopt(Handle, CURLOPT_USE_SSL, TlsRequired ? CURLUSESSL_ALL : CURLUSESSL_TRY), "STARTTLS");
  }
  Check(curl_easy_setopt(Handle, CURLOPT_SSL_VERIFYPEER, 1L), "verify peer");
  // The value 2 requires the certificate to match the host name; 1 for peer verification requires
  // a valid chain.
  Check(curl_easy_setopt(Handle, CURLOPT_SSL_VERIFYHOST, 2L), "verify host");
  const char* CaFile = std::getenv("ORVANTA_CA_FILE");
  if (CaFile && *CaFile) Check(curl_easy_setopt(Handle, CURLOPT_CAINFO, CaFile), "CA file");
  if (Login) {
    Check(curl_easy_setopt(Handle, CURLOPT_USERNAME, Request.User.c_str()), "user");
    Check(curl_easy_setopt(Handle, CURLOPT_PASSWORD, Request.Password.c_str()), "password");
  }
  Check(curl_easy_setopt(Handle, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSec), "time-out");
  Check(curl_easy_setopt(Handle, CURLOPT_TIMEOUT, kTotalTimeoutSec), "time-out");
  // Keeps libcurl from using signals for its time-outs.
  Check(curl_easy_setopt(Handle, CURLOPT_NOSIGNAL, 1L), "signals");

  const std::string From = CheckedAddress(Request.From);
  const std::string MailFrom = "<" + From + ">";
  Check(curl_easy_setopt(Handle, CURLOPT_MAIL_FROM, MailFrom.c_str()), "sender");
  TCurlPtr<curl_slist> RcptList;
  std::string ToHeader;
  for (const std::string& Recipient : Recipients) {
    // CheckedAddress runs before the address joins the To header, so a refused recipient stops the
    // send before any header is built.
    Append(RcptList, "<" + CheckedAddress(Recipient) + ">");
    ToHeader += (ToHeader.empty() ? "" : ", ") + Recipient;
  }
  Check(curl_easy_setopt(Handle, CURLOPT_MAIL_RCPT, RcptList.get()), "recipients");

  // libcurl takes the mail headers through the HTTPHEADER option when a MIME message is posted.
  TCurlPtr<curl_slist> Headers;
  Append(Headers, "Date: " + RfcDate());
  const std::string FromName = OneLine(Request.FromName);
  Append(Headers, "From: " + (FromName.empty() ? "" : DisplayName(FromName) + " ") + "<" + From + ">");
  Append(Headers, "To: " + ToHeader);
  Append(Headers, "Subject: " + HeaderText(OneLine(Request.Subject)));
  // Built from the checked sender, so its domain part cannot hold a line break.
  Append(Headers, "Message-ID: " + MessageId(From));
  Check(curl_easy_setopt(Handle, CURLOPT_HTTPHEADER, Headers.get()), "headers");

  // The body is plain UTF-8 text sent quoted-printable, and an optional attachment part is sent as
  // base64. The attachment is labelled application/octet-stream when no -mime-type is given.
  TCurlPtr<curl_mime> Mime(curl_mime_init(Handle));
  if (!Mime) throw std::runtime_error("out of memory");
  curl_mimepart* Text = curl_mime_addpart(Mime.get());
  Check(curl_mime_data(Text, Body.data(), Body.size()), "body");
  Check(curl_mime_type(Text, "text/plain; charset=utf-8"), "body type");
  Check(curl_mime_encoder(Text, "quoted-printable"), "body encoding");
  if (!Request.AttachFile.empty()) {
    curl_mimepart* Part = curl_mime_addpart(Mime.get());
    Check(curl_mime_data(Part, Attachment.data(), Attachment.size()), "attachment");
    Check(curl_mime_type(Part, Request.AttachMimeType.empty() ? "application/octet-stream"
                                                              : OneLine(Request.AttachMimeType).c_str()),
          "attachment type");
    Check(curl_mime_filename(Part, OneLine(Request.AttachName).c_str()), "attachment name");
    Check(curl_mime_encoder(Part, "base64"), "attachment encoding");
  }
  Check(curl_easy_setopt(Handle, CURLOPT_MIMEPOST, Mime.get()), "message");

  // libcurl writes a detailed message here on failure; it is appended to the generic code text
  // only when it is not empty.
  char ErrorText[CURL_ERROR_SIZE] = "";
  Check(curl_easy_setopt(Handle, CURLOPT_ERRORBUFFER, ErrorText), "error buffer");
  const CURLcode Result = curl_easy_perform(Handle);
  if (Result != CURLE_OK) {
    throw std::runtime_error(std::string(curl_easy_strerror(Result)) + (*ErrorText ? ": " : "") + ErrorText);
  }
}

}  // namespace

// Initialises libcurl once for the process and cleans it up on every path after ParseArgs and
// Send. It prints at most one line to standard error.
int main(int Argc, char** Argv) {
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    std::fputs("orvanta-mailsend: cannot start libcurl\n", stderr);
    return kExitFailed;
  }
  int ExitCode = 0;
  try {
    Send(ParseArgs(Argc, Argv));
  } catch (const EUsage& Error) {
    // OneLine keeps the message on one line even when it quotes user input that holds line breaks.
    std::fprintf(stderr, "orvanta-mailsend: %s\n", OneLine(Error.what()).c_str());
    ExitCode = kExitUsage;
  } catch (const std::exception& Error) {
    std::fprintf(stderr, "orvanta-mailsend: not sent: %s\n", OneLine(Error.what()).c_str());
    ExitCode = kExitFailed;
  }
  curl_global_cleanup();
  return ExitCode;
}
