/*
 * Builds and runs one source card: a file glyph, a title and author, tag pills, a year, and a
 * right column of status chips with an optional OCR button. The constructor copies the record into
 * fields and creates the widgets once; later work only rearranges, resizes and shortens them. A
 * width change first picks the desktop or compact layout, then chip widths, then the right
 * column's width, and last the elided title and author, each step reading what the one before it
 * set. Clicks, keys and menus change nothing in the record: they leave the card as signals
 * carrying ids.
 */
#include "ui/components/source_card.h"

#include "core/i18n.h"
#include "ui/components/dialog_primitives.h"
#include "ui/components/flow_layout.h"
#include "ui/components/panel_text.h"
#include "ui/icons.h"
#include "ui/pages/source_card_display.h"
#include "ui/theme.h"
#include "util/text.h"

#include <QActionGroup>
#include <QBoxLayout>
#include <QContextMenuEvent>
#include <QCursor>
#include <QFontMetrics>
#include <QGraphicsDropShadowEffect>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QWidgetAction>

#include <algorithm>
#include <climits>
#include <numeric>

namespace velmoran {

using namespace card_display;

namespace {

// A card below this width is compact whatever it holds; a wider one still turns compact when
// _desktop_width_needed() asks for more than it has.
constexpr int COMPACT_BELOW_WIDTH = 380;
constexpr int MAX_CARD_WIDTH = 920;
constexpr int CHIP_HEIGHT = 28;
// Floor for the right column on a desktop card, so a card with one short chip still reserves this
// much unless the title's room limits it.
constexpr int DESKTOP_MIN_RIGHT_WIDTH = 188;
// The least of its title a desktop card shows beside the status column: its first 30 characters
// and an ellipsis (all of a shorter title). A card that cannot give it that takes the compact
// layout, with the chips under the title, rather than shrink the title to a word or two.
constexpr int KEPT_TITLE_CHARACTERS = 30;
// The longest badge line that still takes the OCR button at its end.
constexpr int DESKTOP_OCR_LINE_MAX = 360;
constexpr int METRICS_DELAY_MS = 24;
constexpr int MAX_SHOWN_TAGS = 3;
constexpr int TAG_ROW_HEIGHT = 24; // one pill: 14 px of text, 2 x 4 px padding, 2 x 1 px border

// Pixel measures of one layout mode. _apply_layout() sets them on the widgets, while the width
// calculations read the same numbers, so a spacing changed here moves the switching point as well.
struct LayoutSettings {
    int height;
    int margin_h;
    int margin_v;
    int gap;
    int content_spacing;
    int status_spacing;
    int left_width;
    int center_min_width;
    int year_width;
    int title_px;
    int author_px;
    int year_px;
};

constexpr LayoutSettings DESKTOP{72, 18, 0, 0, 14, 8, 52, 0, 28, 14, 12, 11};
// The compact height has to hold two rows. Before any border, 102 less 2 x 8 margin, 6 gap and one
// 28 px chip row leaves 52 px for the title row.
constexpr LayoutSettings COMPACT{102, 12, 8, 6, 6, 4, 40, _COMPACT_SOURCE_CENTER_MIN_WIDTH, 26, 12, 10, 10};
// With the OCR button under the chips the bottom row is 28 + 4 + 28 = 60 px, so 140 - 16 - 6 - 60
// leaves 58 px for the title row.
constexpr int COMPACT_HEIGHT_WITH_OCR = 140;

const LayoutSettings& settings_of(SourceCard::Layout layout)
{
    return layout == SourceCard::Layout::Desktop ? DESKTOP : COMPACT;
}

void set_pixel_font(QWidget* widget, int pixels, QFont::Weight weight)
{
    QFont font = widget->font();
    font.setPixelSize(pixels);
    font.setWeight(weight);
    widget->setFont(font);
}

// Style sheet rules that select on a dynamic property are not evaluated again when the property
// changes, hence the refresh. The early return spares that work when the value is the same, which
// matters as _sync_chip_widths() calls this for its chips on each pass.
void set_property_polished(QWidget* widget, const char* name, const QVariant& value)
{
    if (widget->property(name) == value)
        return;
    widget->setProperty(name, value);
    refresh_dynamic_style(widget);
}

// The full label is kept in a property because the text on the chip may be a shortened one.
// Measuring and shortening start from here, so a chip can grow back to its whole text.
QString chip_text(QWidget* chip)
{
    return chip->property("fullChipText").toString();
}

void set_chip_text(QWidget* chip, const QString& value)
{
    if (auto* button = qobject_cast<QPushButton*>(chip))
        button->setText(value);
    else if (auto* label = qobject_cast<QLabel*>(chip))
        label->setText(value);
}

// Records the full text that chip_text() reads back. A chip that skips this step would be measured
// as empty, and the next width pass would blank it.
void prepare_chip(QWidget* chip, const QString& full_text)
{
    chip->setProperty("fullChipText", full_text);
    chip->setFixedHeight(CHIP_HEIGHT);
    chip->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

} // namespace

// ---- DestructiveMenuItem -----------------------------------------------------------------------

DestructiveMenuItem::DestructiveMenuItem(const QString& text, QWidget* parent) : QFrame(parent)
{
    // This name and the label's name below are the selectors used by _apply_context_menu_style();
    // renaming one of them loses the red text or the hover and focus looks.
    setObjectName(QStringLiteral("destructiveMenuItem"));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_Hover);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(16, 8, 16, 8);
    layout->setSpacing(0);
    auto* label = new QLabel(text, this);
    label->setObjectName(QStringLiteral("destructiveMenuLabel"));
    label->setTextFormat(Qt::PlainText);
    layout->addWidget(label);
}

// Hover and focus are tracked as two separate properties, so the pointer leaving the item does not
// wipe the focus border of a keyboard user.
void DestructiveMenuItem::enterEvent(QEnterEvent* event)
{
    set_property_polished(this, "hovered", true);
    QFrame::enterEvent(event);
}

void DestructiveMenuItem::leaveEvent(QEvent* event)
{
    set_property_polished(this, "hovered", false);
    QFrame::leaveEvent(event);
}

void DestructiveMenuItem::focusInEvent(QFocusEvent* event)
{
    set_property_polished(this, "focused", true);
    QFrame::focusInEvent(event);
}

void DestructiveMenuItem::focusOutEvent(QFocusEvent* event)
{
    set_property_polished(this, "focused", false);
    QFrame::focusOutEvent(event);
}

// A left release is the choice itself. The item sits inside a menu as a plain widget, so it only
// reports the choice; closing the menu is left to whoever listens to triggered().
void DestructiveMenuItem::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton) {
        Q_EMIT triggered();
        event->accept();
        return;
    }
    QFrame::mouseReleaseEvent(event);
}

