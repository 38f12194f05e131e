/*
 * Turns one stored citation row into a framed card, and its copy buttons into clipboard writes.
 * The constructor derives the style, the citation text, the marker and the source name once; the
 * handlers work from these members, so a changed row needs a new card. A copy first announces the
 * action, then writes the clipboard, then shows the outcome as the button's caption until a timer
 * or reset_feedback restores it. A resize settles anew how the buttons stand and how much of the
 * title fits. Deletion is merely requested by signal, and an event counter tells the owner whether
 * the card is still at work.
 */
#include "ui/components/citation_card.h"

#include "core/citation_resolver.h"
#include "core/citation_styles.h"
#include "core/citation_text.h"
#include "core/i18n.h"
#include "core/log.h"
#include "core/page_locator.h"
#include "formats/common.h"
#include "ui/components/clipboard_writer.h"
#include "ui/components/dialog_primitives.h"
#include "ui/components/panel_text.h"
#include "util/text.h"

#include <QBoxLayout>
#include <QContextMenuEvent>
#include <QFileInfo>
#include <QHash>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QTimer>
#include <QVBoxLayout>

namespace velmoran {

namespace {

const Logger citation_card_log(QStringLiteral("ui.citation_card"));

constexpr int CARD_BUTTON_HEIGHT = 32;
constexpr int BUTTON_MIN_WIDTH = 76;
// The gap also counts in _update_actions_layout: three buttons at their least width of 76 and two
// gaps of 8 need 244 pixels to stand in one row.
constexpr int ACTIONS_SPACING = 8;

QString card_text(const char* key)
{
    return I18n::instance().t(QString::fromLatin1(key));
}

// A missing column and a NULL both give an empty string, so callers have one case to test.
QString text_of(const QVariantMap& row, const char* column)
{
    const QVariant value = row.value(QString::fromLatin1(column));
    return value.isValid() && !value.isNull() ? value.toString() : QString();
}

// A word-wrapped label whose text is fixed once the card is built. Layouts ask a wrapped label
// for its height at the same widths many times, and each answer lays the whole text out again;
// with hundreds of cards rebuilt per keystroke that dominates, so the answers are kept per width
// until the font or style changes.
class WrappedTextLabel : public QLabel {
public:
    using QLabel::QLabel;

    int heightForWidth(int width) const override
    {
        const auto found = _heights.constFind(width);
        if (found != _heights.constEnd())
            return *found;
        const int height = QLabel::heightForWidth(width);
        // The table is emptied once it holds 33 widths, so dragging a window edge cannot grow it
        // without end; the width just measured is inserted afterwards and stays.
        if (_heights.size() > 32)
            _heights.clear();
        _heights.insert(width, height);
        return height;
    }

protected:
    void changeEvent(QEvent* event) override
    {
        if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange)
            _heights.clear();
        QLabel::changeEvent(event);
    }

private:
    // Mutable because heightForWidth is const. The key is the width alone: a setText on such a
    // label would keep the old text's heights in use.
    mutable QHash<int, int> _heights;
};

} // namespace

QString _page_abbr_for_language(const QString& language, const I18n& i18n)
{
    // The names have to be in lower case here, as the key is trimmed and lower-cased before the
    // exact comparison: " DE " becomes "de" and gives "S.", while "en-US" matches no entry and
    // takes the interface text.
    static const QList<QPair<QString, QStringList>> table = {
        {QStringLiteral("s."), {QStringLiteral("tr"), QStringLiteral("türkçe"), QStringLiteral("turkish")}},
        {QStringLiteral("p."),
         {QStringLiteral("en"), QStringLiteral("english"), QStringLiteral("es"), QStringLiteral("spanish"),
          QStringLiteral("fr"), QStringLiteral("french"), QStringLiteral("it"), QStringLiteral("italian"),
          QStringLiteral("italiano")}},
        {QStringLiteral("S."), {QStringLiteral("de"), QStringLiteral("german")}},
        {QStringLiteral("\u0441."), {QStringLiteral("ru"), QStringLiteral("русский"), QStringLiteral("russian")}},
        {QStringLiteral("ページ"), {QStringLiteral("ja"), QStringLiteral("japanese")}},
        {QStringLiteral("页"), {QStringLiteral("zh"), QStringLiteral("chinese")}},
    };
    const QString key = text::lower(text::strip(language));
    for (const auto& [abbr, names] : table) {
        if (names.contains(key))
            return abbr;
    }
    return i18n.t(QStringLiteral("page_abbr"));
}

