/*
 * Lets the user pick an export format and the project sections to include, and hands both back
 * through selected_format() and selected_options(). Cards around the radio buttons and check boxes
 * widen their click area, and toggles flow back into the cards' styling, the summary and the
 * Export button. The window sizes itself to its content: new texts or a new width queue a text
 * fit, which queues a layout refresh and a content fit. Pending flags merge repeated requests, and
 * _fitting stops the fit from reacting to its own resizes. The lists of cards, titles and hints
 * are matched by index to the tables at the top, so their order has to agree.
 */
#include "ui/components/export_dialog.h"

#include "core/i18n.h"
#include "ui/app_icon.h"
#include "ui/components/dialog_backdrop.h"
#include "ui/components/dialog_primitives.h"
#include "ui/components/text_fit.h"
#include "util/text.h"

#include <QAbstractButton>
#include <QBoxLayout>
#include <QButtonGroup>
#include <QCheckBox>
#include <QEvent>
#include <QGridLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

namespace velmoran {

namespace {

constexpr int SECTION_COUNT = 5;

QString t(const QString& key)
{
    return I18n::instance().t(key);
}

struct SectionSpec {
    const char* key;
    const char* title_key;
    const char* hint_key;
};

// The order here must match _checkboxes() and the boxes array in the constructor, since all of
// them are indexed together. The key names the entry in selected_options(), while the other two
// are translation keys for the row.
const SectionSpec SECTIONS[SECTION_COUNT] = {
    {"bibliography", "bibliography", "export_dialog_include_bibliography_hint"},
    {"citation_history", "citation_history", "export_dialog_include_citation_history_hint"},
    {"highlights", "highlights", "export_dialog_include_highlights_hint"},
    {"pdf_notes", "pdf_notes", "export_dialog_include_pdf_notes_hint"},
    {"project_notes", "project_notes", "export_dialog_include_project_notes_hint"},
};

struct FormatSpec {
    const char* title_key;
    const char* hint_key;
};

// Index 0 belongs to markdown_radio and index 1 to text_radio, the order in which the constructor
// builds the cards.
const FormatSpec FORMATS[2] = {{"markdown", "export_dialog_markdown_hint"},
                               {"plain_text", "export_dialog_plain_text_hint"}};

// A scroll area that asks for its content's full height, so the dialog's fit measures the
// content; only a content taller than the screen's share scrolls.
class ContentScrollArea : public QScrollArea {
public:
    using QScrollArea::QScrollArea;

    // Wrapped labels grow taller as they get narrower, so the height is computed for the current
    // viewport width and not taken from the plain size hint. The dialog therefore needs its final
    // width before this is read.
    QSize sizeHint() const override
    {
        QWidget* content = widget();
        if (!content)
            return QScrollArea::sizeHint();
        const int width = std::max(1, viewport()->width());
        QLayout* layout = content->layout();
        const int height = layout && layout->hasHeightForWidth() ? layout->totalHeightForWidth(width)
                                                                  : content->sizeHint().height();
        return {content->sizeHint().width(), height};
    }
    // Allows the layout to shrink the area to nothing. _fit_to_content() sets an explicit minimum
    // height whenever the content should be shown in full.
    QSize minimumSizeHint() const override { return {0, 0}; }
};

QLabel* named_label(const char* name, QWidget* parent, bool wrap = false)
{
    auto* label = new QLabel(parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setWordWrap(wrap);
    return label;
}

} // namespace

const ContentFitDialogPolicy ExportDialog::_CONTENT_FIT{720, 600, 760, 0.92, 0.94};

// ---- Option card -------------------------------------------------------------------------------

_ClickableOptionCard::_ClickableOptionCard(QWidget* parent) : QFrame(parent)
{
    setProperty("focusVisible", false);
}

// Moves the focus tracking to another control by taking the filter off the old one first. Passing
// null only unbinds.
void _ClickableOptionCard::bind_control(QAbstractButton* control)
{
    if (_control)
        _control->removeEventFilter(this);
    _control = control;
    if (control)
        control->installEventFilter(this);
}

// A press that the bound control accepts itself does not reach the card, so a click on the check
// box is not toggled a second time through clicked().
void _ClickableOptionCard::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton)
        Q_EMIT clicked();
    QFrame::mousePressEvent(event);
}

