#include "intake/FirstStore.h"

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/Logging.h"
#include "core/MiscUtils.h"
#include "intake/PdfUtils.h"
#include "intake/TiffSupport.h"
#include "recognition/TavikBackend.h"
#include "store/DbProxy.h"
#include "store/DocLogger.h"

namespace orv {

namespace {

bool EndsWithPdf(const std::string& Name) {
  if (Name.size() < 4) return false;
  std::string Tail = Name.substr(Name.size() - 4);
  for (char& Ch : Tail) Ch = static_cast<char>(std::tolower(static_cast<unsigned char>(Ch)));
  return Tail == ".pdf";
}

std::string WithPdfExtension(const std::string& Name) {
  if (Name.empty()) return Name;
  return std::filesystem::path(Name).replace_extension(".pdf").string();
}

// Test seam: with ORVANTA_TEST_PAUSE_AFTER_INSERT set in the environment (crash tests
// only; never in an installation) the storing thread waits here, between a document's first
// store and its next step, so that a test can kill the process at that point.
void PauseAfterInsertForTests(const std::string& Id) {
  if (std::getenv("ORVANTA_TEST_PAUSE_AFTER_INSERT") == nullptr) return;
  LogFmt("Doc %s : paused after its first store (test seam)", Id);
  std::this_thread::sleep_for(std::chrono::seconds(60));
}

}  // namespace

void StoreFirstDocument(TFaxInfo& Item) {
  if (Item.GetDocumentID().empty()) Item.SetDocumentID(NewGuidString());
  const std::string Id = Item.GetDocumentID();
  bool Converted = false;
  if (IsTiffData(Item.Image)) {
    try {
      Item.Image = ConvertTiffToPdf(Item.Image, GetTavikBackendSettings().MaxPages);
      Item.SetName(WithPdfExtension(Item.GetName()));
      Item.Filename = WithPdfExtension(Item.Filename);
      Converted = true;
      LogFmt("Doc %s : converted TIFF to PDF (%d bytes)", Id, Item.Image.size());
      DocLog(Id, "Converted TIFF to PDF (%d bytes)", Item.Image.size());
    } catch (const std::exception& Error) {
      LogFmt("Doc %s : TIFF->PDF conversion failed, leaving as-is: %s", Id, Error.what());
      DocLog(Id, "TIFF to PDF conversion failed, left as-is: %s", Error.what());
    }
  }
  // A stored document read its page text when it was stored (or brought it, an upload):
  // the file is read again only when it has just become a PDF.
  if (EndsWithPdf(Item.GetName()) && (Item.RowID < 1 || Converted)) {
    // Page text is a convenience for the viewer; a PDF it cannot be read from is still stored.
    try {
      Item.PageText = ExtractPdfText(Item.Image, GetTavikBackendSettings().MaxPages);
    } catch (const std::exception& Error) {
      Item.PageText.clear();
      LogFmt("Doc %s : PDF text extraction failed, stored without page text: %s", Id, Error.what());
      DocLog(Id, "PDF text extraction failed: %s", Error.what());
    }
  }
  if (Item.RowID >= 1) return;
  TDatabaseModel* Model = DatabaseModel();
  if (!Model) throw std::runtime_error("no data model");
  Item.RowID = Model->InsertDoc(Item);
  LogFmt("Doc %s : inserted into database and row ID: %d", Id, Item.RowID);
  PauseAfterInsertForTests(Id);
}

}  // namespace orv