QString _source_display_name(const QString& source_title, const QString& file_path)
{
    const QString title = text::strip(source_title);
    if (!title.isEmpty())
        return title;
    // A path of blanks counts as no path. A path that ends in a slash has no file name either, so
    // both end at the text for an unknown source.
    if (!text::strip(file_path).isEmpty()) {
        const QString name = QFileInfo(file_path).fileName();
        if (!name.isEmpty())
            return name;
    }
    return card_text("unknown");
}

bool _copy_to_clipboard(const QString& value, const QString& rich_value)
{
    return write_clipboard(value, rich_value);
}

QString _plain_markup_to_html(const QString& value)
{
    static const QRegularExpression italic(QStringLiteral("\\*([^*]+)\\*"));
    // Escaping comes first: done later it would turn the inserted break and italic elements into
    // visible text. Line breaks follow, with the Windows pair replaced before the single one so
    // that it gives one break, and marks that span a line still find each other.
    QString html = text::html_escape(value);
    html.replace(QStringLiteral("\r\n"), QStringLiteral("\n")).replace(QLatin1Char('\n'), QStringLiteral("<br>"));
    html.replace(italic, QStringLiteral("<i>\\1</i>"));
    return html;
}

// The members filled first are read by the widget code below: active_format has to be normalised
// before the style, the citation text and the marker are looked up by it, and before
// _is_notes_bibliography compares it. Child widgets belong to the card or to a frame inside it, so
// Qt deletes them with the card.
CitationCard::CitationCard(const QVariantMap& record, const QString& format, const QString& language, QWidget* parent)
    : QFrame(parent), citation(record)
{
    active_format = normalize_style_code(format);
    project_language = text::lower(text::strip(language));
    citation_id = record.value(QStringLiteral("id")).toLongLong();
    style_spec = &get_style_spec(active_format);
    inline_citation = ProjectCitationResolver::active_citation_text(record, active_format);
    try {
        inline_marker = ProjectCitationResolver::active_marker(record, active_format);
    } catch (const std::exception& e) {
        // A stored note number that is no number: the card still shows, Copy takes the passage.
        citation_card_log.exception(LogLevel::Warning, QStringLiteral("Citation marker could not be built."), e);
    }
    const bool paraphrase = record.value(QStringLiteral("is_paraphrase")).toInt() != 0;
    _display_name = _source_display_name(text_of(record, "source_title"), text_of(record, "file_path"));

    setObjectName(QStringLiteral("citationCard"));
    setProperty("trackHoverState", true);
    setProperty("paraphrase", paraphrase);
    setMinimumWidth(0);
    // Never squeezed below its height: while a long history grows, its list is briefly taller
    // than the container, and shrinkable cards would all be resized (and their labels elided
    // again) each time one more card is shown. Not Fixed: a fixed card is held to the height
    // of its widthless size hint, lower than its wrapped passage needs at the list's width,
    // and the passage's first and last lines were cut.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(14, 14, 14, 14);
    layout->setSpacing(10);

    // Top row: title, then the badges.
    auto* top = new QHBoxLayout;
    top->setSpacing(10);
    title_label = new QLabel(this);
    title_label->setObjectName(QStringLiteral("citationCardTitle"));
    title_label->setTextFormat(Qt::PlainText);
    title_label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    title_label->setMinimumWidth(0);
    // The full title must not widen the card, so its size hint is ignored: the label takes what
    // the badges leave, and _update_elided_labels shortens the text to that.
    title_label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    top->addWidget(title_label, 1);

    auto* badges = new QHBoxLayout;
    badges->setSpacing(8);
    const std::optional<QString> page = page_locator_value(LocatorInput(record.value(QStringLiteral("page_locator"))),
                                                           LocatorInput(record.value(QStringLiteral("page_number"))));
    page_badge = new QLabel(_page_abbr_for_language(project_language, I18n::instance()) + QLatin1Char(' ')
                                + page.value_or(QStringLiteral("?")),
                            this);
    page_badge->setObjectName(QStringLiteral("citationCardPageBadge"));
    page_badge->setTextFormat(Qt::PlainText);
    page_badge->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    page_badge->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    badges->addWidget(page_badge);
    if (paraphrase) {
        paraphrase_badge = new QLabel(card_text("paraphrase"), this);
        paraphrase_badge->setObjectName(QStringLiteral("paraphraseBadge"));
        paraphrase_badge->setTextFormat(Qt::PlainText);
        badges->addWidget(paraphrase_badge);
    }
    if (_is_notes_bibliography()) {
        // A missing number shows as 0 and a missing form counts as full: number 3 with an empty
        // form reads 3 and the caption for a full note, while a form other than full gives the
        // short one.
        const QString number = text_of(record, "chicago18nb_note_number");
        const QString form = text::strip(text_of(record, "chicago18nb_note_form"));
        const bool full = form.isEmpty() || form == QStringLiteral("full");
        note_badge = new QLabel((number.isEmpty() ? QStringLiteral("0") : number) + QStringLiteral(" · ")
                                    + card_text(full ? "full_note" : "short_note"),
                                this);
        note_badge->setObjectName(QStringLiteral("citationCardPageBadge"));
        note_badge->setTextFormat(Qt::PlainText);
        note_badge->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        badges->addWidget(note_badge);
    }
    top->addLayout(badges);
    layout->addLayout(top);

    // Both boxes are built alike, and each call appends its frame to the card's layout, so the
    // order of the two calls is their order on screen. A paraphrase shows its citation in italics
    // too, not just the passage.
    const auto framed_label = [this, layout, paraphrase](const char* frame_name, const char* label_name,
                                                         const QString& value) {
        auto* frame = new QFrame(this);
        frame->setObjectName(QString::fromLatin1(frame_name));
        auto* frame_layout = new QVBoxLayout(frame);
        frame_layout->setContentsMargins(14, 12, 14, 12);
        auto* label = new WrappedTextLabel(value, frame);
        label->setObjectName(QString::fromLatin1(label_name));
        label->setTextFormat(Qt::PlainText);
        label->setWordWrap(true);
        label->setTextInteractionFlags(Qt::NoTextInteraction);
        if (paraphrase) {
            QFont font = label->font();
            font.setItalic(true);
            label->setFont(font);
        }
        frame_layout->addWidget(label);
        layout->addWidget(frame);
        return label;
    };
    excerpt_label = framed_label("citationCardExcerptFrame", "citationCardExcerpt", text_of(record, "copied_text"));
    // The label shows plain text: italics have no marks there.
    inline_label = framed_label("citationCardInlineFrame", "citationCardInlineLabel",
                                formats::common::without_italic_marks(inline_citation));

    actions_frame = new QFrame(this);
    actions_frame->setObjectName(QStringLiteral("citationCardActionsFrame"));
    // The card may get narrower than one row of buttons: the actions then stack.
    actions_frame->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    _actions_layout = new QBoxLayout(QBoxLayout::LeftToRight, actions_frame);
    _actions_layout->setContentsMargins(0, 0, 0, 0);
    _actions_layout->setSpacing(ACTIONS_SPACING);
    const auto action_button = [this](const char* name, const QString& caption, const QString& tooltip) {
        auto* button = new QPushButton(caption, actions_frame);
        button->setObjectName(QString::fromLatin1(name));
        button->setToolTip(tooltip);
        button->setFixedHeight(CARD_BUTTON_HEIGHT);
        button->setMinimumWidth(BUTTON_MIN_WIDTH);
        button->setCursor(Qt::PointingHandCursor);
        button->setAutoDefault(false);
        _actions_layout->addWidget(button);
        return button;
    };
    const bool notes = _is_notes_bibliography();
    // The buttons stand in the order of these calls. The idle captions of copy and cite have to
    // equal those of _base_caption, or reset_feedback would take an untouched button for one that
    // still shows feedback.
    delete_button = action_button("citationCardDeleteButton", card_text("delete"), card_text("delete_citation"));
    copy_button = action_button("citationCardActionButton", card_text(notes ? "copy_marked_text" : "copy"), card_text("copy_with_text"));
    cite_button = action_button("citationCardActionButton", card_text(notes ? "copy_note" : "cite"), card_text("copy_citation_only"));
    layout->addWidget(actions_frame);

    connect(copy_button, &QPushButton::clicked, this, &CitationCard::_copy_with_text);
    connect(cite_button, &QPushButton::clicked, this, &CitationCard::_copy_citation_only);
    connect(delete_button, &QPushButton::clicked, this, [this] { Q_EMIT delete_requested(citation_id); });

    _update_actions_layout();
    _update_elided_labels();
}

