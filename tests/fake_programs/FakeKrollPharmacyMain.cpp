// fake-kroll-pharmacy: the stateful fake Kroll pharmacy as a program, for running the
// service against on one machine. It listens over TLS on 127.0.0.1 at a free port, which
// it prints ("fake Kroll pharmacy listening on 127.0.0.1:<port>"), answers searches from
// a catalogue, keeps the to-dos and script images it is asked to create, and writes each
// to-do it creates as one JSON line. Options:
//   --cert PATH --key PATH   its server certificate and key (PEM), required
//   --client-ca PATH         the root a client certificate must chain to; a client that
//                            sends none is still served, as by the test server
//   --catalogue PATH         patients, prescribers and drugs (see fakes/FakeKrollCatalogue.h)
//   --todos PATH             where the to-do lines go (appended); standard output if unset
// A to-do line: {"todo_id", "work_order_id", "patient": {"id", "name"}, "prescriber":
// {"id", "name"}, "drug": {"id", "name", "generic_name", "strength", "din"}, "quantity",
// "sig", "script_image": {"id", "pages", "bytes"} or null}. An id of 0 means the to-do
// named no Kroll record, and the name is then the one the request carried.
// Ends on SIGTERM or SIGINT.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "fakes/FakeKrollCatalogue.h"
#include "fakes/FakeKrollPharmacy.h"
#include "fakes/FakeKrollServer.h"

namespace {

using orv::test::TFakeKrollCatalogue;
using orv::test::TFakeKrollPharmacy;
using orv::test::TFakeKrollTodo;
using Json = nlohmann::ordered_json;

std::string ReadAll(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  if (!In) throw std::runtime_error("cannot read " + Path);
  std::stringstream Text;
  Text << In.rdbuf();
  return Text.str();
}

std::string FullName(const std::string& Last, const std::string& First) {
  return First.empty() ? Last : Last + ", " + First;
}

Json TodoLine(const TFakeKrollTodo& Todo, const TFakeKrollCatalogue& Catalogue,
              const TFakeKrollPharmacy& Pharmacy) {
  const orv::TCreateToDoNewRxRequestData& Data = *Todo.Request;
  Json Line;
  Line["todo_id"] = Todo.Id;
  Line["work_order_id"] = Todo.WorkOrderId;

  Json Patient = {{"id", Data.PatIdSpecified ? Data.PatId : 0}, {"name", Data.PatientName}};
  if (const auto* Known = Data.PatIdSpecified ? Catalogue.Patient(Data.PatId) : nullptr)
    Patient["name"] = FullName(Known->LastName, Known->FirstName);
  Line["patient"] = Patient;

  Json Prescriber = {{"id", Data.DocIdSpecified ? Data.DocId : 0}, {"name", Data.DoctorName}};
  if (const auto* Known = Data.DocIdSpecified ? Catalogue.Prescriber(Data.DocId) : nullptr)
    Prescriber["name"] = FullName(Known->LastName, Known->FirstName);
  Line["prescriber"] = Prescriber;

  Json Drug = {{"id", Data.DrgIdSpecified ? Data.DrgId : 0},
               {"name", Data.DrugName},
               {"generic_name", ""},
               {"strength", ""},
               {"din", Data.DIN}};
  if (const auto* Known = Data.DrgIdSpecified ? Catalogue.Drug(Data.DrgId) : nullptr) {
    Drug["name"] = Known->BrandName;
    Drug["generic_name"] = Known->GenericName;
    Drug["strength"] = Known->Strength;
    if (Data.DIN.empty()) Drug["din"] = Known->Din;
  }
  Line["drug"] = Drug;
  Line["quantity"] = Data.DispQtySpecified ? Data.DispQty : 0.0;
  Line["sig"] = Data.Sig;

  Line["script_image"] = nullptr;
  if (Data.ScriptImageIdSpecified && Data.ScriptImageId > 0) {
    Json Image = {{"id", Data.ScriptImageId}, {"pages", 0}, {"bytes", 0}};
    for (const auto& Held : Pharmacy.Images()) {
      if (Held.Id != Data.ScriptImageId) continue;
      Image["pages"] = Held.PageCount;
      Image["bytes"] = Held.Bytes;
    }
    Line["script_image"] = Image;
  }
  return Line;
}

}  // namespace

int main(int argc, char** argv) {
  std::string CertFile, KeyFile, ClientCa, CataloguePath, TodosPath;
  for (int Index = 1; Index < argc; ++Index) {
    const std::string Arg = argv[Index];
    const bool HasValue = Index + 1 < argc;
    if (Arg == "--cert" && HasValue) {
      CertFile = argv[++Index];
    } else if (Arg == "--key" && HasValue) {
      KeyFile = argv[++Index];
    } else if (Arg == "--client-ca" && HasValue) {
      ClientCa = argv[++Index];
    } else if (Arg == "--catalogue" && HasValue) {
      CataloguePath = argv[++Index];
    } else if (Arg == "--todos" && HasValue) {
      TodosPath = argv[++Index];
    } else {
      std::cerr << "fake-kroll-pharmacy: unknown or incomplete option " << Arg << std::endl;
      return 2;
    }
  }
  if (CertFile.empty() || KeyFile.empty()) {
    std::cerr << "fake-kroll-pharmacy: --cert and --key are required" << std::endl;
    return 2;
  }

  sigset_t Stops;
  sigemptyset(&Stops);
  sigaddset(&Stops, SIGTERM);
  sigaddset(&Stops, SIGINT);
  pthread_sigmask(SIG_BLOCK, &Stops, nullptr);
  // A client that hangs up must not end the program.
  signal(SIGPIPE, SIG_IGN);

  TFakeKrollCatalogue Catalogue;
  std::ofstream TodoFile;
  try {
    if (!CataloguePath.empty()) Catalogue = TFakeKrollCatalogue::FromJson(ReadAll(CataloguePath));
    if (!TodosPath.empty()) {
      // The lines carry patient names: readable by the owner only.
      const int Fd = open(TodosPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (Fd < 0) throw std::runtime_error("cannot open " + TodosPath);
      close(Fd);
      TodoFile.open(TodosPath, std::ios::app);
      if (!TodoFile) throw std::runtime_error("cannot open " + TodosPath);
    }
  } catch (const std::exception& Error) {
    std::cerr << "fake-kroll-pharmacy: " << Error.what() << std::endl;
    return 2;
  }
  std::ostream& Todos = TodosPath.empty() ? std::cout : TodoFile;
  std::mutex TodosLock;

  orv::test::TTestCertificates Certificates;
  Certificates.ServerCert = CertFile;
  Certificates.ServerKey = KeyFile;
  Certificates.RootCert = ClientCa;
  try {
    auto Server = std::make_unique<orv::test::TFakeKrollServer>(Certificates);
    TFakeKrollPharmacy Pharmacy(Server->Responder());
    Catalogue.Serve(Server->Responder());
    Pharmacy.SetTodoListener([&](const TFakeKrollTodo& Todo) {
      const std::string Line = TodoLine(Todo, Catalogue, Pharmacy).dump();
      std::lock_guard Guard(TodosLock);
      Todos << Line << std::endl;
    });
    std::cout << "fake Kroll pharmacy listening on " << Server->Address() << std::endl;
    int Signal = 0;
    sigwait(&Stops, &Signal);
    // Every session ends here, before the pharmacy its listener writes about goes.
    Server.reset();
  } catch (const std::exception& Error) {
    std::cerr << "fake-kroll-pharmacy: " << Error.what() << std::endl;
    return 1;
  }
  return 0;
}