// Mirrors the keyboard focus of the small control onto the whole card through a property that
// style sheet rules can select on. The event is only observed and goes on to the control.
bool _ClickableOptionCard::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == _control && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) {
        setProperty("focusVisible", event->type() == QEvent::FocusIn);
        refresh_dynamic_style(this);
        update();
    }
    return QFrame::eventFilter(watched, event);
}

// ---- Dialog ------------------------------------------------------------------------------------

ExportDialog::ExportDialog(QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("exportDialog"));
    setProperty("disableWindowPlacementPersistence", true);
    setWindowIcon(load_app_icon());
    setWindowFlags(Qt::Dialog);
    setModal(true);
    resize(720, 500);

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    _header = new QFrame(this);
    _header->setObjectName(QStringLiteral("dialogHeader"));
    auto* header_layout = new QHBoxLayout(_header);
    header_layout->setContentsMargins(24, 16, 24, 16);
    header_layout->setSpacing(16);
    auto* header_text = new QVBoxLayout;
    header_text->setSpacing(4);
    title_label = named_label("dialogTitle", _header);
    subtitle_label = named_label("dialogBodyText", _header, true);
    header_text->addWidget(title_label);
    header_text->addWidget(subtitle_label);
    header_layout->addLayout(header_text, 1);
    root->addWidget(_header);

    scroll_area = new ContentScrollArea(this);
    scroll_area->setFrameShape(QFrame::NoFrame);
    scroll_area->setWidgetResizable(true);
    scroll_area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_area->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll_content = new QWidget;
    scroll_content->setObjectName(QStringLiteral("exportDialogContent"));
    scroll_content->setMinimumWidth(0);
    // The width hint is ignored, so long translations cannot ask for a wider content than the
    // viewport; they wrap instead.
    scroll_content->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Minimum);
    _content_layout = new QVBoxLayout(scroll_content);
    // The layout sets the content's minimum size, so in a dialog that is too short the content
    // scrolls and is not squashed.
    _content_layout->setSizeConstraint(QLayout::SetMinimumSize);
    scroll_area->setWidget(scroll_content);
    root->addWidget(scroll_area, 1);

    // Format section.
    _format_section = new QFrame(scroll_content);
    _format_section->setObjectName(QStringLiteral("exportSectionCard"));
    _format_section_layout = new QVBoxLayout(_format_section);
    format_title = named_label("panelTitle", _format_section);
    format_caption = named_label("exportSectionText", _format_section, true);
    // The caption stays hidden, and retranslate_ui() offers the same text as a tooltip on the
    // section title.
    format_caption->hide();
    _format_section_layout->addWidget(format_title);
    _format_cards_layout = new QBoxLayout(QBoxLayout::LeftToRight);
    _format_cards_layout->setSpacing(10);
    _format_section_layout->addLayout(_format_cards_layout);
    // Qt makes radio buttons exclusive by themselves only among siblings. Each radio here sits in
    // its own card, so the group is what keeps a single format selected.
    auto* format_group = new QButtonGroup(this);
    format_group->setExclusive(true);
    for (int i = 0; i < 2; ++i) {
        auto* card = new _ClickableOptionCard(_format_section);
        card->setObjectName(QStringLiteral("formatChoiceCard"));
        card->setMinimumWidth(0);
        card->setMinimumHeight(68);
        card->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        card->setCursor(Qt::PointingHandCursor);
        auto* layout = new QHBoxLayout(card);
        layout->setContentsMargins(12, 9, 12, 9);
        layout->setSpacing(10);
        auto* radio = new QRadioButton(card);
        radio->setProperty("disableMicroAnimation", true);
        radio->setFixedSize(22, 22);
        format_group->addButton(radio);
        layout->addWidget(radio, 0, Qt::AlignTop);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(4);
        auto* title = named_label("formatChoiceTitle", card);
        auto* hint = named_label("formatChoiceSubtitle", card, true);
        // Ignored widths keep the text from dictating the card's width, so the cards share the row
        // by their equal stretch.
        for (QLabel* label : {title, hint}) {
            label->setMinimumWidth(0);
            label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        }
        // The title's line shares the radio's middle; the texts keep their own heights at the
        // top of the card, which would otherwise spread its spare height into them and push
        // the title below the dot.
        title->setMinimumHeight(radio->height());
        texts->addWidget(title);
        texts->addWidget(hint);
        texts->addStretch(1);
        layout->addLayout(texts, 1);
        card->bind_control(radio);
        // click() leaves a radio that is already checked as it is, so pressing the selected card
        // again changes nothing.
        connect(card, &_ClickableOptionCard::clicked, radio, &QRadioButton::click);
        connect(radio, &QRadioButton::toggled, this, &ExportDialog::_mirror_formats);
        _format_cards_layout->addWidget(card, 1);
        format_cards << card;
        format_titles << title;
        format_hints << hint;
        (i == 0 ? markdown_radio : text_radio) = radio;
    }
    // Done after the loop, because the toggled signal runs _mirror_formats(), which reads both
    // radio members.
    markdown_radio->setChecked(true);
    _content_layout->addWidget(_format_section);

    // Sections section.
    _include_section = new QFrame(scroll_content);
    _include_section->setObjectName(QStringLiteral("exportSectionCard"));
    _include_section_layout = new QVBoxLayout(_include_section);
    _include_header_layout = new QBoxLayout(QBoxLayout::LeftToRight);
    include_title = named_label("panelTitle", _include_section);
    include_caption = named_label("exportSectionText", _include_section, true);
    include_caption->hide();
    auto* inline_actions = new QHBoxLayout;
    inline_actions->setSpacing(6);
    select_all_button = new QPushButton(_include_section);
    clear_all_button = new QPushButton(_include_section);
    for (QPushButton* button : {select_all_button, clear_all_button}) {
        button->setObjectName(QStringLiteral("exportInlineAction"));
        button->setFixedHeight(28);
        button->setAutoDefault(false);
        inline_actions->addWidget(button);
    }
    _include_header_layout->addWidget(include_title);
    _include_header_layout->addStretch(1);
    _include_header_layout->addLayout(inline_actions);
    _include_section_layout->addLayout(_include_header_layout);
    _include_section_layout->addWidget(include_caption);
    include_grid = new QGridLayout;
    include_grid->setHorizontalSpacing(8);
    _include_section_layout->addLayout(include_grid);
    // Pointers to the named members let the loop below fill them by index, in the same order as
    // SECTIONS.
    QCheckBox** boxes[SECTION_COUNT] = {&bibliography_checkbox, &citations_checkbox, &highlights_checkbox,
                                        &notes_checkbox, &project_notes_checkbox};
    for (int i = 0; i < SECTION_COUNT; ++i) {
        auto* row = new _ClickableOptionCard(_include_section);
        row->setObjectName(QStringLiteral("exportOptionRow"));
        row->setMinimumWidth(0);
        row->setMinimumHeight(40);
        row->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        row->setCursor(Qt::PointingHandCursor);
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(10, 7, 10, 7);
        layout->setSpacing(10);
        layout->setAlignment(Qt::AlignTop);
        auto* box = new QCheckBox(row);
        box->setProperty("disableMicroAnimation", true);
        box->setFixedSize(22, 22);
        // Ticked before toggled is connected below. Otherwise _mirror_sections() would run while
        // the later check boxes do not exist yet.
        box->setChecked(true);
        layout->addWidget(box, 0, Qt::AlignTop);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(4);
        auto* title = named_label("exportOptionTitle", row, true);
        auto* hint = named_label("exportOptionSubtitle", row, true);
        // The row shows only its title. The hint's text reaches the user as the row's tooltip and
        // as the check box's accessible description.
        hint->hide();
        texts->addWidget(title);
        texts->addWidget(hint);
        layout->addLayout(texts, 1);
        row->bind_control(box);
        // Unlike the format cards, pressing a row a second time clears it again.
        connect(row, &_ClickableOptionCard::clicked, box, &QCheckBox::toggle);
        connect(box, &QCheckBox::toggled, this, &ExportDialog::_mirror_sections);
        *boxes[i] = box;
        option_rows << row;
        option_titles << title;
        option_hints << hint;
    }
    _content_layout->addWidget(_include_section);

    // Footer.
    _footer = new QFrame(this);
    _footer->setObjectName(QStringLiteral("dialogFooter"));
    _footer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    _footer_layout = new QBoxLayout(QBoxLayout::LeftToRight, _footer);
    _footer_layout->setContentsMargins(24, 10, 24, 10);
    _footer_layout->setSpacing(10);
    selection_summary = named_label("exportSelectionSummary", _footer, true);
    selection_summary->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    footer_actions = new QWidget(_footer);
    footer_actions->setObjectName(QStringLiteral("exportFooterActions"));
    auto* actions_layout = new QHBoxLayout(footer_actions);
    actions_layout->setContentsMargins(0, 0, 0, 0);
    actions_layout->setSpacing(10);
    actions_layout->addStretch(1);
    cancel_button = new QPushButton(footer_actions);
    cancel_button->setProperty("secondary", true);
    export_button = new QPushButton(footer_actions);
    export_button->setObjectName(QStringLiteral("dialogPrimaryButton"));
    for (QPushButton* button : {cancel_button, export_button}) {
        button->setFixedHeight(36);
        actions_layout->addWidget(button);
    }
    _footer_layout->addWidget(selection_summary, 1);
    _footer_layout->addWidget(footer_actions);
    root->addWidget(_footer);
    // Enter presses Export. The two inline buttons are listed too, so that neither of them takes
    // over as the default.
    configure_dialog_buttons({cancel_button, export_button, select_all_button, clear_all_button}, export_button);

    connect(cancel_button, &QPushButton::clicked, this, &QDialog::reject);
    // Accepting only closes the dialog with a result; the export itself is left to the caller, who
    // reads the choices from the getters.
    connect(export_button, &QPushButton::clicked, this, &QDialog::accept);
    connect(select_all_button, &QPushButton::clicked, this, [this] { _set_all_sections(true); });
    connect(clear_all_button, &QPushButton::clicked, this, [this] { _set_all_sections(false); });
    connect(&I18n::instance(), &I18n::language_changed, this, &ExportDialog::retranslate_ui);

    // The order matters: the forced layout pass sets _compact and the margins, which the footer
    // height in retranslate_ui() relies on, and the final fit has to measure the translated texts.
    _update_option_layout(true);
    _mirror_formats();
    _mirror_sections();
    retranslate_ui();
    _fit_to_content();
}