bool CitationCard::_is_notes_bibliography() const
{
    return active_format == QStringLiteral("CHICAGO18NB");
}

QString CitationCard::_base_caption(QPushButton* button) const
{
    const bool notes = _is_notes_bibliography();
    if (button && button == cite_button)
        return card_text(notes ? "copy_note" : "cite");
    return card_text(notes ? "copy_marked_text" : "copy");
}

void CitationCard::_copy_with_text()
{
    const QString copied = text::strip(text_of(citation, "copied_text"));
    // A blank passage ends here, before the signal, so it neither counts as an action nor shows
    // feedback.
    if (copied.isEmpty())
        return;
    Q_EMIT action_invoked(QStringLiteral("copy"));
    const QString plain = append_inline_citation(copied, inline_marker, active_format);
    QString html;
    if (_is_notes_bibliography()) {
        QString rich_marker;
        // A failure here leaves the marker empty, and the HTML then carries the passage alone, as
        // the plain text does after the same failure in the constructor.
        try {
            rich_marker = ProjectCitationResolver::active_marker(citation, active_format, true);
        } catch (const std::exception& e) {
            citation_card_log.exception(LogLevel::Warning, QStringLiteral("Citation marker could not be built."), e);
        }
        // Only the passage is escaped: the marker was asked for in its rich form, whose markup has
        // to survive.
        html = text::html_escape(copied).replace(QLatin1Char('\n'), QStringLiteral("<br>")) + rich_marker;
    }
    const bool written = _copy_to_clipboard(plain, html);
    _show_action_feedback(copy_button, card_text(written ? "copied" : "clipboard_unavailable"), written);
}

