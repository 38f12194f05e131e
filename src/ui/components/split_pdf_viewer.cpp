#include "ui/components/split_pdf_viewer.h"

#include "core/i18n.h"
#include "ui/components/search_field.h"
#include "ui/icons.h"
#include "ui/theme.h"
#include "util/text.h"

#include <QAbstractItemView>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QResizeEvent>
#include <QWheelEvent>

#include <algorithm>
#include <array>

namespace velmoran {

QString split_pdf_search_scope_to_string(SplitPdfSearchScope scope)
{
    switch (scope) {
    case SplitPdfSearchScope::LEFT:
        return QStringLiteral("left");
    case SplitPdfSearchScope::RIGHT:
        return QStringLiteral("right");
    case SplitPdfSearchScope::BOTH:
        break;
    }
    return QStringLiteral("both");
}

std::optional<SplitPdfSearchScope> split_pdf_search_scope_from_string(const QString& value)
{
    for (const SplitPdfSearchScope scope : {SplitPdfSearchScope::BOTH, SplitPdfSearchScope::LEFT, SplitPdfSearchScope::RIGHT})
        if (split_pdf_search_scope_to_string(scope) == value)
            return scope;
    return std::nullopt;
}

QString shared_toolbar_mode_to_string(SharedToolbarMode mode)
{
    return mode == SharedToolbarMode::WIDE ? QStringLiteral("wide") : QStringLiteral("compact");
}

QString _localized_or(const I18n& translator, const QString& key, const QString& fallback)
{
    const QString text = translator.t(key);
    return text == key ? fallback : text;
}

void _WheelSafeComboBox::wheelEvent(QWheelEvent* event)
{
    if (view() && view()->isVisible()) {
        QComboBox::wheelEvent(event);
        return;
    }
    // Ignored, the event travels on to the parent, which scrolls.
    event->ignore();
}

namespace {

struct ScopeItem {
    SplitPdfSearchScope scope;
    const char* key;
    const char* fallback;
};

constexpr std::array<ScopeItem, 3> SCOPE_ITEMS = {{
    {SplitPdfSearchScope::BOTH, "both_pdfs", "Both PDFs"},
    {SplitPdfSearchScope::LEFT, "left_pdf", "Left PDF"},
    {SplitPdfSearchScope::RIGHT, "right_pdf", "Right PDF"},
}};

// next_pdf_match -> "Next Pdf Match".
QString title_from_key(const QString& key)
{
    QStringList words = key.split(QLatin1Char('_'));
    for (QString& word : words)
        if (!word.isEmpty())
            word = word.left(1).toUpper() + word.mid(1).toLower();
    return words.join(QLatin1Char(' '));
}

QString button_text(const I18n& translator, const char* key)
{
    const QString name = QLatin1String(key);
    return _localized_or(translator, name, title_from_key(name));
}

// Space the row needs beside the scope choice in the wide layout: margins 20, gaps 64, find
// field 220, context label 112, count label 58 and the five buttons 180.
constexpr int WIDE_FIXED_WIDTH = 654;
constexpr int SCOPE_FRAME_WIDTH = 38;
constexpr int MIN_SCOPE_WIDTH = 88;

struct LayoutSettings {
    int margin;
    int spacing;
    int scope_max;
    int find_min;
    int context_width;
    int count_width;
};

constexpr LayoutSettings WIDE_SETTINGS{10, 8, 220, 220, 112, 64};
constexpr LayoutSettings COMPACT_SETTINGS{6, 4, 96, 120, 72, 54};

} // namespace

PdfSharedToolsBar::PdfSharedToolsBar(QWidget* parent) : QFrame(parent)
{
    setObjectName(QStringLiteral("pdfSharedToolbar"));
    setFixedHeight(48);

    _row = new QHBoxLayout(this);
    _row->setAlignment(Qt::AlignVCenter);
    _row->setSizeConstraint(QLayout::SetNoConstraint);

    scope_combo = new _WheelSafeComboBox(this);
    scope_combo->setObjectName(QStringLiteral("pdfSharedScope"));
    scope_combo->setFixedHeight(36);
    for (const ScopeItem& item : SCOPE_ITEMS)
        scope_combo->addItem(QString(), split_pdf_search_scope_to_string(item.scope));
    _row->addWidget(scope_combo, 0, Qt::AlignVCenter);

    search_field = new ClearableSearchField(this, QStringLiteral("pdfSearchField"), QStringLiteral("pdfSearchInput"),
                                            true, 36);
    search_field->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    search_field->leading_icon->setPixmap(
        build_stroke_pixmap(QStringLiteral("search"), ThemeManager::get(QStringLiteral("text_secondary")), 14, 1.5));
    search_input = search_field->line_edit;
    _row->addWidget(search_field, 1, Qt::AlignVCenter);

    result_context_label = new QLabel(this);
    result_context_label->setObjectName(QStringLiteral("pdfSearchContext"));
    result_context_label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    result_context_label->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // Pane names and page labels come from the documents.
    result_context_label->setTextFormat(Qt::PlainText);
    _row->addWidget(result_context_label, 0, Qt::AlignVCenter);

    result_label = new QLabel(QStringLiteral("0/0"), this);
    result_label->setObjectName(QStringLiteral("pdfSearchCount"));
    result_label->setAlignment(Qt::AlignCenter);
    _row->addWidget(result_label, 0, Qt::AlignVCenter);

    const QString icon_color = ThemeManager::get(QStringLiteral("text_secondary"));
    const auto icon_button = [this, &icon_color](const char* kind) {
        auto* button = new QPushButton(this);
        button->setObjectName(QStringLiteral("pdfToolbarIconButton"));
        button->setFixedSize(36, 36);
        button->setIcon(build_stroke_icon(QLatin1String(kind), icon_color, 16, 1.7));
        button->setIconSize(QSize(16, 16));
        _row->addWidget(button, 0, Qt::AlignVCenter);
        return button;
    };
    previous_button = icon_button("left");
    next_button = icon_button("right");
    highlight_button = icon_button("highlight");
    note_button = icon_button("note");
    options_button = icon_button("more_horizontal");
    highlight_button->setEnabled(false);
    note_button->setCheckable(true);

    connect(scope_combo, &QComboBox::currentIndexChanged, this, &PdfSharedToolsBar::_on_scope_index_changed);
    connect(search_field, &ClearableSearchField::textChanged, this, &PdfSharedToolsBar::query_changed);
    connect(search_field, &ClearableSearchField::returnPressed, this, &PdfSharedToolsBar::next_requested);
    connect(previous_button, &QPushButton::clicked, this, &PdfSharedToolsBar::previous_requested);
    connect(next_button, &QPushButton::clicked, this, &PdfSharedToolsBar::next_requested);
    connect(highlight_button, &QPushButton::clicked, this, &PdfSharedToolsBar::highlight_requested);
    // clicked, not toggled: a switch from code (set_note_checked) is not the user's.
    connect(note_button, &QPushButton::clicked, this, &PdfSharedToolsBar::note_toggled);
    connect(options_button, &QPushButton::clicked, this, &PdfSharedToolsBar::options_requested);
    connect(&I18n::instance(), &I18n::language_changed, this, &PdfSharedToolsBar::_retranslate);

    _retranslate();
    set_search_state(0, 0, QString(), false);
    _apply_mode(SharedToolbarMode::COMPACT);
}

SplitPdfSearchScope PdfSharedToolsBar::scope() const
{
    return split_pdf_search_scope_from_string(scope_combo->currentData().toString()).value_or(SplitPdfSearchScope::BOTH);
}

void PdfSharedToolsBar::set_search_state(int current, int total, const QString& document_label, bool searching)
{
    if (searching) {
        _set_context_text(_localized_or(I18n::instance(), QStringLiteral("searching"), QStringLiteral("Searching\u2026")));
        result_label->setText(QStringLiteral("\u2026"));
    } else if (total > 0) {
        _set_context_text(document_label);
        result_label->setText(QStringLiteral("%1/%2").arg(current).arg(total));
    } else {
        _set_context_text(QString());
        result_label->setText(QStringLiteral("0/0"));
    }
    const bool can_step = total > 0 && !searching;
    previous_button->setEnabled(can_step);
    next_button->setEnabled(can_step);
}

void PdfSharedToolsBar::set_note_checked(bool checked)
{
    const QSignalBlocker blocker(note_button);
    note_button->setChecked(checked);
}

void PdfSharedToolsBar::resizeEvent(QResizeEvent* event)
{
    QFrame::resizeEvent(event);
    const SharedToolbarMode target =
        event->size().width() >= _wide_threshold() ? SharedToolbarMode::WIDE : SharedToolbarMode::COMPACT;
    if (_first_resize_seen && _mode == target)
        return;
    _first_resize_seen = true;
    _apply_mode(target);
}

QSize PdfSharedToolsBar::minimumSizeHint() const
{
    const LayoutSettings& compact = COMPACT_SETTINGS;
    const int gaps = _row->count() - 1;
    const int buttons = 5 * 36;
    return {2 * compact.margin + gaps * compact.spacing + MIN_SCOPE_WIDTH + compact.find_min + compact.context_width
                + compact.count_width + buttons,
            48};
}

int PdfSharedToolsBar::_measured_scope_width() const
{
    const QFontMetrics metrics(scope_combo->font());
    int widest = 0;
    for (int index = 0; index < scope_combo->count(); ++index)
        widest = std::max(widest, metrics.horizontalAdvance(scope_combo->itemText(index)));
    return std::max(MIN_SCOPE_WIDTH, widest + SCOPE_FRAME_WIDTH);
}

int PdfSharedToolsBar::_wide_threshold() const
{
    return WIDE_FIXED_WIDTH + _measured_scope_width();
}

void PdfSharedToolsBar::_apply_mode(SharedToolbarMode mode)
{
    _mode = mode;
    const bool wide = mode == SharedToolbarMode::WIDE;
    const LayoutSettings& settings = wide ? WIDE_SETTINGS : COMPACT_SETTINGS;
    _row->setContentsMargins(settings.margin, 4, settings.margin, 4);
    _row->setSpacing(settings.spacing);
    scope_combo->setMaximumWidth(settings.scope_max);
    scope_combo->setMinimumWidth(wide ? std::min(_measured_scope_width(), settings.scope_max) : MIN_SCOPE_WIDTH);
    search_field->setMinimumWidth(settings.find_min);
    result_context_label->setFixedWidth(settings.context_width);
    result_label->setFixedWidth(settings.count_width);
    _refresh_context_elision();
    scope_combo->setToolTip(scope_combo->currentText());
    _row->invalidate();
    _row->activate();
}

void PdfSharedToolsBar::_set_context_text(const QString& text)
{
    const QString full = text::strip(text);
    result_context_label->setToolTip(full);
    result_context_label->setAccessibleName(full);
    _refresh_context_elision();
}

void PdfSharedToolsBar::_refresh_context_elision()
{
    // The tooltip keeps the full text; the label shows what fits.
    const QString full = result_context_label->toolTip();
    const int available = std::max(0, result_context_label->width() - 4);
    result_context_label->setText(result_context_label->fontMetrics().elidedText(full, Qt::ElideRight, available));
}

void PdfSharedToolsBar::_on_scope_index_changed(int index)
{
    scope_combo->setToolTip(scope_combo->itemText(index));
    Q_EMIT scope_changed(scope());
}

void PdfSharedToolsBar::_retranslate()
{
    const I18n& translator = I18n::instance();
    for (int index = 0; index < static_cast<int>(SCOPE_ITEMS.size()); ++index)
        scope_combo->setItemText(index, _localized_or(translator, QLatin1String(SCOPE_ITEMS[index].key),
                                                      QLatin1String(SCOPE_ITEMS[index].fallback)));
    const QString find = translator.t(QStringLiteral("find_in_pdf"));
    search_field->setPlaceholderText(find);
    search_field->setAccessibleName(find);
    const std::array<std::pair<QPushButton*, const char*>, 5> buttons = {{
        {previous_button, "previous_pdf_match"},
        {next_button, "next_pdf_match"},
        {highlight_button, "highlight"},
        {note_button, "note"},
        {options_button, "annotation_options"},
    }};
    for (const auto& [button, key] : buttons) {
        const QString text = button_text(translator, key);
        button->setToolTip(text);
        button->setAccessibleName(text);
    }
    scope_combo->setToolTip(scope_combo->currentText());
}

} // namespace velmoran