// The one place that fixes the order of the check boxes for the other methods, which must stay the
// order of SECTIONS.
QList<QCheckBox*> ExportDialog::_checkboxes() const
{
    return {bibliography_checkbox, citations_checkbox, highlights_checkbox, notes_checkbox, project_notes_checkbox};
}

QString ExportDialog::selected_format() const
{
    return markdown_radio->isChecked() ? QStringLiteral("md") : QStringLiteral("txt");
}

// Unticked sections are present with the value false and not left out. With only highlights
// cleared, the map has five entries and "highlights" is the false one.
QVariantMap ExportDialog::selected_options() const
{
    QVariantMap options;
    const QList<QCheckBox*> boxes = _checkboxes();
    for (int i = 0; i < SECTION_COUNT; ++i)
        options.insert(QString::fromLatin1(SECTIONS[i].key), boxes[i]->isChecked());
    return options;
}

void ExportDialog::_mirror_formats()
{
    const QList<QRadioButton*> radios{markdown_radio, text_radio};
    for (int i = 0; i < format_cards.size() && i < radios.size(); ++i) {
        if (!radios[i])
            continue;
        // Style sheet rules that depend on a property are not evaluated again when it changes,
        // hence the explicit refresh after it.
        format_cards[i]->setProperty("selected", radios[i]->isChecked());
        refresh_dynamic_style(format_cards[i]);
    }
}

