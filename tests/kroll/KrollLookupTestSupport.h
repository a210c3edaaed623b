#pragma once
// A fake Kroll server over real TLS with a connected-on-demand client, for the tests of
// the Kroll lookups; and a log callback that keeps the lines it was given.

#include <memory>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "fakes/FakeKrollServer.h"
#include "kroll/KrollApiUtils.h"
#include "kroll/link/KrollBox.h"
#include "kroll/link/KrollConn.h"

namespace orv::test {

// Certificates made once per test program.
inline const TTestCertificates& LookupCertificates() { return SharedTestCertificates(); }

// A box set up as CreateKrollBox does, for Address; not yet connected.
inline std::unique_ptr<TKrollBox> MakeLookupBox(const std::string& Address) {
  const TTestCertificates& Certificates = LookupCertificates();
  auto Box = std::make_unique<TKrollBox>();
  Box->SetPackageName("PHARMACY");
  Box->InstallCerts(Certificates.RootCert, Certificates.ClientKey, Certificates.ClientPassPhrase,
                    Certificates.ClientCert);
  Box->SetHost(Address);
  Box->SetTimeout(5000);
  return Box;
}

// The [kroll] settings of a link to Server with the shared certificates (absolute names,
// so the certificate folder plays no part) and a 5 s time-out.
inline TKrollLinkSettings LinkSettingsTo(const TFakeKrollServer& Server) {
  const TTestCertificates& Certificates = LookupCertificates();
  TKrollLinkSettings Settings;
  Settings.Host = "127.0.0.1";
  Settings.Port = Server.Port();
  Settings.CertsDir = "/nonexistent";
  Settings.PemFile = Certificates.RootCert;
  Settings.PrivateKey = Certificates.ClientKey;
  Settings.PublicCert = Certificates.ClientCert;
  Settings.Password = Certificates.ClientPassPhrase;
  Settings.TimeoutMs = 5000;
  return Settings;
}

struct TKrollPeer {
  TFakeKrollServer Server{LookupCertificates()};
  std::unique_ptr<TKrollBox> Box = MakeLookupBox(Server.Address());
  std::vector<std::string> Lines;
  KrollLogProc Log = [this](const std::string& Line) { Lines.push_back(Line); };

  TFakeKrollResponder& Responder() { return Server.Responder(); }
  bool Logged(const std::string& Line) const {
    for (const std::string& Item : Lines) {
      if (Item == Line) return true;
    }
    return false;
  }
  bool LoggedStart(const std::string& Prefix) const {
    for (const std::string& Item : Lines) {
      if (Item.rfind(Prefix, 0) == 0) return true;
    }
    return false;
  }
};

}  // namespace orv::test
