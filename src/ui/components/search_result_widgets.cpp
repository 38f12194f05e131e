/*
 * Provides the parts of a search result list: kind texts, clickable cards, excerpts, source groups
 * and the empty state. _search_result_kind normalizes a result's kind; the label and tooltip
 * functions look it up in kind_texts and translate it with an English fallback. A card turns a
 * left-button release or an activation key into the activated signal through _trigger, which
 * refuses ids that are missing or not positive. The excerpt label remembers its measured sizes and
 * drops them when its text, font, style or margins change.
 */
#include "ui/components/search_result_widgets.h"

#include "core/i18n.h"
#include "core/log.h"
#include "ui/components/panel_text.h"
#include "ui/icons.h"
#include "util/text.h"

#include <QBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QResizeEvent>

#include <atomic>

namespace velmoran {

namespace {

const Logger& search_result_widgets_log()
{
    // Created on first use, so no logger is built during static initialization.
    static const Logger instance(QStringLiteral("ui.components.search_results"));
    return instance;
}

// The raw value as the log shows it: None, a quoted text or the number.
QString raw_repr(const QVariant& value)
{
    if (!value.isValid() || value.isNull())
        return QStringLiteral("None");
    if (value.typeId() == QMetaType::QString)
        return QLatin1Char('\'') + value.toString() + QLatin1Char('\'');
    return value.toString();
}

// Gives nullopt for a missing value or a failed conversion, so callers can tell those from a real
// 0.
std::optional<qint64> whole_number(const QVariant& value)
{
    if (!value.isValid() || value.isNull())
        return std::nullopt;
    if (value.typeId() == QMetaType::QString)
        return text::parse_int(value.toString());
    bool ok = false;
    const qint64 number = value.toLongLong(&ok);
    return ok ? std::optional<qint64>(number) : std::nullopt;
}

// Translation keys paired with their English fallbacks. The pointers refer to string literals, so
// copies of the struct stay valid.
struct KindTexts {
    const char* label_key;
    const char* label;
    const char* tooltip_key;
    const char* tooltip;
};

// The match is exact, so kind should come from _search_result_kind: "ocr_text" gives the OCR
// texts, but "OCR_Text" would fall through to the PDF passage.
KindTexts kind_texts(const QString& kind)
{
    if (kind == QLatin1String("ocr_text") || kind == QLatin1String("ocr_passage"))
        return {"exact_search_type_ocr_passage", "OCR passage", "exact_search_type_ocr_passage_tooltip",
                "Text recognized from an image or scanned PDF page."};
    if (kind == QLatin1String("highlight"))
        return {"semantic_type_highlight", "Highlight", "semantic_type_highlight", "Highlight"};
    if (kind == QLatin1String("note") || kind == QLatin1String("pdf_note"))
        return {"semantic_type_note", "PDF note", "semantic_type_note", "PDF note"};
    if (kind == QLatin1String("project_note"))
        return {"semantic_type_project_note", "Project note", "semantic_type_project_note", "Project note"};
    return {"exact_search_type_pdf_passage", "PDF passage", "exact_search_type_pdf_passage_tooltip",
            "Text extracted from the selectable text layer of the PDF."};
}

} // namespace

QString _translated_or_fallback(const QString& key, const QString& fallback)
{
    const QString value = I18n::instance().t(key);
    // A value equal to its key is taken for a missing entry, so a translation that spells out its
    // own key also gives way to the fallback.
    return value.isEmpty() || value == key ? fallback : value;
}

QString _search_result_kind(const QString& display_type, const QString& type)
{
    // A blank display type counts as missing: "  " with the type "Note" gives "note". An unknown
    // kind is returned as it is, trimmed and lower-cased; only kind_texts maps it to the PDF
    // passage texts.
    QString kind = text::strip(display_type);
    if (kind.isEmpty())
        kind = text::strip(type);
    if (kind.isEmpty())
        kind = QStringLiteral("pdf_passage");
    return text::lower(kind);
}

QString _search_result_kind_label(const QString& kind)
{
    const KindTexts texts = kind_texts(kind);
    return _translated_or_fallback(QString::fromLatin1(texts.label_key), QString::fromUtf8(texts.label));
}

QString _search_result_kind_tooltip(const QString& kind)
{
    const KindTexts texts = kind_texts(kind);
    return _translated_or_fallback(QString::fromLatin1(texts.tooltip_key), QString::fromUtf8(texts.tooltip));
}

// ---- SearchResultExcerptLabel ------------------------------------------------------------------

namespace {
// A bare tally that orders no other data, so relaxed access is enough.
std::atomic<qint64> g_excerpt_layouts{0};
// Widths a label is asked about in a pass: the scroll area's with and without its bar, and the
// ones of a panel being resized.
constexpr qsizetype REMEMBERED_WIDTHS = 6;
} // namespace

SearchResultExcerptLabel::SearchResultExcerptLabel(QWidget* parent) : QLabel(parent)
{
    setTextFormat(Qt::RichText);
    setWordWrap(true);
    setAlignment(Qt::AlignTop | Qt::AlignLeft);
}

void SearchResultExcerptLabel::set_excerpt(const QString& html)
{
    // Excerpts must be set through this method: QLabel::setText is not virtual and would leave the
    // sizes of the old text in place. They are dropped first, so a size query set off by setText
    // measures the new text.
    _forget_sizes();
    setText(html);
}

qint64 SearchResultExcerptLabel::text_layouts()
{
    // Only queries the remembered sizes cannot answer are counted: asking heightForWidth(300)
    // three times in a row adds one.
    return g_excerpt_layouts.load(std::memory_order_relaxed);
}

int SearchResultExcerptLabel::heightForWidth(int width) const
{
    // The list holds at most REMEMBERED_WIDTHS pairs, so a plain scan will do.
    for (const auto& [known, height] : std::as_const(_heights)) {
        if (known == width)
            return height;
    }
    g_excerpt_layouts.fetch_add(1, std::memory_order_relaxed);
    const int height = QLabel::heightForWidth(width);
    // The oldest entry goes, however often it was used: after the widths 300 to 350 in steps of
    // 10, asking for 360 drops 300.
    if (_heights.size() >= REMEMBERED_WIDTHS)
        _heights.removeFirst();
    _heights.append({width, height});
    return height;
}

QSize SearchResultExcerptLabel::sizeHint() const
{
    // An empty optional means not measured yet; the value then holds until _forget_sizes.
    if (!_size_hint) {
        g_excerpt_layouts.fetch_add(1, std::memory_order_relaxed);
        _size_hint = QLabel::sizeHint();
    }
    return *_size_hint;
}

QSize SearchResultExcerptLabel::minimumSizeHint() const
{
    if (!_minimum_size_hint) {
        g_excerpt_layouts.fetch_add(1, std::memory_order_relaxed);
        _minimum_size_hint = QLabel::minimumSizeHint();
    }
    return *_minimum_size_hint;
}

void SearchResultExcerptLabel::changeEvent(QEvent* event)
{
    // What the text is laid out with: its font (the style sheet's among them), margins, style.
    switch (event->type()) {
    case QEvent::FontChange:
    case QEvent::StyleChange:
    case QEvent::ContentsRectChange:
    case QEvent::LayoutDirectionChange:
        // Dropped before QLabel reacts, so a size asked for during its handling is measured anew.
        _forget_sizes();
        break;
    default:
        break;
    }
    QLabel::changeEvent(event);
}

// The three memories rest on the same text, font and margins, so they are dropped together;
// keeping one would mix old and new sizes.
void SearchResultExcerptLabel::_forget_sizes() const
{
    _heights.clear();
    _size_hint.reset();
    _minimum_size_hint.reset();
}

// ---- SearchResultCard ----------------------------------------------------------------------------

SearchResultCard::SearchResultCard(const QVariant& source_id, const QVariant& page_number, QWidget* parent)
    : QFrame(parent), _raw_source_id(source_id), _raw_page_number(page_number)
{
    // The raw values are kept beside the parsed ones for the warning in _trigger, which shows what
    // was really passed in.
    setObjectName(QStringLiteral("searchResultCard"));
    _source_id = whole_number(source_id);
    // A missing, unreadable or negative page becomes 0: -3 gives 0, while 12 stays 12.
    _page_number = static_cast<int>(std::max<qint64>(0, whole_number(page_number).value_or(0)));
    setProperty("trackHoverState", true);
    setFocusPolicy(Qt::StrongFocus);
    if (_source_id) {
        setCursor(Qt::PointingHandCursor);
    } else {
        setCursor(Qt::ArrowCursor);
        // This is a dynamic property, not setEnabled(false): the card still takes focus, clicks
        // and keys, and _trigger refuses them.
        setProperty("disabled", true);
        setToolTip(I18n::instance().t(QStringLiteral("search_result_unavailable")));
    }
}

bool SearchResultCard::_trigger()
{
    if (!_source_id || *_source_id <= 0) {
        // Both arguments are filled in one pass, so a raw text containing "%2" is logged as it is.
        // An id of 0 without a page reads "source_id=0 page_number=None".
        search_result_widgets_log().warning(QStringLiteral("Ignored search result activation with invalid source_id=%1 page_number=%2")
                             .arg(raw_repr(_raw_source_id), raw_repr(_raw_page_number)));
        return false;
    }
    Q_EMIT activated(*_source_id, _page_number);
    return true;
}

void SearchResultCard::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        QFrame::mouseReleaseEvent(event);
        return;
    }
    // A refused activation leaves the event ignored, so Qt can offer it to the parent widget.
    if (_trigger())
        event->accept();
    else
        event->ignore();
}