void ExportDialog::_mirror_sections()
{
    const QList<QCheckBox*> boxes = _checkboxes();
    for (int i = 0; i < option_rows.size(); ++i) {
        if (!boxes[i])
            continue;
        option_rows[i]->setProperty("selected", boxes[i]->isChecked());
        refresh_dynamic_style(option_rows[i]);
    }
    _update_summary();
}

// Counts the ticked sections and fills the translated pattern, with selected 3 and total 5 for
// three ticked boxes. If the formatting yields no value, the raw pattern is shown. With nothing
// ticked there is nothing to export, so the Export button is disabled.
void ExportDialog::_update_summary()
{
    int selected = 0;
    for (QCheckBox* box : _checkboxes())
        selected += box && box->isChecked() ? 1 : 0;
    const QString pattern = t(QStringLiteral("export_selection_summary"));
    selection_summary->setText(
        text::format_named(pattern, {{QStringLiteral("selected"), QString::number(selected)},
                                     {QStringLiteral("total"), QString::number(SECTION_COUNT)}})
            .value_or(pattern));
    export_button->setEnabled(selected > 0);
}

// A box whose state really changes emits toggled, which updates its row and the summary through
// _mirror_sections(), so nothing more is needed here.
void ExportDialog::_set_all_sections(bool checked)
{
    for (QCheckBox* box : _checkboxes())
        box->setChecked(checked);
}