void CitationCard::_copy_citation_only()
{
    const QString value = text::strip(inline_citation);
    if (value.isEmpty())
        return;
    Q_EMIT action_invoked(QStringLiteral("cite"));
    // Beside the HTML form, which keeps the italics, the plain form is text without marks.
    const bool notes = _is_notes_bibliography();
    const QString html = notes ? _plain_markup_to_html(value) : QString();
    const bool written = _copy_to_clipboard(notes ? formats::common::without_italic_marks(value) : value, html);
    _show_action_feedback(cite_button, card_text(written ? "copied" : "clipboard_unavailable"), written);
}

void CitationCard::_show_action_feedback(QPushButton* button, const QString& caption, bool success)
{
    button->setProperty("success", success);
    button->setText(caption);
    refresh_dynamic_style(button);
    _update_actions_layout();

    // A reference, so that the timer made on first use lands in the button's own member. Each
    // button has one timer, and its slot can therefore keep the button it captured.
    QPointer<QTimer>& timer = button == copy_button ? _copy_timer : _cite_timer;
    if (!timer) {
        timer = new QTimer(this);
        timer->setSingleShot(true);
        timer->setInterval(FEEDBACK_MS);
        connect(timer, &QTimer::timeout, this, [this, button] { _restore_action(button); });
    }
    // Starting a running timer begins its 1000 ms anew, so a second click prolongs the feedback.
    timer->start();
}

void CitationCard::_restore_action(QPushButton* button)
{
    // A card out of sight keeps its feedback until the panel builds it again.
    if (!isVisible() || !button->parentWidget())
        return;
    button->setText(_base_caption(button));
    button->setProperty("success", false);
    refresh_dynamic_style(button);
    _update_actions_layout();
}

