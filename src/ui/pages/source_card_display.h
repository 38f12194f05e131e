#pragma once

#include "util/json_text.h"

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <exception>
#include <optional>

namespace velmoran {

struct ProjectRecord;
struct SourceRecord;

// How the workspace names and shows a source wherever it lists one (cards, tag filters, summary,
// add-from-project, grouped search results). Stateless: no database, no disk; visible words come
// from the translator or from the fixed tables of the author line.
namespace card_display {

// Layout constants shared by the workspace page and its cards.
inline constexpr int _NARROW_LAYOUT_BREAKPOINT = 1360;
inline constexpr int _WIDE_SIDE_PANEL_WIDTH = 520;
inline constexpr int _NARROW_SIDE_PANEL_WIDTH = 380;
inline constexpr int _PROJECT_VIEW_MIN_WIDTH = 480;
inline constexpr int _COMPACT_SOURCE_CENTER_MIN_WIDTH = 64;

// The theme's eight tag colours, taken once; the first is the colour of a tag without a stored one.
const QStringList& TAG_COLOR_PALETTE();

// Process-wide: the semantic-search beta notice was shown in this process / is open now.
bool& _SEMANTIC_BETA_NOTICE_SHOWN();
bool& _SEMANTIC_BETA_NOTICE_ACTIVE();

// "1 source", "0 sources", "2 sources": the singular word only for exactly one.
QString pluralize(qint64 count, const QString& singular, const QString& plural);

// The text of a reading status; anything but unread, reading or done (after trimming and
// lower-casing) reads as unread.
QString _status_label(const std::optional<QString>& status);
// (label, stored value) for unread, reading, done, in that order.
QList<QPair<QString, QString>> _reading_status_options();

// The title trimmed (an all-capitals title in title case), else the file name, else the app title.
QString _display_title(const std::optional<QString>& title, const QString& file_path);
QString _display_title(const SourceRecord& source);

// The author line in the project's citation style and language (APA 7 / English without a
// project). `authors` is a JSON list of {last, first} objects or the JSON text of one; anything
// unreadable gives the `unknown_author` text.
QString _display_author(const json::Json& authors, const ProjectRecord* project = nullptr);
QString _display_author(const std::optional<QString>& stored_authors, const ProjectRecord* project = nullptr);
QString _display_author(const SourceRecord& source, const ProjectRecord* project = nullptr);

// One person as the card names it: `style` is one of APA7, IEEE, MLA9, CHICAGO18AD, CHICAGO18NB.
QString _card_person_bibliography(const json::Json& author, const QString& style, bool invert);
// Trimmed; a part written entirely in capitals is put in title case.
QString _normalize_card_author_part(const QString& part);
// "Ana Maria" -> "A. M.", "Jean-Paul" -> "J.".
QString _card_author_initials(const QString& first_names);
// "et al.", "vd.", "u. a.", ... by language code.
QString _card_others_label(const QString& language);
// "and", "ve", "und", ... by language code: the word between two authors.
QString _card_and_connector(const QString& language);

// The year as digits when it reads as a whole number, else its trimmed text, else `no_date`.
QString _display_year(const QVariant& year);
QString _display_year(const SourceRecord* source);

// Stored tags (a list or the JSON text of one) as trimmed, non-empty texts, order and repeats kept.
QStringList _parse_tags(const QVariant& stored);
QString _display_tag_tooltip(const QStringList& tags);

// `color` with its alpha set to the fraction clamped to 0..1, as #AARRGGBB.
QString _alpha_color(const QString& color, double alpha);

// Pill styles of a tag label on a card, a tag filter button and a tag suggestion button.
QString _tag_label_stylesheet(const QString& color);
QString _tag_filter_stylesheet(const QString& color, bool selected);
QString _tag_suggestion_stylesheet(const QString& color);

// True only when the source needs OCR and has not had it.
bool _source_requires_ocr_before_auto_index(const SourceRecord* source);

// The translation key of an indexing failure: an exact-search indexing error's own key (the
// generic one when it has none), the generic key for any other failure.
QString _indexing_error_code_from_exception(const std::exception& error);

// True when there is no application object or it is closing down.
bool _qt_application_is_closing_down();

} // namespace card_display
} // namespace velmoran