// Sets the texts again, both at construction and when the language changes while the dialog
// exists. Since text lengths change, it ends by recomputing the footer and queuing a text fit.
void ExportDialog::retranslate_ui()
{
    setWindowTitle(t(QStringLiteral("export_project")));
    title_label->setText(t(QStringLiteral("export_project")));
    export_button->setText(t(QStringLiteral("export_project")));
    subtitle_label->setText(t(QStringLiteral("export_dialog_subtitle")));
    subtitle_label->setToolTip(t(QStringLiteral("export_dialog_info")));
    format_title->setText(t(QStringLiteral("format")));
    format_title->setToolTip(t(QStringLiteral("export_dialog_format_caption")));
    format_caption->setText(t(QStringLiteral("export_dialog_format_caption")));
    include_title->setText(t(QStringLiteral("include")));
    include_title->setToolTip(t(QStringLiteral("export_dialog_include_caption")));
    include_caption->setText(t(QStringLiteral("export_dialog_include_caption")));
    const QList<QRadioButton*> radios{markdown_radio, text_radio};
    for (int i = 0; i < 2; ++i) {
        format_titles[i]->setText(t(QString::fromLatin1(FORMATS[i].title_key)));
        format_hints[i]->setText(t(QString::fromLatin1(FORMATS[i].hint_key)));
        radios[i]->setAccessibleName(format_titles[i]->text());
    }
    const QList<QCheckBox*> boxes = _checkboxes();
    for (int i = 0; i < SECTION_COUNT; ++i) {
        const QString title = t(QString::fromLatin1(SECTIONS[i].title_key));
        const QString hint = t(QString::fromLatin1(SECTIONS[i].hint_key));
        option_titles[i]->setText(title);
        option_hints[i]->setText(hint);
        option_rows[i]->setToolTip(hint);
        boxes[i]->setAccessibleName(title);
        boxes[i]->setAccessibleDescription(hint);
    }
    cancel_button->setText(t(QStringLiteral("cancel")));
    select_all_button->setText(t(QStringLiteral("select_all")));
    clear_all_button->setText(t(QStringLiteral("clear_all")));
    // Measured after the new text is set. A hint of 70 pixels gives the floor of 88, and one of
    // 100 gives 108.
    for (QPushButton* button : {select_all_button, clear_all_button})
        button->setMinimumWidth(std::max(88, button->sizeHint().width() + 8));
    // Comes before the footer height, which is computed from the summary's size hint.
    _update_summary();
    _update_footer_height();
    _schedule(_text_fit_pending, &ExportDialog::_run_text_fit);
}

