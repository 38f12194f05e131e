#pragma once

#include <QString>
#include <QStringList>

#include <optional>
#include <utility>
#include <vector>

// Keeps publisher and front-matter noise, terminal bibliographies, running headers, labels,
// keyword lists, flattened tables and declarations out of the semantic index and out of result
// excerpts. Every rule removes text only on strong, explicit evidence (a known label at the start
// of a line, two independent markers, a heading followed by prose), so that prose which merely
// mentions a licence, a journal or a university stays.
//
// Pure functions; their only state is a per-thread memo of the last texts scanned, keyed by the
// whole text. None raises on any string. Public offsets count code points.
namespace velmoran {

// One extracted page of a source, in page order, with its raw text (line breaks kept).
struct SemanticPagePayload {
    int page_index = 0;
    QString content_type;
    QString page_text;

    friend bool operator==(const SemanticPagePayload&, const SemanticPagePayload&) = default;
};

// (start, end) in code points of the text handed in, end exclusive.
using TextSpan = std::pair<qsizetype, qsizetype>;

// ---- Pages ---------------------------------------------------------------------------------------

// A page's text with its masthead, front matter, affiliation lines, stray table/figure labels,
// publication-metadata tail and licence tail removed; trimmed. Empty when nothing is content.
QString clean_semantic_page_text(const QString& value);

// The pages of one source without its terminal bibliography: the pages after a late reference
// heading are dropped up to a page where the content resumes (an appendix, an extended summary).
std::vector<SemanticPagePayload> trim_terminal_bibliography_pages(const std::vector<SemanticPagePayload>& page_payloads);

// ---- Passages ------------------------------------------------------------------------------------

// The first bibliography heading that reference-shaped text follows: a heading line, or (when
// allowed) a heading inside text whose lines were joined.
std::optional<TextSpan> bibliography_heading_span(const QString& value, bool allow_flattened = true);
// The text before the first bibliography heading, trailing white space removed; else unchanged.
QString trim_terminal_bibliography_tail(const QString& value);
// Whether `line`, alone, heads a list of references: one of the bibliography headings above, in
// any interface language, with or without a section number ("7 References", "Kaynakça",
// "Список литературы", "参考文献").
bool is_bibliography_heading_line(const QString& line);
// Publication boilerplate (licence, dates, masthead, plagiarism notes); an empty passage counts.
bool is_high_confidence_semantic_noise(const QString& value);
// A reference list; an empty passage does not count.
bool is_reference_section_noise(const QString& value);
// The passage without a leading flattened statistics table, collapsed.
QString trim_tabular_semantic_prefix(const QString& value);
// A flattened statistics or demographics table; an empty passage does not count.
bool is_tabular_semantic_noise(const QString& value);

// A chunk or excerpt cleaned of every kind of noise above and collapsed to single spaces; empty
// when nothing of it is content.
QString clean_query_candidate_text(const QString& value);
// The chunks of one source cleaned in order, carrying "inside a bibliography" from chunk to chunk
// so that entries that fill the chunks after a heading go as well.
QStringList clean_query_candidate_sequence(const QStringList& values);
// The excerpt collapsed, without one unmatched quotation mark at its start or its end.
QString normalize_semantic_excerpt_boundary_quotes(const QString& value);
// Whether an excerpt starts like a sentence, ends like one and has balanced quotation marks.
bool is_coherent_semantic_excerpt(const QString& value);

// ---- Module-private, shared by the rules above and exposed for their tests --------------------

QString _normalise_heading(const QString& text);
QString _normalise_line(const QString& text);
bool _looks_like_short_heading(const QString& text);
bool _is_substantial_prose(const QString& text);
bool _is_affiliation_or_correspondence_line(const QString& line);
bool _is_leading_publication_metadata_line(const QString& line);

QString _trim_front_matter_prefix(const QString& text);
QString _trim_leading_publication_metadata_lines(const QString& text);
QString _strip_standalone_index_noise_lines(const QString& text);
QString _trim_publication_metadata_tail(const QString& text);
QString _trim_license_tail(const QString& text);

struct ReferenceEvidence {
    int bare_years = 0;
    int parenthesised_years = 0;
    int authors = 0;
    int links = 0;
    int entry_lines = 0;
    int publishers = 0;

    friend bool operator==(const ReferenceEvidence&, const ReferenceEvidence&) = default;
};
ReferenceEvidence _reference_evidence(const QString& text);
bool _has_reference_evidence(const QString& text);
std::optional<TextSpan> _content_resumption_heading_span(const QString& text, bool allow_flattened);
bool _is_late_document_position(qsizetype position, qsizetype page_count);
bool _has_tabular_prefix_evidence(const QString& text);
bool _has_pure_statistical_cell_prefix(const QString& text);
bool _is_content_item_label(const QString& label);

QString _trim_leading_result_structure(const QString& text);
QString _trim_flattened_theme_heading(const QString& text);
QString _trim_running_header_before_resumption(const QString& text);
QString _trim_flattened_journal_running_header(const QString& text);
QString _trim_flattened_title_author_page_header(const QString& text);
QString _strip_leading_table_figure_label(const QString& text);
QString _trim_repeated_text_table_header(const QString& text);
QString _strip_terminal_index_label(const QString& text);
QString _trim_keyword_tail(const QString& text);
QString _trim_keyword_lead(const QString& text);
QString _trim_declaration_tail(const QString& text);

// Sizes of the marker and word tables, in the order of the stated counts (licence, publication
// metadata, strong citation, front matter, abstract headings, article types, journal words, volume
// words, correspondence labels, affiliation headings, affiliation terms, resumption headings,
// bibliography headings, item labels, declaration headings), for the transcription check.
std::vector<int> _table_sizes();

} // namespace velmoran