void DestructiveMenuItem::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space) {
        Q_EMIT triggered();
        event->accept();
        return;
    }
    QFrame::keyPressEvent(event);
}

// The selected item trades padding for its border: 6 + 2 px vertically and 14 + 2 px horizontally
// equal the plain item's 8 and 16, so the text does not jump as the selection moves. The hover and
// focus rules for the destructive item compare with the text "true", which is how its bool
// properties read in a style sheet.
void _apply_context_menu_style(QMenu* menu)
{
    menu->setStyleSheet(
        QStringLiteral("QMenu { background-color: #FFFFFF; color: #374151; border: 1px solid #E5E7EB;"
                       " border-radius: 8px; padding: 4px; }"
                       " QMenu::item { padding: 8px 16px; border-radius: 6px; color: #374151; font-size: 14px; }"
                       " QMenu::item:selected { background-color: #F3F4F6; border: 2px solid #4F46E5;"
                       " padding: 6px 14px; }"
                       " QMenu::separator { height: 1px; background: #E5E7EB; margin: 4px 8px; }"
                       " QFrame#destructiveMenuItem { background: transparent; border-radius: 6px; }"
                       " QFrame#destructiveMenuItem[hovered=\"true\"] { background: #FEF2F2; }"
                       " QFrame#destructiveMenuItem[focused=\"true\"] { border: 2px solid #4F46E5; }"
                       " QLabel#destructiveMenuLabel { color: #DC2626; font-size: 14px; font-weight: 400;"
                       " background: transparent; }\n")
        + ThemeManager::tooltip_qss());
    auto* shadow = new QGraphicsDropShadowEffect(menu);
    shadow->setBlurRadius(24);
    shadow->setOffset(0, 8);
    // An alpha of 31 out of 255 is a shadow of about 12 percent black.
    shadow->setColor(QColor(0, 0, 0, 31));
    menu->setGraphicsEffect(shadow);
}

// ---- SourceCard: construction ------------------------------------------------------------------