// ---- Layout mode -------------------------------------------------------------------------------

bool ExportDialog::_update_option_layout(bool force)
{
    // The thresholds overlap so that small width changes near a single limit do not flip the
    // layout back and forth. The first call switches at 540; after that a compact layout stays
    // until 560 and a wide one until the width drops below 520. At 530 the dialog therefore keeps
    // the mode it had.
    const int width = std::max(1, scroll_content->width());
    bool compact = false;
    if (!_compact)
        compact = width < 540;
    else if (*_compact)
        compact = width < 560;
    else
        compact = width < 520;
    const bool changed = !_compact || *_compact != compact;
    // With force, the margins, heights and grid are applied again even if the mode is the same,
    // and the result is true.
    if (!changed && !force)
        return false;
    _compact = compact;

    if (compact) {
        _content_layout->setContentsMargins(14, 16, 14, 18);
        _content_layout->setSpacing(10);
        _format_section_layout->setContentsMargins(16, 12, 16, 12);
        _format_section_layout->setSpacing(8);
        _include_section_layout->setContentsMargins(16, 12, 16, 11);
        _include_section_layout->setSpacing(8);
        include_grid->setVerticalSpacing(8);
    } else {
        _content_layout->setContentsMargins(14, 8, 14, 8);
        _content_layout->setSpacing(8);
        _format_section_layout->setContentsMargins(16, 9, 16, 9);
        _format_section_layout->setSpacing(6);
        _include_section_layout->setContentsMargins(16, 9, 16, 8);
        _include_section_layout->setSpacing(6);
        include_grid->setVerticalSpacing(6);
    }
    for (_ClickableOptionCard* card : std::as_const(format_cards))
        card->setFixedHeight(compact ? 100 : 96);
    for (_ClickableOptionCard* row : std::as_const(option_rows))
        row->setFixedHeight(compact ? 44 : 40);
    _format_cards_layout->setDirection(compact ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight);
    _include_header_layout->setDirection(compact ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight);
    _footer_layout->setDirection(compact ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight);
    _footer_layout->setContentsMargins(compact ? QMargins(16, 8, 16, 8) : QMargins(24, 10, 24, 10));
    footer_actions->setSizePolicy(compact ? QSizePolicy::Expanding : QSizePolicy::Preferred, QSizePolicy::Preferred);
    _update_footer_height();

    // Rows are taken out of the grid before being placed again, so none keeps its old cell.
    // removeWidget() does not delete or hide them.
    for (_ClickableOptionCard* row : std::as_const(option_rows))
        include_grid->removeWidget(row);
    for (int i = 0; i < option_rows.size(); ++i) {
        if (compact)
            include_grid->addWidget(option_rows[i], i, 0);
        else
            include_grid->addWidget(option_rows[i], i / 2, i % 2);
    }
    include_grid->setColumnStretch(0, 1);
    // The second column is empty in compact mode, so the stretch left from wide mode is reset to
    // zero.
    include_grid->setColumnStretch(1, compact ? 0 : 1);
    return true;
}

