#pragma once

#include <QString>
#include <QStringView>
#include <QtGlobal>

namespace velmoran {

namespace spelling {
class SpellingDictionary;
}

// Words that a line break cut with a hyphen ("con- tributed", "zero- inflated"), as text extraction
// and line joining leave them: a hyphen after a letter, white space, then a letter.
namespace line_break_hyphens {

// Whether the text holds such a hyphen; cheap, for callers that mend only when needed.
bool has_line_break_hyphen(QStringView text);

// The text with every such hyphen mended by the dictionary: where the two halves joined are a word,
// they are joined ("contributed"); where both halves are words, the hyphen stays and the space goes
// ("zero-inflated"); otherwise, and before "and", "or" and their like in the shipped languages
// ("pre- and post-test"), the text stays as it is.
QString mend(const QString& text, const spelling::SpellingDictionary& dictionary);

// The same with the dictionary of `language`, or, when it is empty, of the language the text's own
// words show; the text unchanged when no dictionary serves. Texts compared with each other (a page
// and its paragraphs) are mended in one language. With `wait` false a dictionary still being read
// serves as none (for the GUI thread).
QString mend(const QString& text, const QString& language = {}, bool wait = true);

// What mending gives besides the text depends on: these rules and the dictionaries the system
// offers now. Text kept mended (a search index's folded copy) is mended again once it changes.
// A fixed algorithm, so that a stamp written by one process is read by the next.
quint64 mending_stamp();

} // namespace line_break_hyphens

} // namespace velmoran
