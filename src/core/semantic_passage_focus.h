#pragma once

#include <QString>

#include <vector>

// The model-independent text layer that turns indexed text into whole-sentence passages. Only the
// sentence spans live here so far; they carry offsets on the boundaries of
// semantic_sentence_boundaries.
namespace velmoran {

// One sentence of a space-normalised text. `text` is the sentence trimmed, with a leading page
// marker removed; `start` and `end` are its range in the space-normalised text (code points, end
// exclusive), so they still cover a removed page marker.
struct SentenceSpan {
    QString text;
    qsizetype start = 0;
    qsizetype end = 0;
    bool complete_start = false;
    bool complete_end = false;

    friend bool operator==(const SentenceSpan&, const SentenceSpan&) = default;
};

// Removes soft hyphens, turns each run of blanks, tabs, form feeds and vertical tabs into one
// blank, removes blanks next to line feeds, reduces three or more line feeds to two and trims.
// Carriage returns and other space characters stay.
QString _normalize_spaces(const QString& text);

// The sentences of `text` in order; none for an empty or blank text. Offsets refer to
// _normalize_spaces(text). The locale is accepted for callers that have one; every language
// shares the same rules.
std::vector<SentenceSpan> sentence_spans(const QString& text, const QString& locale = {});

} // namespace velmoran