// Pins the footer to a height computed from its parts. With buttons of 36 and a summary of 18,
// wide mode gives 10 + 36 + 10 = 56, as the two stand side by side. Compact mode stacks them with
// a spacing of 10 and gives 8 + 18 + 10 + 36 + 8 = 80.
void ExportDialog::_update_footer_height()
{
    const int button_height = std::max({cancel_button->sizeHint().height(), cancel_button->minimumHeight(),
                                        export_button->sizeHint().height(), export_button->minimumHeight()});
    footer_actions->setMinimumHeight(button_height);
    const QMargins margins = _footer_layout->contentsMargins();
    const int summary = selection_summary->sizeHint().height();
    const int height = _compact.value_or(false)
                           ? margins.top() + summary + _footer_layout->spacing() + button_height + margins.bottom()
                           : margins.top() + std::max(summary, button_height) + margins.bottom();
    // A style sheet border of the footer sits outside its layout's margins.
    const int frame = std::max(0, _footer->height() - _footer->contentsRect().height());
    _footer->setMinimumHeight(height + frame);
    // Its own height, not the summary's wrapping, decides the footer's share of the dialog.
    _footer->setMaximumHeight(height + frame);
}

// ---- Scheduled jobs ----------------------------------------------------------------------------

void ExportDialog::_schedule(bool& pending, void (ExportDialog::*job)())
{
    // Requests made while one is still queued collapse into it. Each job has its own flag, which
    // must be passed together with that job, as the job is what clears it.
    if (pending)
        return;
    pending = true;
    // With the dialog as context object, the call is dropped if the dialog is destroyed first.
    QTimer::singleShot(0, this, job);
}

void ExportDialog::_run_text_fit()
{
    // Cleared before the work starts, so that a request made during the job is queued and not
    // lost.
    _text_fit_pending = false;
    _fit_translated_text();
}

void ExportDialog::_run_layout_refresh()
{
    _layout_refresh_pending = false;
    _refresh_layout();
}

void ExportDialog::_run_content_fit()
{
    _content_fit_pending = false;
    _refresh_layout();
    _fit_to_content();
}

// Chooses between a primary and a compact wording for the wrapped labels at their current widths.
// The changed text can alter label heights, so a layout refresh and a content fit are queued
// afterwards.
void ExportDialog::_fit_translated_text()
{
    const auto fit = [](QLabel* label, const QString& key, double min_px) {
        const auto [primary, compact] = resolve_i18n_text_variants(I18n::instance(), key);
        fit_wrapped_label_text(label, primary, compact, min_px, false);
    };
    fit(subtitle_label, QStringLiteral("export_dialog_subtitle"), 10.5);
    fit(format_caption, QStringLiteral("export_dialog_format_caption"), 10.5);
    fit(include_caption, QStringLiteral("export_dialog_include_caption"), 10.5);
    for (int i = 0; i < format_hints.size(); ++i)
        fit(format_hints[i], QString::fromLatin1(FORMATS[i].hint_key), 10.0);
    _schedule(_layout_refresh_pending, &ExportDialog::_run_layout_refresh);
    _schedule(_content_fit_pending, &ExportDialog::_run_content_fit);
}

// Activating the layouts applies pending changes immediately and does not wait for the event loop,
// so that sizes measured right after this are current. The cards come first, because the sections
// around them are built from their sizes.
void ExportDialog::_refresh_layout()
{
    for (QWidget* widget : format_cards + option_rows) {
        if (widget->layout())
            widget->layout()->activate();
        widget->updateGeometry();
    }
    _content_layout->activate();
    _format_section_layout->activate();
    _include_section_layout->activate();
    include_grid->activate();
    scroll_content->updateGeometry();
}