SourceCard::SourceCard(const SourceCardRecord& record, const QHash<QString, QString>& tag_colors,
                       const ProjectRecord* project, QWidget* parent)
    : QFrame(parent), _tag_colors(tag_colors)
{
    const ProjectSourceRecord& row = record.source;
    const SourceRecord& source = row.source;
    _source_id = source.id;
    _project_source_id = row.project_source_id;
    _unreadable = source.unreadable != 0;
    _ocr_required = _source_requires_ocr_before_auto_index(&source);
    // An OCR run has been through it (its file is the searchable copy, or the run read no word
    // and kept the file), so it is neither "OCR needed" nor held for OCR; the pages that run kept
    // unread can still be tried again on request.
    _ocr_pages_unread = source.ocr_processed != 0 && source.ocr_required != 0;
    _index_blocked = record.index_blocked;
    // An unset value counts as available, so only an explicit false brings up the texts about
    // installing OCR.
    _ocr_available = record.ocr_enabled.value_or(true);
    _reading_status = row.reading_status;
    _full_title = _display_title(source);
    _full_author = _display_author(source, project);

    setObjectName(QStringLiteral("sourceCard"));
    // These two properties start with a known value so that style rules can select on them.
    setProperty("trackHoverState", true);
    setProperty("focusVisible", false);
    setFocusPolicy(Qt::StrongFocus);
    setAccessibleName(_full_title);
    setCursor(Qt::PointingHandCursor);
    setMaximumWidth(MAX_CARD_WIDTH);
    // The width follows the page up to the maximum, while the height is fixed by the layout mode
    // and does not follow the content.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFixedHeight(DESKTOP.height);

    _outer = new QVBoxLayout(this);
    _content_row = new QHBoxLayout();
    _outer->addLayout(_content_row, 1);

    // Left column: the file glyph in its box.
    _left_column = new QWidget(this);
    auto* left_layout = new QVBoxLayout(_left_column);
    left_layout->setContentsMargins(0, 0, 0, 0);
    auto* icon_box = new QFrame(_left_column);
    icon_box->setObjectName(QStringLiteral("sourceIconBox"));
    icon_box->setFixedSize(40, 40);
    auto* icon_layout = new QVBoxLayout(icon_box);
    icon_layout->setContentsMargins(0, 0, 0, 0);
    auto* glyph = new QLabel(icon_box);
    glyph->setObjectName(QStringLiteral("sourceIconGlyph"));
    glyph->setPixmap(build_stroke_pixmap(QStringLiteral("file"), QStringLiteral("#4F4FCC"), 20, 1.7));
    glyph->setAlignment(Qt::AlignCenter);
    icon_layout->addWidget(glyph, 0, Qt::AlignCenter);
    left_layout->addWidget(icon_box, 0, Qt::AlignLeft | Qt::AlignVCenter);
    _content_row->addWidget(_left_column);

    // Centre column: title, author, tags.
    _center_column = new QWidget(this);
    _center_layout = new QVBoxLayout(_center_column);
    _center_layout->setContentsMargins(0, 0, 0, 0);
    _center_layout->setSpacing(2);
    _center_layout->addStretch(1);
    _title_label = new QLabel(_center_column);
    _title_label->setObjectName(QStringLiteral("sourceTitleLabel"));
    _author_label = new QLabel(_center_column);
    _author_label->setObjectName(QStringLiteral("sourceAuthorLabel"));
    // The Ignored policy and zero minimum keep a long title from widening the card: the layout
    // decides the width and the text is then cut to it. With another policy each shortened text
    // would change the size hint and could set off a new layout pass.
    for (QLabel* label : {_title_label, _author_label}) {
        label->setTextFormat(Qt::PlainText);
        label->setWordWrap(false);
        label->setMinimumWidth(0);
        label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        _center_layout->addWidget(label);
    }
    _title_label->setText(_full_title);
    _author_label->setText(_full_author);
    // The filter catches each label's own resize, which can happen without the card being resized,
    // for instance when the right column gets wider.
    _title_label->installEventFilter(this);
    _author_label->installEventFilter(this);

    const QStringList tags = _parse_tags(row.tags ? QVariant(*row.tags) : QVariant());
    if (!tags.isEmpty()) {
        _tag_row = new QWidget(_center_column);
        // One row of pills at most: the card's height is fixed, and a second row would push the
        // status chips and the OCR button out of a compact card. Pills that wrap stay unseen.
        _tag_row->setMaximumHeight(TAG_ROW_HEIGHT);
        auto* flow = new FlowLayout(_tag_row, 0, 8, 8, 8);
        const QString fallback = card_display::TAG_COLOR_PALETTE().value(0);
        // With five tags this makes three pills and a "+2" label whose tooltip is built from the
        // full list. A tag without a colour of its own takes the first palette colour.
        for (qsizetype i = 0; i < std::min<qsizetype>(tags.size(), MAX_SHOWN_TAGS); ++i) {
            auto* pill = new QLabel(_tag_row);
            pill->setTextFormat(Qt::PlainText);
            pill->setText(tags[i]);
            pill->setStyleSheet(_tag_label_stylesheet(_tag_colors.value(tags[i], fallback)));
            flow->addWidget(pill);
        }
        if (tags.size() > MAX_SHOWN_TAGS) {
            _tag_more_label = new QLabel(_tag_row);
            _tag_more_label->setObjectName(QStringLiteral("sourceTagMoreLabel"));
            _tag_more_label->setTextFormat(Qt::PlainText);
            _tag_more_label->setText(QLatin1Char('+') + QString::number(tags.size() - MAX_SHOWN_TAGS));
            _tag_more_label->setToolTip(plain_tooltip(_display_tag_tooltip(tags)));
            flow->addWidget(_tag_more_label);
        }
        _center_layout->addWidget(_tag_row);
    }
    _center_layout->addStretch(1);
    _content_row->addWidget(_center_column, 1);

    // Year.
    _year_label = new QLabel(this);
    _year_label->setObjectName(QStringLiteral("sourceYearLabel"));
    _year_label->setTextFormat(Qt::PlainText);
    _year_label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    QString year_text;
    // A year of 0 is treated like a missing one. When the lookup hands back the key itself there
    // is no translation, and "n.d." is shown in place of the raw key.
    if (source.year && *source.year != 0) {
        year_text = QString::number(*source.year);
    } else {
        year_text = tr_key("no_date");
        if (year_text == QLatin1String("no_date"))
            year_text = QStringLiteral("n.d.");
    }
    _year_label->setText(year_text);
    _content_row->addWidget(_year_label, 0, Qt::AlignVCenter);

    // Right column: the status row and the OCR button.
    _right_column = new QWidget(this);
    _right_layout = new QVBoxLayout(_right_column);
    _right_layout->setContentsMargins(0, 0, 0, 0);
    _right_layout->setSpacing(0);
    _status_row = new QHBoxLayout();
    _status_row->setContentsMargins(0, 0, 0, 0);
    _right_layout->addLayout(_status_row);

    _status_button = new QPushButton(_right_column);
    _status_button->setObjectName(QStringLiteral("statusBadgeButton"));
    _status_button->setProperty("status", _reading_status);
    _status_button->setCursor(Qt::PointingHandCursor);
    const QString status_text = _status_label(_reading_status);
    _status_button->setText(status_text);
    prepare_chip(_status_button, status_text);
    connect(_status_button, &QPushButton::clicked, this, &SourceCard::_open_status_menu);
    _status_row->addWidget(_status_button);

    // At most one index state is shown, and the order of the tests decides which: a source that is
    // searchable and being indexed again reads "indexing", and a blocked one reads "paused" even
    // if it is searchable. With none of these there is no badge.
    const char* index_key = nullptr;
    const char* index_state = nullptr;
    // An unreadable file is never indexed: "Unreadable" is its one state, not a paused index.
    if (_unreadable) {
        index_key = nullptr;
    } else if (record.indexing) {
        index_key = "indexing";
        index_state = "indexing";
    } else if (record.index_blocked) {
        index_key = "indexing_paused";
        index_state = "paused";
    } else if (record.searchable) {
        index_key = "searchable";
        index_state = "searchable";
    }
    if (index_key) {
        _index_badge = new QPushButton(_right_column);
        _index_badge->setObjectName(QStringLiteral("sourceActionChipButton"));
        _index_badge->setProperty("state", QString::fromLatin1(index_state));
        // The badge is a button for its looks only. Being disabled, it lets mouse events through
        // to the card, which mouseReleaseEvent() takes into account.
        _index_badge->setEnabled(false);
        const QString text = tr_key(index_key);
        _index_badge->setText(text);
        prepare_chip(_index_badge, text);
        _status_row->addWidget(_index_badge);
    }

    // Appends to the row in call order, and _chips() lists the badges in that same order. The
    // caller must also keep the returned label in _special_badges or _shared_badge, or the width
    // calculations will miss it.
    auto add_badge = [this](const char* badge, const char* key) {
        auto* label = new QLabel(_right_column);
        label->setObjectName(QStringLiteral("sourceSpecialBadge"));
        label->setProperty("badge", QString::fromLatin1(badge));
        label->setTextFormat(Qt::PlainText);
        label->setAlignment(Qt::AlignCenter);
        const QString text = tr_key(key);
        label->setText(text);
        prepare_chip(label, text);
        _status_row->addWidget(label);
        return label;
    };
    if (_unreadable)
        _special_badges << add_badge("unreadable", "unreadable");
    if (_ocr_required)
        _special_badges << add_badge("ocr", "ocr_badge");
    if (row.metadata_pending)
        _special_badges << add_badge("pending", "pending");
    // Created even when the source is not shared, because _chips() and _apply_layout() use it
    // without a null test and the desktop layout reserves its space.
    _shared_badge = add_badge("shared", "shared");
    // The count includes one project that the tooltip leaves out: a source used in 3 projects
    // gives 2. If the pattern cannot be filled in, it is shown as it stands.
    if (row.project_usage_count > 1) {
        const QString pattern = tr_key("shared_source_tooltip");
        _shared_badge->setToolTip(
            text::format_named(pattern, {{QStringLiteral("count"), QString::number(row.project_usage_count - 1)}})
                .value_or(pattern));
    } else {
        _shared_badge->hide();
    }
    _status_row->addStretch(1);

    // The button is made only here, from fields that the card does not change later. Its text is
    // provisional: _apply_layout() replaces it with one that fits the mode and the availability of
    // OCR.
    if (_offers_ocr()) {
        _ocr_button = new QPushButton(_right_column);
        _ocr_button->setProperty("secondary", true);
        _ocr_button->setCursor(Qt::PointingHandCursor);
        // As tall as the chips above it: with the general button padding the compact card's
        // 140 px would cut it off at the bottom.
        _ocr_button->setFixedHeight(CHIP_HEIGHT);
        _ocr_button->setStyleSheet(QStringLiteral("QPushButton { padding: 0px 12px; font-size: 12px; }"));
        _ocr_button->setText(tr_key("apply_ocr_button"));
        _ocr_button->setToolTip(tr_key(_ocr_tooltip_key()));
        connect(_ocr_button, &QPushButton::clicked, this, [this] { Q_EMIT ocr_requested(_source_id); });
        _right_layout->addWidget(_ocr_button, 0, Qt::AlignRight);
    }
    _right_layout->addStretch(1);
    _content_row->addWidget(_right_column, 0, Qt::AlignVCenter);

    // Bottom row: holds the right column in the compact layout.
    _compact_host = new QWidget(this);
    _compact_host_layout = new QHBoxLayout(_compact_host);
    _compact_host_layout->setContentsMargins(0, 0, 0, 0);
    _compact_host_layout->addStretch(1);
    // The bottom row keeps its full height; the content row above takes what is left.
    _compact_host->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    _compact_host->hide();
    _outer->addWidget(_compact_host);

    _metrics_timer = new QTimer(this);
    _metrics_timer->setSingleShot(true);
    _metrics_timer->setInterval(METRICS_DELAY_MS);
    connect(_metrics_timer, &QTimer::timeout, this, &SourceCard::_refresh_metrics);

    // Not laid out yet: a width of 0 reads as the desktop layout until the page sizes the card.
    resize(0, DESKTOP.height);
    // No layout is set yet, so this first call always applies one; until then the margins,
    // spacings and fonts are not in place.
    _update_layout_mode();
    // The button was first placed before the chips had their 12 px font and before the hidden
    // shared badge reserved its space. With both settled, the line is measured again and the
    // button may move below it.
    if (_ocr_button) {
        _sync_chip_widths();
        _place_ocr_button(_layout == Layout::Compact);
    }
    _apply_right_column_width();
}

