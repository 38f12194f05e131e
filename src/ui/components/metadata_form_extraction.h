#pragma once

#include "util/json_text.h"

#include <QString>
#include <QStringList>

#include <functional>

namespace velmoran {

// Guesses bibliographic metadata from the text of a PDF's first pages: `source_type` and
// `language` always, and `title`, `year`, `journal`, `volume`, `issue`, `pages` and `doi` when
// found. The empty object when the file cannot be read, has no pages, has no text on its first 8
// pages, or `cancelled` (asked after opening and before every page read) said stop. Opens its own
// document, touches no widget and never throws: it runs on an autofill worker thread.
json::Json extract_pdf_metadata(const QString& file_path, const std::function<bool()>& cancelled = {});

// The guesses over page texts already read: the plain text of the first min(28, page_count)
// pages in page order (the first 8 give the guesses, all of them the printed page numbers).
json::Json guess_pdf_metadata(const QStringList& page_texts, int page_count);

} // namespace velmoran