void ExportDialog::_fit_to_content()
{
    // The resizes below trigger resizeEvent(), and other paths also lead here. The flag keeps a
    // fit from being started inside another one.
    if (_fitting)
        return;
    _fitting = true;
    try {
        const int width = _CONTENT_FIT.width_for(this);
        // The previous fit fixed the height, so both limits are lifted before the dialog is sized
        // and measured afresh.
        setMinimumSize(0, 0);
        setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
        resize(width, height());
        // The constructor runs a fit before the dialog is shown, so style sheet fonts and margins
        // have to be applied before measuring.
        ensurePolished();
        // The content area is the dialog's width less the scroll area's frame (none).
        scroll_content->resize(width, scroll_content->height());
        // Forced after the content has its new width, because that width decides between the
        // compact and the wide layout.
        _update_option_layout(true);
        if (layout())
            layout()->activate();
        _refresh_layout();
        _update_footer_height();
        // The area's own minimum hint is zero, so without this the layout would count the content
        // as needing no height.
        scroll_area->setMinimumHeight(scroll_area->sizeHint().height());
        _CONTENT_FIT.apply(this, width);
        // The policy measures the layout's hints; header, content and footer are added up here as
        // they are laid out, and a content taller than the screen's share scrolls instead of
        // being squeezed.
        const int content = scroll_area->sizeHint().height();
        scroll_area->setMinimumHeight(content);
        QLayout* root = layout();
        // Drops cached size hints, so the totals below include the minimum height just set.
        root->invalidate();
        const int needed = std::max(root->totalMinimumSize().height(),
                                    root->hasHeightForWidth() ? root->totalHeightForWidth(this->width()) : 0);
        // If 700 pixels are needed and the cap is 900, the dialog becomes 700 high and shows
        // everything. If 1000 are needed, it stops at 900, and the scroll area gives up its
        // minimum to absorb the missing 100 while header and footer keep their heights.
        const int cap = std::max(
            1, static_cast<int>(responsive_available_geometry(this).height() * _CONTENT_FIT.max_height_ratio));
        if (needed > cap)
            scroll_area->setMinimumHeight(0);
        setFixedHeight(std::min(needed, cap));
        if (layout()) {
            layout()->activate();
            layout()->setGeometry(rect());
        }
        // A window's new size may reach the widget only after the platform answered: lay out
        // again once it did.
        QTimer::singleShot(0, this, [this] {
            if (layout())
                layout()->setGeometry(rect());
        });
        // Done last, since the final size has to be known before the window can be kept on the
        // screen.
        keep_window_within_available_geometry(this);
    } catch (...) {
        // Left set, the flag would make later fits and resize events return early for the rest of
        // the dialog's life.
        _fitting = false;
        throw;
    }
    _fitting = false;
}

bool ExportDialog::verticalScrollBarVisible() const
{
    // Also false while the dialog is hidden, as isVisible() requires visible ancestors.
    return scroll_area->verticalScrollBar()->isVisible();
}

void ExportDialog::showEvent(QShowEvent* event)
{
    // The fit comes before the centring, which uses the dialog's size. Attaching the backdrop on a
    // later show builds a new overlay, because finishing the dialog removed the earlier one.
    _fit_to_content();
    center_dialog_over_parent(this);
    attach_dialog_backdrop(this);
    QDialog::showEvent(event);
    // Fits once more from the event loop, when the window has been shown and its real metrics are
    // known.
    QTimer::singleShot(0, this, &ExportDialog::_fit_to_content);
}

void ExportDialog::resizeEvent(QResizeEvent* event)
{
    QDialog::resizeEvent(event);
    // The fit lays everything out itself, so resize events it causes need no further work.
    if (_fitting)
        return;
    // The layout refresh is queued only when the mode flips, but any resize can change how text
    // wraps. The text fit therefore follows in both cases, and the content fit it queues brings
    // the height back to what the content needs.
    if (_update_option_layout(false))
        _schedule(_layout_refresh_pending, &ExportDialog::_run_layout_refresh);
    _schedule(_text_fit_pending, &ExportDialog::_run_text_fit);
}

} // namespace velmoran