// On the desktop card the button ends the badge line while the line stays short; on a card
// crowded with badges, and in the compact card's bottom row, it goes under them.
void SourceCard::_place_ocr_button(bool compact)
{
    _status_row->removeWidget(_ocr_button);
    _right_layout->removeWidget(_ocr_button);
    int line = _ocr_button->sizeHint().width();
    for (QWidget* chip : _chips()) {
        if (_chip_takes_part(chip))
            line += _chip_need(chip) + _status_row->spacing();
    }
    if (compact || line > DESKTOP_OCR_LINE_MAX) {
        // Index 1 lies between the status row and the closing stretch of the column.
        _right_layout->insertWidget(1, _ocr_button, 0, Qt::AlignRight);
        _right_layout->setSpacing(4);
    } else {
        // Before the row's closing stretch.
        _status_row->insertWidget(_status_row->count() - 1, _ocr_button, 0, Qt::AlignVCenter);
        _right_layout->setSpacing(0);
    }
}

// An unreadable file is not offered OCR, whatever its other flags say. The card's button and the
// context menu both ask here, so they cannot disagree.
bool SourceCard::_offers_ocr() const
{
    return (_ocr_required || _ocr_pages_unread) && !_unreadable;
}

const char* SourceCard::_ocr_tooltip_key() const
{
    // A missing OCR engine outranks the other two texts, since neither a first run nor a repeat is
    // possible without it.
    if (!_ocr_available)
        return "tesseract_required_tooltip";
    return _ocr_required ? "apply_ocr_tooltip" : "apply_ocr_again_tooltip";
}

// ---- Layout modes ------------------------------------------------------------------------------

void SourceCard::_update_layout_mode()
{
    const int w = width();
    const bool compact = w > 0 && (w < COMPACT_BELOW_WIDTH || w < _desktop_width_needed());
    const Layout wanted = compact ? Layout::Compact : Layout::Desktop;
    if (_layout == wanted)
        return;
    _apply_layout(wanted);
    _sync_chip_widths();
}