void SearchResultCard::keyPressEvent(QKeyEvent* event)
{
    const int key = event->key();
    // Key_Enter is the one on the keypad. Other keys go to the base class, so they can still reach
    // the parents, for scrolling for example.
    if (key != Qt::Key_Return && key != Qt::Key_Enter && key != Qt::Key_Space) {
        QFrame::keyPressEvent(event);
        return;
    }
    if (_trigger())
        event->accept();
    else
        event->ignore();
}

// ---- Group ---------------------------------------------------------------------------------------

_ElidedSearchGroupLabel::_ElidedSearchGroupLabel(const QString& full_text, QWidget* parent)
    : QLabel(parent), _full_text(full_text)
{
    setObjectName(QStringLiteral("searchResultGroupTitle"));
    setTextFormat(Qt::PlainText);
    // Ignored makes the layout disregard the title's width hint, so a long title cannot widen the
    // group and a text set during a resize does not change the width in turn.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    // text() may hold only the elided form, so the tooltip and the accessible name are made from
    // the full title.
    setToolTip(plain_tooltip(full_text));
    setAccessibleName(full_text);
    setText(full_text);
}

void _ElidedSearchGroupLabel::resizeEvent(QResizeEvent* event)
{
    QLabel::resizeEvent(event);
    _refresh_elided_text();
}

