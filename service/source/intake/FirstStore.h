#pragma once
// The first store of a new document: the row the pipeline's store step writes, made by the
// pipeline for a dropped file (or any item that comes unstored) and by a cloud fax source
// for each fax before it is handed to the intake queue, so that a fax its service has let
// go is in the store by then.
//
// Threads: any thread that holds the item; the store and the PDF library lock themselves.

#include "core/DataModel.h"

namespace orv {

// Gives the item a document id when it has none, converts a TIFF image to PDF (a failed
// conversion is logged and the TIFF kept), reads a PDF's page text unless the item is
// stored already and was a PDF before (an unreadable PDF is stored without it), and, when
// RowID is below 1, inserts the row with the item's state and
// sets RowID ("Doc <id> : inserted into database and row ID: <n>"). Raises when there is no
// data model or the insert fails; the item then has no row, its conversion kept.
void StoreFirstDocument(TFaxInfo& Item);

}  // namespace orv