void SourceCard::_apply_layout(Layout layout)
{
    // Set before anything is measured: _chip_need() reads _layout, and _place_ocr_button() further
    // down also reads the spacing of the status row.
    _layout = layout;
    const LayoutSettings& s = settings_of(layout);
    const bool compact = layout == Layout::Compact;
    setFixedHeight(compact && _ocr_button ? COMPACT_HEIGHT_WITH_OCR : s.height);
    _outer->setContentsMargins(s.margin_h, s.margin_v, s.margin_h, s.margin_v);
    _outer->setSpacing(s.gap);
    _content_row->setSpacing(s.content_spacing);
    _status_row->setSpacing(s.status_spacing);
    _left_column->setFixedWidth(s.left_width);
    _center_column->setMinimumWidth(s.center_min_width);
    _year_label->setFixedWidth(s.year_width);
    set_pixel_font(_title_label, s.title_px, QFont::DemiBold);
    set_pixel_font(_author_label, s.author_px, QFont::Normal);
    set_pixel_font(_year_label, s.year_px, QFont::Normal);

    if (_ocr_button) {
        const char* key = _ocr_available ? "apply_ocr_button" : (compact ? "ocr_install_compact" : "ocr_install_and_apply");
        _ocr_button->setText(tr_key(key));
        _place_ocr_button(compact);
    }

    // On the desktop a hidden shared badge keeps its place, so the row is as wide as with the
    // badge shown. In the compact row, where space is short, it gives the place up.
    QSizePolicy shared_policy = _shared_badge->sizePolicy();
    shared_policy.setRetainSizeWhenHidden(!compact);
    _shared_badge->setSizePolicy(shared_policy);

    // The right column is one widget that moves between the two rows. The flag says where it is
    // now, so applying the same mode twice neither removes nor adds it again.
    if (compact && !_status_in_bottom_row) {
        _content_row->removeWidget(_right_column);
        _compact_host_layout->insertWidget(0, _right_column, 0, Qt::AlignLeft | Qt::AlignVCenter);
        _status_in_bottom_row = true;
    } else if (!compact && _status_in_bottom_row) {
        _compact_host_layout->removeWidget(_right_column);
        _content_row->addWidget(_right_column, 0, Qt::AlignVCenter);
        _status_in_bottom_row = false;
    }
    // Indents the bottom row to start under the title: 40 px of left column plus 6 px of spacing
    // gives 46.
    _compact_host_layout->setContentsMargins(compact ? s.left_width + s.content_spacing : 0, 0, 0, 0);
    _compact_host->setVisible(compact);
    // Forgets the last width so that the next _apply_right_column_width() sets it again for the
    // new mode, even if the number happens to be equal.
    _applied_right_width.reset();
}

// ---- Chip widths -------------------------------------------------------------------------------

QList<QWidget*> SourceCard::_chips() const
{
    QList<QWidget*> chips{_status_button};
    if (_index_badge)
        chips << _index_badge;
    for (QLabel* badge : _special_badges)
        chips << badge;
    chips << _shared_badge;
    return chips;
}

// A hidden chip still counts if its size policy retains its space; leaving it out would make the
// row wider than calculated.
bool SourceCard::_chip_takes_part(QWidget* chip) const
{
    return !chip->isHidden() || chip->sizePolicy().retainSizeWhenHidden();
}

// Measured from the full text, not the shown one: a text of 80 px needs 80 + 22 = 102, and a very
// short one is raised to 36. The size hint joins in only on the desktop, because in the compact
// layout the chip is meant to shrink below it.
int SourceCard::_chip_need(QWidget* chip) const
{
    int need = std::max(36, QFontMetrics(chip->font()).horizontalAdvance(chip_text(chip)) + 22);
    if (_layout != Layout::Compact)
        need = std::max(need, chip->sizeHint().width());
    return need;
}

// Takes the missing pixels from the widest chips first, each down to its floor (52 for the first
// chip, 56 for the others, or its own need if smaller). Needs of 100, 120 and 80 with 240
// available are 60 over; the 120 chip gives it all, leaving 100, 60 and 80. Needs that fit, or an
// empty list, come back unchanged.
std::vector<int> SourceCard::_squeeze_chip_widths(const std::vector<int>& needs, int available)
{
    std::vector<int> widths = needs;
    const long long total = std::accumulate(needs.begin(), needs.end(), 0LL);
    if (widths.empty() || total <= available)
        return widths;
    std::vector<int> floors(widths.size());
    for (size_t i = 0; i < widths.size(); ++i)
        floors[i] = std::min(widths[i], i == 0 ? 52 : 56);
    std::vector<size_t> order(widths.size());
    std::iota(order.begin(), order.end(), size_t{0});
    // Stable, so chips of equal width give way in row order and the result does not vary between
    // passes.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return widths[a] > widths[b]; });
    long long overflow = total - available;
    for (size_t index : order) {
        if (overflow <= 0)
            break;
        const long long take = std::min<long long>(overflow, widths[index] - floors[index]);
        widths[index] -= static_cast<int>(take);
        overflow -= take;
    }
    // The floors were not enough, so the chips are capped at an equal share. The same needs with
    // 150 available shrink to 52, 56 and 56, still 14 over, and the cap of 150 / 3 makes each 50.
    // The cap stops at 36, so in a very narrow card the sum can exceed the space.
    if (overflow > 0) {
        const int cap = std::max(36, std::max(0, available) / static_cast<int>(widths.size()));
        for (int& width : widths)
            width = std::min(width, cap);
    }
    return widths;
}

