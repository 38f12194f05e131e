#pragma once

#include <QList>
#include <QString>
#include <QStringList>

// Small text PDFs for the tests that extract, index or search page text: A4 pages (595 × 842 pt,
// no margins) in DejaVu Sans 10, the first line of each page drawn at (40, 80) and any further
// line 40 pt below the one before.
namespace velmoran::test {

// One page per entry, each line of an entry drawn as its own line.
void make_pdf_lines(const QString& path, const QList<QStringList>& pages);

// One page per entry, each drawn as a single line.
void make_pdf(const QString& path, const QStringList& pages);

// A single page holding `body` as one line.
void make_pdf(const QString& path, const QString& body);

// Pages `first` to `first + count - 1` of a harbour corpus: every page shares the words "Sea walls
// protect the harbour" and names two invented places of its own, so that a query naming a place
// ranks its page apart from the rest.
QStringList harbour_pages(int count, int first);

} // namespace velmoran::test
