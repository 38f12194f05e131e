/*
 * Builds two dialogs: one that wants a ticked confirmation before a project is deleted, and one
 * that picks a source from a list. Neither carries out the action itself; the caller acts on the
 * dialog's result and, for the picker, on selected_source_id(). In the first, the checkbox drives
 * the enabled state of the Delete button, and Enter is rerouted so that it can cancel or tick but
 * not delete. Its height is only estimated in the constructor and is measured again once the
 * dialog is visible and its texts are laid out.
 */
#include "ui/components/delete_project_dialog.h"

#include "core/i18n.h"
#include "ui/app_icon.h"
#include "ui/components/adaptive_label.h"
#include "ui/components/dialog_backdrop.h"
#include "ui/components/dialog_primitives.h"
#include "ui/components/panel_text.h"
#include "ui/icons.h"
#include "ui/responsive.h"
#include "util/text.h"

#include <QCheckBox>
#include <QFontMetrics>
#include <QComboBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace velmoran {

namespace {

// Least height in pixels of the scrolling middle part, both for the constructor's estimate and for
// _fit_height().
constexpr int MIN_VIEWPORT_HEIGHT = 180;

// Puts one named value into a translated pattern. If the pattern cannot be formatted, the raw
// pattern is shown, so a faulty translation still leaves readable text.
QString fill(const QString& key, const QString& name, const QString& value)
{
    const QString pattern = tr_key(key);
    return text::format_named(pattern, {{name, value}}).value_or(pattern);
}

// One cell of the summary card. The value is already formatted text, so that a count and a byte
// size can go through the same row code.
struct Metric {
    QString value;
    QString words;
};

// One line of two counts. Every line has the same two cells, and every count column the same
// width with its numbers set to the right, so that counts and words stand in columns down the card.
QFrame* build_summary_row(QWidget* parent, const QList<Metric>& metrics, int value_width, bool last)
{
    auto* row = new QFrame(parent);
    row->setObjectName(QStringLiteral("deleteProjectSummaryRow"));
    // Set on the final row alone, so that a style sheet can tell it from the others.
    if (last)
        row->setProperty("lastRow", true);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(2, 9, 2, 9);
    layout->setSpacing(10);
    for (qsizetype i = 0; i < metrics.size(); ++i) {
        // A divider goes before each cell except the first, so two metrics get one line between
        // them.
        if (i > 0) {
            auto* divider = new QFrame(row);
            divider->setObjectName(QStringLiteral("deleteProjectMetricDivider"));
            divider->setFixedWidth(1);
            layout->addWidget(divider);
        }
        auto* cell = new QWidget(row);
        auto* cell_layout = new QHBoxLayout(cell);
        cell_layout->setContentsMargins(0, 0, 0, 0);
        cell_layout->setSpacing(8);
        auto* value = new QLabel(metrics[i].value, cell);
        value->setObjectName(QStringLiteral("deleteProjectMetricValue"));
        value->setTextFormat(Qt::PlainText);
        value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        // The caller measures this width over all rows; a width taken per row would break the
        // columns.
        value->setFixedWidth(value_width);
        cell_layout->addWidget(value);
        auto* label = new AdaptiveLabel(metrics[i].words, 2, cell);
        label->setObjectName(QStringLiteral("deleteProjectMetricLabel"));
        // Ignoring the label's preferred width lets the equal stretch of the cells decide, so long
        // words in one cell do not push the divider out of line with the other rows.
        label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        cell_layout->addWidget(label, 1);
        layout->addWidget(cell, 1);
    }
    return row;
}

} // namespace

_ClickableConfirmationCard::_ClickableConfirmationCard(QWidget* parent) : QFrame(parent)
{
    setCursor(Qt::PointingHandCursor);
}

// Reports the click on the press, not on the release. Left presses are accepted and end here;
// other buttons keep the normal QFrame handling.
void _ClickableConfirmationCard::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton) {
        event->accept();
        Q_EMIT clicked();
        return;
    }
    QFrame::mousePressEvent(event);
}