// Gives the chips their font, width and shown text for the current mode. It has to run before
// _status_row_needed_width(), which reads the minimum widths set here.
void SourceCard::_sync_chip_widths()
{
    const bool compact = _layout == Layout::Compact;
    QList<QWidget*> chips;
    for (QWidget* chip : _chips()) {
        if (_chip_takes_part(chip))
            chips << chip;
    }
    std::vector<int> needs;
    for (QWidget* chip : chips) {
        // Font and style come before the measuring, since both can change the width a chip needs.
        set_pixel_font(chip, 12, QFont::Medium);
        set_property_polished(chip, "compact", compact);
        needs.push_back(_chip_need(chip));
    }

    // A shortened chip gets its full text as tooltip, but a tooltip already there, such as the
    // shared badge's count, is kept. Once the text fits again, only a tooltip equal to the full
    // text is removed.
    auto show_text = [](QWidget* chip, const QString& shown) {
        const QString full = chip_text(chip);
        set_chip_text(chip, shown);
        if (shown != full) {
            if (chip->toolTip().isEmpty())
                chip->setToolTip(full);
        } else if (chip->toolTip() == full) {
            chip->setToolTip(QString());
        }
    };

    if (!compact) {
        for (qsizetype i = 0; i < chips.size(); ++i) {
            show_text(chips[i], chip_text(chips[i]));
            chips[i]->setMinimumWidth(needs[static_cast<size_t>(i)]);
            // Lifts the upper limit that setFixedWidth() put on the chip in the compact layout;
            // the minimum alone would leave it stuck at its small size.
            chips[i]->setMaximumWidth(QWIDGETSIZE_MAX);
        }
        return;
    }

    const int column = _right_column_available_width();
    const int spacing = _status_row->spacing() * std::max<int>(0, static_cast<int>(chips.size()) - 1);
    // INT_MAX stands for no limit while the card has no width; subtracting the gaps from it would
    // turn it into an ordinary number. Otherwise three chips with 4 px spacing give up 8 px for
    // their gaps.
    const int available = column == INT_MAX ? INT_MAX : std::max(0, column - spacing);
    const std::vector<int> widths = _squeeze_chip_widths(needs, available);
    for (qsizetype i = 0; i < chips.size(); ++i) {
        QWidget* chip = chips[i];
        const int width = widths[static_cast<size_t>(i)];
        chip->setFixedWidth(width);
        const QString full = chip_text(chip);
        // A chip at its full need is not shortened: for a text of 80 px the chip is 102 wide, and
        // 102 - 16 = 86 still holds it.
        show_text(chip, QFontMetrics(chip->font()).elidedText(full, Qt::ElideRight, std::max(0, width - 16)));
    }
}

// What the fixed parts leave over, without a border: a compact card of 400 px keeps 400 - (2 x 12
// + 40 + 6) = 330. On the desktop the fixed parts take 2 x 18 + 52 + 14 + 28 + 2 x 14 = 158, and
// the result is shared between title and right column.
int SourceCard::_right_column_available_width() const
{
    const int w = width();
    if (w <= 0)
        return INT_MAX;
    const LayoutSettings& s = settings_of(_layout.value_or(Layout::Desktop));
    int used = 2 * s.margin_h + s.left_width + s.content_spacing;
    if (_layout != Layout::Compact)
        used += s.year_width + 2 * s.content_spacing;
    // The card's own border is room the chips do not have either.
    return std::max(0, w - (width() - contentsRect().width()) - used);
}

// The width below which the desktop layout would squeeze the title. Without a border, the fixed
// parts take 158 px; a title floor of 220 and chips of 90, 100 and 70 with two gaps of 8 (276)
// bring it to 654, so a card of 640 is compact and one of 660 is desktop.
int SourceCard::_desktop_width_needed() const
{
    // Measured the same way in either layout, so that the choice does not flip back and forth.
    const LayoutSettings& s = DESKTOP;
    int status = 0;
    int count = 0;
    for (QWidget* chip : _chips()) {
        // The shared badge keeps its space in the desktop layout even while hidden.
        if (chip->isHidden() && chip != _shared_badge)
            continue;
        // The size hint is left out on purpose of this sum, as it depends on the text shown at the
        // moment, which the compact layout may have shortened.
        status += std::max(36, QFontMetrics(chip->font()).horizontalAdvance(chip_text(chip)) + 22);
        ++count;
    }
    status += s.status_spacing * std::max(0, count - 1);
    int right = std::max(DESKTOP_MIN_RIGHT_WIDTH, status);
    if (_ocr_button) {
        const QString text = tr_key(_ocr_available ? "apply_ocr_button" : "ocr_install_and_apply");
        const int button = QFontMetrics(_ocr_button->font()).horizontalAdvance(text) + 28;
        // A short badge line takes the button at its end, a longer one puts it on a line of its own.
        const int line = status + s.status_spacing + button;
        right = std::max(right, line <= DESKTOP_OCR_LINE_MAX ? line : button);
    }
    const int frame = width() - contentsRect().width();
    return frame + 2 * s.margin_h + s.left_width + s.year_width + 3 * s.content_spacing + _desktop_title_floor()
           + right;
}

int SourceCard::_status_row_needed_width() const
{
    int total = 0;
    int count = 0;
    for (QWidget* chip : _chips()) {
        if (!_chip_takes_part(chip))
            continue;
        // A compact chip's minimum is the width it was squeezed to, so the sum is the row as laid
        // out. On the desktop the largest of the three measures wins, so that no chip is cut.
        if (_layout == Layout::Compact)
            total += chip->minimumWidth();
        else
            total += std::max({chip->minimumWidth(), _chip_need(chip), chip->sizeHint().width()});
        ++count;
    }
    // The button counts only when it ends the chip row; on a line of its own it adds nothing to
    // this row's width.
    if (_ocr_button && _status_row->indexOf(_ocr_button) >= 0) {
        total += _ocr_button->sizeHint().width();
        ++count;
    }
    return total + _status_row->spacing() * std::max(0, count - 1);
}