void _ElidedSearchGroupLabel::_refresh_elided_text()
{
    const int room = std::max(0, contentsRect().width());
    // Elided from _full_text, not from text(), so letters cut at a narrow width return when the
    // label widens.
    const QString shown = fontMetrics().elidedText(_full_text, Qt::ElideRight, room);
    if (shown != text())
        setText(shown);
}

SearchResultSourceGroup::SearchResultSourceGroup(const QString& title, const QString& author, const QString& year,
                                                 QWidget* parent)
    : QFrame(parent)
{
    setObjectName(QStringLiteral("searchResultGroup"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);

    auto* header = new QFrame(this);
    header->setObjectName(QStringLiteral("searchResultGroupHeader"));
    auto* header_layout = new QHBoxLayout(header);
    header_layout->setContentsMargins(14, 12, 14, 12);
    header_layout->setSpacing(12);
    title_label = new _ElidedSearchGroupLabel(title, header);
    // The stretch of 1 gives the title the room left over by the author and year, which have none.
    header_layout->addWidget(title_label, 1);
    meta_label = new QLabel(author + QStringLiteral(" • ") + year, header);
    meta_label->setObjectName(QStringLiteral("searchResultGroupMeta"));
    // Markup characters in the author or year are shown literally instead of being read as rich
    // text.
    meta_label->setTextFormat(Qt::PlainText);
    header_layout->addWidget(meta_label, 0, Qt::AlignRight | Qt::AlignVCenter);
    layout->addWidget(header);

    // Starts empty; cards added here stack below the header, 8 px apart.
    cards_layout = new QVBoxLayout();
    cards_layout->setContentsMargins(0, 0, 0, 0);
    cards_layout->setSpacing(8);
    layout->addLayout(cards_layout);
}

// ---- Empty state ---------------------------------------------------------------------------------

SearchResultsEmptyState::SearchResultsEmptyState(const QString& text, QWidget* parent) : QWidget(parent)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 24, 0, 24);
    layout->setSpacing(8);
    // Equal stretches here and after the text keep icon and text vertically centred at any height.
    layout->addStretch(1);
    icon_label = new QLabel(this);
    icon_label->setObjectName(QStringLiteral("searchResultsEmptyIcon"));
    icon_label->setPixmap(build_stroke_pixmap(QStringLiteral("search"), QStringLiteral("#334155"), 24, 1.8));
    icon_label->setAlignment(Qt::AlignCenter);
    layout->addWidget(icon_label, 0, Qt::AlignHCenter);
    text_label = new QLabel(text, this);
    text_label->setObjectName(QStringLiteral("searchEmptyLabel"));
    // A "<" in the message is shown as it is, not taken for a tag.
    text_label->setTextFormat(Qt::PlainText);
    text_label->setAlignment(Qt::AlignCenter);
    text_label->setWordWrap(true);
    layout->addWidget(text_label);
    layout->addStretch(1);
}

} // namespace velmoran