DeleteProjectDialog::DeleteProjectDialog(const QString& project_name, QWidget* parent,
                                         const std::optional<DeletionSummary>& summary_in)
    : QDialog(parent)
{
    const DeletionSummary summary = summary_in.value_or(DeletionSummary{});
    setWindowTitle(tr_key(QStringLiteral("delete_project")));
    setWindowIcon(load_app_icon());
    setModal(true);
    setObjectName(QStringLiteral("baseProjectDialog"));
    setProperty("disableWindowPlacementPersistence", true);
    setMinimumWidth(500);
    setMaximumWidth(620);
    setMinimumHeight(400);
    setSizeGripEnabled(false);

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    // Header: the icon beside the heading and lead text.
    auto* header = new QFrame(this);
    _header = header;
    header->setObjectName(QStringLiteral("deleteProjectHeader"));
    auto* header_layout = new QHBoxLayout(header);
    header_layout->setContentsMargins(22, 18, 22, 14);
    header_layout->setSpacing(12);
    auto* hero = new QLabel(header);
    hero->setObjectName(QStringLiteral("deleteProjectHeroIcon"));
    hero->setFixedSize(40, 40);
    hero->setAlignment(Qt::AlignCenter);
    hero->setPixmap(build_stroke_pixmap(QStringLiteral("trash"), QStringLiteral("#DC2626"), 20, 1.8));
    header_layout->addWidget(hero, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(4);
    _heading = new AdaptiveLabel(fill(QStringLiteral("delete_project_warning_compact"), QStringLiteral("name"),
                                      project_name),
                                 2, header);
    _heading->setObjectName(QStringLiteral("deleteProjectHeading"));
    // Keeps a long project name from widening the dialog through the label's preferred width.
    _heading->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    texts->addWidget(_heading);
    auto* lead = new QLabel(tr_key(QStringLiteral("delete_project_dialog_body_compact")), header);
    lead->setObjectName(QStringLiteral("deleteProjectLead"));
    lead->setTextFormat(Qt::PlainText);
    lead->setWordWrap(true);
    texts->addWidget(lead);
    header_layout->addLayout(texts, 1);
    root->addWidget(header);

    // The scrolling middle part.
    _scroll = new QScrollArea(this);
    _scroll->setObjectName(QStringLiteral("deleteProjectScrollArea"));
    _scroll->setFrameShape(QFrame::NoFrame);
    _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // The content takes the width of the viewport, so texts wrap to it; this matters because the
    // horizontal scroll bar is switched off.
    _scroll->setWidgetResizable(true);
    _content = new QWidget(_scroll);
    _content->setObjectName(QStringLiteral("deleteProjectScrollContent"));
    auto* content_layout = new QVBoxLayout(_content);
    content_layout->setContentsMargins(22, 10, 22, 14);
    content_layout->setSpacing(8);
    content_layout->setAlignment(Qt::AlignTop);

    auto* card = new QFrame(_content);
    card->setObjectName(QStringLiteral("deleteProjectSummaryCard"));
    auto* card_layout = new QVBoxLayout(card);
    card_layout->setContentsMargins(14, 11, 14, 8);
    card_layout->setSpacing(0);
    auto* section = new QLabel(tr_key(QStringLiteral("what_will_be_removed")), card);
    section->setObjectName(QStringLiteral("deleteProjectSectionTitle"));
    section->setTextFormat(Qt::PlainText);
    card_layout->addWidget(section);
    // Negative counts are shown as 0, and the words are chosen for that same clamped number, so -3
    // gives "0" with the words for zero.
    auto count = [](qint64 value, const char* words) {
        const qint64 shown = std::max<qint64>(0, value);
        return Metric{QString::number(shown), tr_count_words(shown, words)};
    };
    // The last metric is built by hand because its value is a byte size, not a count with singular
    // and plural words.
    const QList<QList<Metric>> rows{
        {count(summary.sources, "source"), count(summary.citations, "citation_history_entry")},
        {count(summary.highlights, "highlight"), count(summary.pdf_notes, "pdf_note")},
        {count(summary.project_notes, "project_note"),
         Metric{format_byte_size(summary.semantic_bytes), tr_key(QStringLiteral("semantic_index_data"))}}};
    // The widest count in the numbers' own type (the sheet sets it 14 px bold).
    QFont value_font = font();
    // Must stay equal to the size and weight in the style sheet, or the measured width no longer
    // fits the drawn numbers.
    value_font.setPixelSize(14);
    value_font.setWeight(QFont::Bold);
    int value_width = 0;
    // Takes the widest value of all rows plus 2 px. With "7", "1250" and a longer byte size, each
    // value column gets the width of the byte size.
    for (const QList<Metric>& row : rows) {
        for (const Metric& metric : row)
            value_width = std::max(value_width, QFontMetrics(value_font).horizontalAdvance(metric.value) + 2);
    }
    for (qsizetype i = 0; i < rows.size(); ++i)
        card_layout->addWidget(build_summary_row(card, rows[i], value_width, i + 1 == rows.size()));
    content_layout->addWidget(card);

    // The notice exists only when at least one source is shared, so code that uses _shared_notice
    // has to allow for its absence.
    if (summary.shared_sources > 0) {
        _shared_notice = new QFrame(_content);
        _shared_notice->setObjectName(QStringLiteral("deleteProjectSharedNotice"));
        auto* notice_layout = new QHBoxLayout(_shared_notice);
        notice_layout->setContentsMargins(12, 9, 12, 9);
        notice_layout->setSpacing(10);
        auto* icon = new QLabel(_shared_notice);
        icon->setObjectName(QStringLiteral("deleteProjectSharedIcon"));
        icon->setFixedSize(20, 20);
        icon->setAlignment(Qt::AlignCenter);
        icon->setPixmap(build_stroke_pixmap(QStringLiteral("info"), QStringLiteral("#4F46E5"), 16, 1.6));
        notice_layout->addWidget(icon, 0, Qt::AlignTop);
        auto* note = new QLabel(fill(QStringLiteral("delete_project_shared_sources_note"), QStringLiteral("count"),
                                     QString::number(summary.shared_sources)),
                                _shared_notice);
        note->setObjectName(QStringLiteral("deleteProjectSharedNote"));
        note->setTextFormat(Qt::PlainText);
        note->setWordWrap(true);
        notice_layout->addWidget(note, 1);
        content_layout->addWidget(_shared_notice);
    }

    _confirmation = new _ClickableConfirmationCard(_content);
    _confirmation->setObjectName(QStringLiteral("deleteProjectConfirmation"));
    auto* confirm_layout = new QHBoxLayout(_confirmation);
    confirm_layout->setContentsMargins(12, 9, 12, 9);
    confirm_layout->setSpacing(10);
    const QString confirm_text = tr_key(QStringLiteral("delete_project_confirm_checkbox"));
    // The box has no text of its own; a separate label carries it because that can wrap. The
    // accessible name gives the box the same text for screen readers.
    _checkbox = new QCheckBox(_confirmation);
    _checkbox->setObjectName(QStringLiteral("deleteProjectConfirmCheckbox"));
    _checkbox->setFixedSize(22, 22);
    _checkbox->setAccessibleName(confirm_text);
    confirm_layout->addWidget(_checkbox, 0, Qt::AlignVCenter);
    _confirm_label = new QLabel(confirm_text, _confirmation);
    _confirm_label->setObjectName(QStringLiteral("deleteProjectConfirmLabel"));
    _confirm_label->setTextFormat(Qt::PlainText);
    _confirm_label->setWordWrap(true);
    // Presses on the text belong to the row, which toggles the box.
    _confirm_label->setAttribute(Qt::WA_TransparentForMouseEvents);
    confirm_layout->addWidget(_confirm_label, 1);
    content_layout->addWidget(_confirmation);
    // A press that the box takes itself does not travel on to the card, so one press toggles once
    // wherever it lands.
    connect(_confirmation, &_ClickableConfirmationCard::clicked, _checkbox, &QCheckBox::toggle);

    _scroll->setWidget(_content);
    // A first limit from the size hint. _fit_height() replaces it with one measured on the
    // laid-out content.
    _scroll->setMaximumHeight(std::max(MIN_VIEWPORT_HEIGHT, _content->sizeHint().height()));
    root->addWidget(_scroll, 1);

    // Footer.
    auto* footer = new QFrame(this);
    _footer = footer;
    footer->setObjectName(QStringLiteral("deleteProjectFooter"));
    auto* footer_layout = new QHBoxLayout(footer);
    footer_layout->setContentsMargins(22, 11, 22, 14);
    footer_layout->setSpacing(10);
    footer_layout->addStretch(1);
    _cancel_button = new QPushButton(tr_key(QStringLiteral("cancel")), footer);
    _cancel_button->setObjectName(QStringLiteral("secondaryButton"));
    _cancel_button->setFixedHeight(40);
    _cancel_button->setMinimumWidth(108);
    _delete_button = new QPushButton(tr_key(QStringLiteral("delete_project")), footer);
    _delete_button->setObjectName(QStringLiteral("dangerButton"));
    _delete_button->setFixedHeight(40);
    _delete_button->setMinimumWidth(120);
    // Starts disabled to match the unticked box. The toggled connection below keeps the two in
    // step, so unticking disables it again.
    _delete_button->setEnabled(false);
    footer_layout->addWidget(_cancel_button);
    footer_layout->addWidget(_delete_button);
    root->addWidget(footer);
    // Cancel is passed as the main button here, not Delete, so the harmless choice is the
    // preselected one.
    configure_dialog_buttons({_cancel_button, _delete_button}, _cancel_button);
    connect(_cancel_button, &QPushButton::clicked, this, &QDialog::reject);
    connect(_delete_button, &QPushButton::clicked, this, &QDialog::accept);
    connect(_checkbox, &QCheckBox::toggled, _delete_button, &QPushButton::setEnabled);

    setTabOrder(_checkbox, _cancel_button);
    setTabOrder(_cancel_button, _delete_button);
    // These widgets see key presses before the dialog does, and a focused button may turn Enter
    // into a click. The filter catches the key first.
    for (QWidget* widget : QList<QWidget*>{_checkbox, _cancel_button, _delete_button})
        widget->installEventFilter(this);

    // Keeps the starting height between 440 and 510. Hints of 75, 65 and 350 add up to 490, which
    // is kept, while a sum of 600 is cut to 510 and the middle part scrolls.
    const int preferred = std::clamp(header->sizeHint().height() + footer->sizeHint().height()
                                         + _content->sizeHint().height(),
                                     440, 510);
    setMaximumHeight(preferred);
    resize(560, preferred);
}

// Enter cancels on the Cancel button and toggles on the checkbox. With focus anywhere else, the
// Delete button included, it does nothing, so Enter alone cannot delete a project. The result is
// always true, so that eventFilter() swallows the key in each of these cases.
bool DeleteProjectDialog::_handle_enter()
{
    QWidget* focus = focusWidget();
    if (focus == _cancel_button)
        reject();
    else if (focus == _checkbox)
        _checkbox->toggle();
    return true;
}

// Handles Return and the keypad's Enter alike. Other keys and events go on unchanged, so Space
// still works the focused button or box.
bool DeleteProjectDialog::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter)
            return _handle_enter();
    }
    return QDialog::eventFilter(watched, event);
}