// Settles the column width from this card's own need, then the width shared by other cards, then
// the limits. With an own row of 200, a shared width of 300 and a title floor of 220, a borderless
// desktop card of 700 px has 542 - 220 = 322 to spare and takes 300; at 650 px it has 272 and
// takes that. The chip row's own need is kept even if the title must yield.
void SourceCard::_apply_right_column_width()
{
    const bool compact = _layout == Layout::Compact;
    int needed = std::max(_status_row_needed_width(), compact ? 0 : DESKTOP_MIN_RIGHT_WIDTH);
    if (_ocr_button)
        needed = std::max(needed, _ocr_button->sizeHint().width());
    if (!compact && _shared_desktop_width)
        needed = std::max(needed, *_shared_desktop_width);
    // Another card's wider column is shared only as far as this card's title keeps its room.
    if (!compact && width() > 0)
        needed = std::min(needed, std::max(_status_row_needed_width(),
                                           _right_column_available_width() - _desktop_title_floor()));
    if (compact)
        needed = std::min(needed, _right_column_available_width());
    // Setting a fixed width triggers a new layout, so an unchanged value is skipped. Code that
    // needs it set again resets _applied_right_width first.
    if (_applied_right_width == needed)
        return;
    _applied_right_width = needed;
    _right_column->setFixedWidth(needed);
}

// Reports this card's own need and leaves out the shared width, so a value gathered from several
// cards does not feed back into itself. The mode and the chips are brought up to date first
// because the answer depends on both. A compact card answers 0 and so does not count towards a
// maximum.
int SourceCard::desktop_right_column_width_hint()
{
    _update_layout_mode();
    if (_layout == Layout::Compact)
        return 0;
    _sync_chip_widths();
    int hint = std::max(DESKTOP_MIN_RIGHT_WIDTH, _status_row_needed_width());
    if (_ocr_button)
        hint = std::max(hint, _ocr_button->sizeHint().width());
    return hint;
}

// An empty value ends the sharing, and a negative one counts as 0. The width is remembered in the
// compact layout too, but takes effect only in the desktop one.
void SourceCard::set_desktop_right_column_width(std::optional<int> width)
{
    if (width)
        width = std::max(0, *width);
    if (width == _shared_desktop_width)
        return;
    _shared_desktop_width = width;
    _applied_right_width.reset();
    _apply_right_column_width();
}

// ---- Elision and metrics -----------------------------------------------------------------------

int SourceCard::_desktop_title_floor() const
{
    QFont font = _title_label->font();
    font.setPixelSize(DESKTOP.title_px);
    font.setWeight(QFont::DemiBold);
    const QFontMetrics metrics(font);
    QString kept = _full_title;
    if (kept.size() > KEPT_TITLE_CHARACTERS) {
        // Whole characters only: a pair of surrogates is one.
        qsizetype end = 0;
        for (int counted = 0; counted < KEPT_TITLE_CHARACTERS && end < kept.size(); ++counted)
            end += kept.at(end).isHighSurrogate() && end + 1 < kept.size() ? 2 : 1;
        if (end < kept.size())
            kept = kept.left(end) + QChar(0x2026);
    }
    // A pixel either side for the rounding of the label's own measure.
    return metrics.horizontalAdvance(kept) + 2;
}

bool SourceCard::eventFilter(QObject* watched, QEvent* event)
{
    // Each line is shortened against its own width whenever that changes, so no layout step can
    // leave it cut without an ellipsis or shortened for a width it no longer has.
    if (event->type() == QEvent::Resize && (watched == _title_label || watched == _author_label))
        _elide_line(static_cast<QLabel*>(watched));
    // The event is passed on, not consumed: the label still has to handle its own resize.
    return QFrame::eventFilter(watched, event);
}

// Starts from the stored full text, so a label that got wider regains what it had lost. The
// tooltip exists only while something is cut. The title's tooltip goes on the centre column and
// the card too, which lets it appear away from the label itself.
void SourceCard::_elide_line(QLabel* label)
{
    const bool title = label == _title_label;
    const QString& full = title ? _full_title : _full_author;
    const int available = std::max(0, label->contentsRect().width());
    const QString shown = QFontMetrics(label->font()).elidedText(full, Qt::ElideRight, available);
    if (label->text() != shown)
        label->setText(shown);
    const QString tip = shown != full ? plain_tooltip(full) : QString();
    label->setToolTip(tip);
    if (title) {
        _center_column->setToolTip(tip);
        setToolTip(tip);
    }
}

void SourceCard::_update_elision()
{
    // Pending layout changes are applied first; the labels would otherwise be cut to their
    // previous widths.
    if (QLayout* layout = _center_column->layout())
        layout->activate();
    _elide_line(_title_label);
    _elide_line(_author_label);
}

// The order is fixed: the chip widths feed the column width, the column width decides what the
// title gets, and the layout must be activated before the labels are measured. Desktop chips are
// skipped because their widths do not depend on the card's.
void SourceCard::_refresh_metrics()
{
    if (_layout == Layout::Compact)
        _sync_chip_widths();
    _apply_right_column_width();
    if (QLayout* layout = this->layout())
        layout->activate();
    _update_elision();
}

// The mode changes at once, but the finer measuring waits for the timer. Each start() restarts its
// 24 ms, so dragging a window edge leads to one refresh after the last resize and not one per
// step.
void SourceCard::resizeEvent(QResizeEvent* event)
{
    QFrame::resizeEvent(event);
    _update_layout_mode();
    _metrics_timer->start();
}

// Does not wait for the timer, so the card is measured before its first painting.
void SourceCard::showEvent(QShowEvent* event)
{
    QFrame::showEvent(event);
    _update_layout_mode();
    _refresh_metrics();
}

// ---- Menus and input ---------------------------------------------------------------------------

QMenu* SourceCard::_build_status_menu()
{
    auto* menu = new QMenu(this);
    auto* group = new QActionGroup(menu);
    group->setExclusive(true);
    QString current = text::lower(text::strip(_reading_status));
    if (current.isEmpty())
        current = QStringLiteral("unread");
    for (const auto& [label, value] : _reading_status_options()) {
        QAction* action = menu->addAction(label);
        action->setCheckable(true);
        action->setChecked(value == current);
        action->setData(value);
        group->addAction(action);
        // The init capture copies the value, since a structured binding cannot be captured
        // directly in C++17 and the loop variable is gone by the time the action fires.
        connect(action, &QAction::triggered, this, [this, value = value] {
            if (_project_source_id > 0)
                Q_EMIT reading_status_changed(_project_source_id, value);
        });
    }
    return menu;
}