void CitationCard::reset_feedback()
{
    // Called for reused cards, many at a time, so a button that is idle already is skipped before
    // it is restyled. The caption is compared as well because a failed copy shows its message with
    // success false.
    for (QPushButton* button : {copy_button, cite_button}) {
        QTimer* timer = button == copy_button ? _copy_timer.data() : _cite_timer.data();
        if (timer)
            timer->stop();
        if (!button->property("success").toBool() && button->text() == _base_caption(button))
            continue;
        button->setText(_base_caption(button));
        button->setProperty("success", false);
        refresh_dynamic_style(button);
        _update_actions_layout();
    }
}

void CitationCard::_update_actions_layout()
{
    if (!_actions_layout)
        return;
    const QMargins margins = actions_frame->contentsMargins();
    const int available = std::max(0, actions_frame->width() - margins.left() - margins.right());
    int required = 2 * ACTIONS_SPACING;
    // A button counts with its minimum or its text plus 28 pixels, whichever is larger: a caption
    // 60 wide asks for 88, a short one for 76.
    for (QPushButton* button : {delete_button, copy_button, cite_button})
        required += std::max(button->minimumWidth(), button->fontMetrics().horizontalAdvance(button->text()) + 28);
    // A width of 0 means there is no size yet and counts as one row. With a requirement of 244, a
    // frame 240 wide stacks and one 244 wide does not.
    const bool stacked = available > 0 && required > available;
    _actions_stacked = stacked;
    _actions_layout->setDirection(stacked ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight);
    _actions_layout->setAlignment(stacked ? Qt::AlignTop : Qt::AlignRight);
    for (QPushButton* button : {delete_button, copy_button, cite_button}) {
        button->setSizePolicy(stacked ? QSizePolicy::Expanding : QSizePolicy::Minimum, QSizePolicy::Fixed);
        _actions_layout->setAlignment(button, stacked ? Qt::Alignment() : Qt::AlignRight);
    }
}

void CitationCard::_update_elided_labels()
{
    // Never less than 56 pixels, so a title not yet laid out still yields some text; 2 pixels stay
    // free at the edge.
    const int width = std::max(56, title_label->width() - 2);
    // Shortened from the full name, not from the label's present text, so a wider card gets the
    // lost part back.
    const QString elided = title_label->fontMetrics().elidedText(_display_name, Qt::ElideRight, width);
    title_label->setText(elided);
    title_label->setToolTip(elided != _display_name ? plain_tooltip(_display_name) : QString());
    excerpt_label->setToolTip(QString());
}

void CitationCard::resizeEvent(QResizeEvent* event)
{
    QFrame::resizeEvent(event);
    _update_actions_layout();
    _update_elided_labels();
}

bool CitationCard::event(QEvent* event)
{
    // A counter, not a flag, because events nest: with the context menu open the depth is 1, a
    // repaint delivered by its loop makes it 2, and the return to 1 still reports the card as
    // busy. The panel reads this before it deletes a retired card.
    ++_dispatch_depth;
    const bool handled = QFrame::event(event);
    --_dispatch_depth;
    return handled;
}

void CitationCard::contextMenuEvent(QContextMenuEvent* event)
{
    // A reload of the history replaces its cards, also while this menu runs its loop: the menu
    // belongs to the window, and the card is asked after the loop whether it still exists.
    QMenu menu(window());
    QAction* remove = menu.addAction(card_text("delete_citation"));
    const QPointer<CitationCard> self(this);
    // Copied before the loop, as the member cannot be read once the card is gone. A dismissed menu
    // returns null, which differs from the remove action.
    const qint64 id = citation_id;
    const bool chosen = menu.exec(event->globalPos()) == remove;
    if (chosen && self)
        Q_EMIT delete_requested(id);
}

void CitationCard::closeEvent(QCloseEvent* event)
{
    for (QTimer* timer : {_copy_timer.data(), _cite_timer.data()}) {
        if (timer)
            timer->stop();
    }
    QFrame::closeEvent(event);
}

} // namespace velmoran