// Covers Enter presses that reach the dialog itself. Passing them to QDialog would let it click
// its default button, so they are accepted here instead.
void DeleteProjectDialog::keyPressEvent(QKeyEvent* event)
{
    const int key = event->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
        _handle_enter();
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

// The bounds are applied before centring, because the position depends on the size.
void DeleteProjectDialog::showEvent(QShowEvent* event)
{
    apply_responsive_window_bounds(this, std::nullopt, QSize(480, 420), 0.92, 0.9, false, true);
    center_dialog_over_parent(this);
    attach_dialog_backdrop(this);
    QDialog::showEvent(event);
    // Cancel gets the focus on each show, so an early Enter closes the dialog without deleting.
    _cancel_button->setFocus(Qt::OtherFocusReason);
    // Wrapped texts have their real height only after layout at the final width, so measuring
    // waits for the event loop. With this dialog as context, the call is dropped if the dialog is
    // destroyed first.
    QTimer::singleShot(0, this, &DeleteProjectDialog::_fit_height);
}

// Fits the window to the laid-out content and falls back to scrolling when the screen is too low.
// The scroll area, the scroll bar policy and the window height are derived from the same
// measurement and have to change together.
void DeleteProjectDialog::_fit_height()
{
    // In a hidden dialog no child counts as visible, so the measurement below would find nothing.
    if (!isVisible())
        return;
    QLayout* content_layout = _content->layout();
    // Carries out any pending layout now, so that the geometries read next are current.
    content_layout->activate();
    int natural = 0;
    // Uses the lowest edge of the visible children, not the height of the content widget, which
    // the scroll area may stretch to fill its viewport. QRect::bottom() is the last row inside the
    // rectangle, hence the + 1.
    for (QWidget* child : _content->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        if (child->isVisible())
            natural = std::max(natural, child->geometry().bottom() + 1);
    natural = std::max(MIN_VIEWPORT_HEIGHT, natural + content_layout->contentsMargins().bottom());
    const QScreen* screen = this->screen();
    // At most 90 % of the usable screen height, or 540 when no screen is known.
    const int available = screen ? int(screen->availableGeometry().height() * 0.9) : 540;
    const int chrome = _header->height() + _footer->height();
    // With 900 available, 150 for header and footer and 400 natural, the viewport is 400 and the
    // window 550. With 450 available the viewport shrinks to 300 and the window takes 450, unless
    // its minimum height is larger.
    const int viewport = std::max(MIN_VIEWPORT_HEIGHT, std::min(natural, available - chrome));
    const int target = std::max(minimumHeight(), std::min(chrome + viewport, available));
    _scroll->setMaximumHeight(viewport);
    // The bar is allowed only when content is really cut off; otherwise it could appear over a
    // rounding difference and narrow the texts.
    _scroll->setVerticalScrollBarPolicy(viewport < natural ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
    // Has to precede the resize: the limit set in the constructor is at most 510 and would cap a
    // taller target.
    setMaximumHeight(target);
    if (height() != target)
        resize(width(), target);
}

// ---- SideBySideSourceDialog --------------------------------------------------------------------

SideBySideSourceDialog::SideBySideSourceDialog(const QList<Choice>& choices, std::optional<qint64> preferred_source_id,
                                               QWidget* parent)
    : BaseProjectDialog(tr_key(QStringLiteral("choose_side_by_side_source")), parent, false,
                        QStringLiteral("side_by_side_source_picker"))
{
    setMinimumWidth(420);
    setMaximumWidth(560);
    setMinimumHeight(220);
    auto* description = new QLabel(tr_key(QStringLiteral("select_source_for_right_panel")), this);
    description->setObjectName(QStringLiteral("dialogBodyText"));
    description->setTextFormat(Qt::PlainText);
    description->setWordWrap(true);
    _root_layout->addWidget(description);
    _root_layout->addSpacing(14);

    auto* card = new QFrame(this);
    card->setObjectName(QStringLiteral("dialogCard"));
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(18, 16, 18, 16);
    column->setSpacing(8);
    const QString singular = tr_key(QStringLiteral("source_singular"));
    // Gives a capital first letter whatever the case of the translation: "source" and "SOURCE"
    // both become "Source".
    auto* label = new QLabel(singular.left(1).toUpper() + singular.mid(1).toLower(), card);
    label->setObjectName(QStringLiteral("fieldLabel"));
    label->setTextFormat(Qt::PlainText);
    column->addWidget(label);
    _combo = new QComboBox(card);
    _combo->setObjectName(QStringLiteral("dialogComboBox"));
    _combo->setFixedHeight(40);
    _combo->setAccessibleName(tr_key(QStringLiteral("choose_side_by_side_source")));
    // The source id travels as item data beside the visible text, so entries with equal titles
    // stay distinct.
    for (const Choice& choice : choices)
        _combo->addItem(choice.first, choice.second);
    column->addWidget(_combo);
    _root_layout->addWidget(card);
    _root_layout->addSpacing(20);

    auto* cancel = new QPushButton(tr_key(QStringLiteral("cancel")), this);
    cancel->setObjectName(QStringLiteral("secondaryButton"));
    cancel->setFixedHeight(36);
    _open_button = new QPushButton(tr_key(QStringLiteral("open")), this);
    _open_button->setObjectName(QStringLiteral("dialogPrimaryButton"));
    _open_button->setFixedHeight(36);
    add_button_row({cancel, _open_button});
    configure_dialog_buttons({cancel, _open_button}, _open_button);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(_open_button, &QPushButton::clicked, this, &QDialog::accept);

    // Connected after the items are added, so filling the list does not trigger it. The tooltip
    // shows the whole title when the box is too narrow for it.
    connect(_combo, &QComboBox::currentIndexChanged, this, [this] { _combo->setToolTip(plain_tooltip(_combo->currentText())); });
    // Without a preference the search looks for id 0. If nothing matches, the first entry stays
    // selected; if several match, the first of them wins.
    const qint64 preferred = preferred_source_id.value_or(0);
    int index = 0;
    for (int i = 0; i < _combo->count(); ++i)
        if (_combo->itemData(i).toLongLong() == preferred) {
            index = i;
            break;
        }
    if (_combo->count() > 0)
        _combo->setCurrentIndex(index);
    // Selecting the index that is already current emits no signal, so the first tooltip has to be
    // set directly.
    _combo->setToolTip(plain_tooltip(_combo->currentText()));
}

// Empty when the list has no entries or the chosen entry carries no positive id. Open is not tied
// to the list's content, so callers must check for an empty result even after the dialog was
// accepted.
std::optional<qint64> SideBySideSourceDialog::selected_source_id() const
{
    if (_combo->currentIndex() < 0)
        return std::nullopt;
    const qint64 id = _combo->currentData().toLongLong();
    if (id <= 0)
        return std::nullopt;
    return id;
}

} // namespace velmoran