// exec() runs a nested event loop in which the card can be deleted, and the menu, being its child,
// with it. After it returns no member may be touched until self has been checked. The status
// signal is sent during exec(), that is before popup_finished().
void SourceCard::_open_status_menu()
{
    QPointer<SourceCard> self(this);
    QPointer<QMenu> menu(_build_status_menu());
    ++_dispatch_depth;
    Q_EMIT popup_started();
    menu->exec(_status_button->mapToGlobal(_status_button->rect().bottomLeft()));
    if (!self)
        return;
    --_dispatch_depth;
    Q_EMIT popup_finished();
    if (menu)
        menu->deleteLater();
}

void SourceCard::_show_context_menu(const QPoint& global_pos)
{
    // On the heap and guarded: the card may not outlive its own nested loop in every caller.
    QPointer<SourceCard> self(this);
    QPointer<QMenu> guarded(new QMenu(this));
    QMenu& menu = *guarded;
    _apply_context_menu_style(&menu);
    // Each action carries its key as data, and the dispatch at the end compares keys, not the
    // translated texts.
    auto add = [&menu](const char* key) {
        QAction* action = menu.addAction(tr_key(key));
        action->setData(QString::fromLatin1(key));
        return action;
    };
    add("open");
    add("edit_metadata");
    add("open_side_by_side");
    add("manage_tags");
    if (_index_blocked && _project_source_id > 0 && !_unreadable)
        add("retry_indexing");
    if (_offers_ocr()) {
        QAction* ocr = add(_ocr_available ? "apply_ocr_button" : "ocr_install_and_apply");
        // The text key differs with the availability of OCR, so both variants get the same data
        // and end in one branch below.
        ocr->setData(QStringLiteral("ocr"));
        if (!_ocr_available || !_ocr_required)
            ocr->setToolTip(tr_key(_ocr_tooltip_key()));
        // A QMenu does not show the tooltips of its actions unless told to.
        menu.setToolTipsVisible(true);
    }
    menu.addSeparator();
    auto* remove_item = new DestructiveMenuItem(tr_key("remove_from_project"), &menu);
    // The action takes ownership of the widget, which therefore goes away together with the menu.
    auto* remove_action = new QWidgetAction(&menu);
    remove_action->setDefaultWidget(remove_item);
    remove_action->setData(QStringLiteral("remove_from_project"));
    menu.addAction(remove_action);
    // A click on the embedded widget does not trigger the action, so exec() returns null for it.
    // The flag carries the choice out instead, and closing the menu ends exec(). The references
    // stay valid because this function waits inside exec() meanwhile.
    bool removal_chosen = false;
    connect(remove_item, &DestructiveMenuItem::triggered, &menu, [&removal_chosen, &menu] {
        removal_chosen = true;
        menu.close();
    });

    ++_dispatch_depth;
    Q_EMIT popup_started();
    QAction* chosen = menu.exec(global_pos);
    if (!self)
        return;
    --_dispatch_depth;
    // The menu was deleted during exec() although the card was not, so the chosen action cannot be
    // read; the popup is still reported as finished to keep the two signals paired.
    if (!guarded) {
        Q_EMIT popup_finished();
        return;
    }
    // Read before the menu is deleted, because the chosen action belongs to it.
    QString key = chosen ? chosen->data().toString() : QString();
    if (removal_chosen || chosen == remove_action)
        key = QStringLiteral("remove_from_project");
    delete guarded.data();
    Q_EMIT popup_finished();
    // A slot connected to popup_finished() may have deleted the card, so self is checked once more
    // before the ids are read.
    if (!self)
        return;
    // The request is the last thing done, after the menu is gone, so a slot can open a dialog or
    // remove the card without a menu still in place. An empty key, from a dismissed menu, matches
    // nothing.
    if (key == QLatin1String("open"))
        Q_EMIT open_requested(_source_id);
    else if (key == QLatin1String("edit_metadata"))
        Q_EMIT edit_metadata_requested(_source_id);
    else if (key == QLatin1String("open_side_by_side"))
        Q_EMIT side_by_side_requested(_source_id);
    else if (key == QLatin1String("manage_tags"))
        Q_EMIT manage_tags_requested(_source_id, global_pos);
    else if (key == QLatin1String("retry_indexing"))
        Q_EMIT retry_index_requested(_source_id, _project_source_id);
    else if (key == QLatin1String("ocr"))
        Q_EMIT ocr_requested(_source_id);
    else if (key == QLatin1String("remove_from_project"))
        Q_EMIT remove_requested(_source_id);
}

// A count and not a flag, because handling can nest: a context menu event raises it to 1 here and
// its open menu raises it to 2.
bool SourceCard::event(QEvent* event)
{
    ++_dispatch_depth;
    const bool handled = QFrame::event(event);
    --_dispatch_depth;
    return handled;
}

void SourceCard::contextMenuEvent(QContextMenuEvent* event)
{
    QPoint global_pos = event->globalPos();
    // A position of exactly (0, 0) is taken as not given, and the menu opens at the pointer.
    if (global_pos.isNull())
        global_pos = QCursor::pos();
    _show_context_menu(global_pos);
    event->accept();
}

void SourceCard::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton) {
        // Disabled buttons pass the release on to the card, so a click on the index badge arrives
        // here and must not open the source. The label badges are no buttons: a click on them
        // opens it like the rest of the card.
        if (!qobject_cast<QPushButton*>(childAt(event->position().toPoint())))
            Q_EMIT open_requested(_source_id);
        event->accept();
        return;
    }
    QFrame::mouseReleaseEvent(event);
}

void SourceCard::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space) {
        Q_EMIT open_requested(_source_id);
        event->accept();
        return;
    }
    QFrame::keyPressEvent(event);
}

} // namespace velmoran
