/*
 * Builds a scrolling guide from frames and labels, and rebuilds all of it when the translator
 * reports a language change. Tables of translation keys with English fallbacks feed
 * retranslate_ui, which resolves the texts and hands them to section builders. These append frames
 * to one shared vertical layout, so the order of calls is the order on screen. Labels are either
 * plain or rich, and text for a rich label must already be escaped or carry intended markup.
 * Clicked links return to the page, which turns the donation link into a signal and passes other
 * addresses on. Resizing changes only the column's maximum width.
 */
#include "ui/pages/help_page.h"

#include "app_info.h"
#include "core/i18n.h"
#include "core/language_support.h"
#include "ui/external_links.h"
#include "util/text.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QResizeEvent>
#include <QScrollArea>
#include <QUrl>
#include <QVBoxLayout>

namespace velmoran {

namespace {

// The scheme and host here must match the two comparisons in _handle_anchor_clicked; otherwise a
// click is treated as an outside link and donate_requested is not emitted.
const QString DONATE_LINK = QStringLiteral("velmoran://donate");

// Feature rows in the order the guide lists them: semantic search (14) follows project search.
constexpr int FEATURE_ORDER[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 14, 11, 12, 13};

// The key is read as Latin-1 and the English text as UTF-8 when retranslate_ui converts them, so
// keys must stay within Latin-1 while the English text may hold other characters.
struct KeyText {
    const char* key;
    const char* english;
};

// One row of a two-part list: title and description for features and boundaries, question and
// answer for the FAQ. Each half is looked up separately, so a translation may supply one and leave
// the other in English.
struct KeyPair {
    KeyText first;
    KeyText second;
};

// A row's position is its feature number minus one, because FEATURE_ORDER picks rows by number.
// Inserting a row in the middle would shift the later ones; a new feature goes at the end and also
// needs its number in FEATURE_ORDER to be shown. These texts are plain: _add_list_section escapes
// them, so markup would appear literally.
const KeyPair FEATURES[] = {
    {{"help_feature_1_title", "Project-based source libraries."},
     {"help_feature_1_desc", "Create separate research spaces for each paper, thesis, class, or deliverable."}},
    {{"help_feature_2_title", "Built-in PDF reading."},
     {"help_feature_2_desc", "Open PDFs with navigation, zoom, page jump, and in-document search."}},
    {{"help_feature_3_title", "Side-by-side reading."},
     {"help_feature_3_desc", "Compare two sources in parallel without leaving the app."}},
    {{"help_feature_4_title", "Highlights and PDF notes."},
     {"help_feature_4_desc", "Mark passages and keep annotation context tied to source pages."}},
    {{"help_feature_5_title", "Citation-aware copying."},
     {"help_feature_5_desc", "Copy excerpt text or citation-only output while preserving source and page context."}},
    {{"help_feature_6_title", "Citation History."},
     {"help_feature_6_desc", "Review copied excerpts and copy all inline cites at once when needed."}},
    {{"help_feature_7_title", "Bibliography generation."},
     {"help_feature_7_desc",
      "Generate APA 7 or MLA 9 bibliography output with improved name, title, italics, and page-range "
      "normalization."}},
    {{"help_feature_8_title", "Metadata assistance."},
     {"help_feature_8_desc",
      "Use DOI lookup, manual review, optional title translation, and source-language controls before saving."}},
    {{"help_feature_9_title", "OCR support for scanned PDFs."},
     {"help_feature_9_desc",
      "OCR and indexing can continue in the background while import dialogs are handled in order."}},
    {{"help_feature_10_title", "Project-wide search."},
     {"help_feature_10_desc", "Search indexed PDF text, highlights, and notes across the active project."}},
    {{"help_feature_11_title", "Project notes."},
     {"help_feature_11_desc", "Maintain a project-level notebook for summaries, reminders, and draft fragments."}},
    {{"help_feature_12_title", "Tags, filters, and source reuse."},
     {"help_feature_12_desc", "Assign tags, filter cards, and reuse sources from another project."}},
    {{"help_feature_13_title", "Project descriptions and export."},
     {"help_feature_13_desc",
      "Add project descriptions in the sidebar and export selected project sections when ready."}},
    {{"help_feature_14_title", "Optional semantic search."},
     {"help_feature_14_desc",
      "Install a local model only when needed, then find conceptually related PDF passages and notes or export "
      "matching pages."}},
};

// Unlike the paired tables, these texts carry HTML and reach a rich label unescaped. Translations
// therefore need the same kind of markup, and a literal ampersand or angle bracket has to be
// written as an entity. The step numbers come from the row order, not from the keys.
const KeyText WORKFLOW[] = {
    {"help_workflow_1",
     "<strong>Create a project.</strong> Choose citation format, project language, and an optional description."},
    {"help_workflow_2",
     "<strong>Add sources.</strong> Import one or many PDFs. Velmoran queues user-facing dialogs while background "
     "processing continues."},
    {"help_workflow_3",
     "<strong>Review metadata.</strong> Confirm detected fields, fix missing values, and skip or approve title "
     "translation when languages differ."},
    {"help_workflow_4",
     "<strong>Read and annotate.</strong> Use search, highlights, PDF notes, side-by-side view, and OCR for scanned "
     "sources."},
    {"help_workflow_5",
     "<strong>Copy with citation context.</strong> Use Copy or Cite actions so history and bibliography stay "
     "connected to source pages."},
    {"help_workflow_6",
     "<strong>Organize and verify.</strong> Review Bibliography, Citation History, Copy all Cite, tags, filters, "
     "and Project Notes."},
    {"help_workflow_7",
     "<strong>Export and maintain.</strong> Export what you need, then use Settings for updates, links, Store "
     "rating, and support options."},
};

// Shown in table order as plain text, which _add_list_section escapes before setting the title in
// bold.
const KeyPair BOUNDARIES[] = {
    {{"help_boundary_1_title", "It is not a full writing editor."},
     {"help_boundary_1_desc",
      "Velmoran supports research preparation and citation management, not final manuscript authoring."}},
    {{"help_boundary_2_title", "It does not replace manual review."},
     {"help_boundary_2_desc",
      "Metadata detection, OCR output, translation suggestions, and citation formatting should be verified before "
      "submission."}},
    {{"help_boundary_3_title", "It is not a cloud collaboration suite."},
     {"help_boundary_3_desc",
      "Velmoran is a local desktop workspace, not a real-time shared multi-user editing platform."}},
    {{"help_boundary_4_title", "Some features depend on internet access."},
     {"help_boundary_4_desc",
      "DOI lookup, supporter loading, title-translation suggestions, update checks, and Store links may require "
      "internet."}},
    {{"help_boundary_5_title", "Source quality and setup still matter."},
     {"help_boundary_5_desc",
      "Encrypted PDFs, low-quality scans, or missing Tesseract language packs can limit automation quality."}},
};

// Both halves go into plain-text labels without escaping, so HTML in a question or answer would be
// displayed as typed.
const KeyPair FAQ[] = {
    {{"help_faq_q1", "What is a project in Velmoran, and what should I configure first?"},
     {"help_faq_a1",
      "A project is your research container. Start by setting citation format and project language, then add "
      "sources."}},
    {{"help_faq_q2", "Why am I asked to confirm metadata after importing a PDF?"},
     {"help_faq_a2",
      "Auto-detection is assistive, not final. Reviewing title, authors, year, journal, volume, issue, pages, and "
      "language prevents citation errors later."}},
    {{"help_faq_q3", "What if OCR or PDF reading fails?"},
     {"help_faq_a3",
      "Encrypted, corrupted, or low-quality scanned PDFs may be unreadable. OCR also needs local Tesseract and "
      "matching language packs."}},
    {{"help_faq_q4", "Can I open more than one PDF while working?"},
     {"help_faq_a4",
      "Yes. Use side-by-side reading when you want to compare sources directly inside the viewer."}},
    {{"help_faq_q5", "Can I skip translated-title confirmation?"},
     {"help_faq_a5",
      "Yes. You can skip it during import and later use Edit Source Metadata to enter or auto-generate the "
      "translated title."}},
    {{"help_faq_q6", "Can I search through a whole project?"},
     {"help_faq_a6",
      "Yes. Use the project search bar to scan indexed content across the current project and open matching pages "
      "directly."}},
};

bool is_leading_marker(QChar c)
{
    return c == QLatin1Char('*') || text::is_space(c.unicode());
}

} // namespace

// Delegates to the other constructor with the process-wide translator, so both ways of creating
// the page share one setup path.
HelpPage::HelpPage(QWidget* parent) : HelpPage(I18n::instance(), parent) {}

// The translator is kept by reference and must outlive the page. The widgets are built once here;
// later language changes replace only what lies inside _inner_layout, so the scroll area and the
// shell persist.
HelpPage::HelpPage(I18n& translator, QWidget* parent) : QWidget(parent), _i18n(translator)
{
    setObjectName(QStringLiteral("helpPage"));
    // A plain QWidget paints a style sheet background only with this attribute set; the scroll
    // content below needs it for the same reason.
    setAttribute(Qt::WA_StyledBackground, true);
    auto* page_layout = new QVBoxLayout(this);
    page_layout->setContentsMargins(0, 0, 0, 0);
    page_layout->setSpacing(0);

    _content_pane = new QFrame(this);
    _content_pane->setObjectName(QStringLiteral("helpContentPane"));
    auto* pane_layout = new QVBoxLayout(_content_pane);
    pane_layout->setContentsMargins(0, 0, 0, 0);
    pane_layout->setSpacing(0);
    page_layout->addWidget(_content_pane);

    _scroll_area = new QScrollArea(_content_pane);
    _scroll_area->setObjectName(QStringLiteral("helpScrollArea"));
    // Makes the content widget follow the viewport's width, so that labels wrap to the visible
    // space. With the horizontal bar switched off below, content wider than the viewport could not
    // be scrolled to.
    _scroll_area->setWidgetResizable(true);
    _scroll_area->setFrameShape(QFrame::NoFrame);
    _scroll_area->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    _scroll_area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _scroll_area->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    pane_layout->addWidget(_scroll_area);

    auto* scroll_content = new QWidget(_scroll_area);
    scroll_content->setObjectName(QStringLiteral("helpScrollContent"));
    scroll_content->setAttribute(Qt::WA_StyledBackground, true);
    auto* content_layout = new QHBoxLayout(scroll_content);
    // The side margins add up to 112, the same amount _update_content_width subtracts for a wide
    // pane. A change to one normally calls for a change to the other.
    content_layout->setContentsMargins(56, 44, 56, 60);
    content_layout->setSpacing(0);

    _inner_shell = new QWidget(scroll_content);
    _inner_shell->setObjectName(QStringLiteral("helpInnerShell"));
    _inner_shell->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    _inner_layout = new QVBoxLayout(_inner_shell);
    _inner_layout->setContentsMargins(0, 0, 0, 0);
    _inner_layout->setSpacing(20);
    // The shell takes the width up to its maximum; beyond it the two empty stretches share the
    // rest, which centres it (an alignment would shrink it to its size hint instead).
    content_layout->addStretch(0);
    content_layout->addWidget(_inner_shell, 1);
    content_layout->addStretch(0);
    _scroll_area->setWidget(scroll_content);

    // A language change rebuilds the content in place. Qt drops the connection when either object
    // is destroyed.
    connect(&_i18n, &I18n::language_changed, this, &HelpPage::retranslate_ui);
    // These two calls come last because they use _content_pane, _inner_shell and _inner_layout,
    // which are null until the code above has run. The first sets a width limit before any resize
    // event arrives, the second fills the still empty column.
    _update_content_width();
    retranslate_ui();
}

// The translator signals a missing entry by returning the key itself, so equality with the key
// selects the fallback. A translation that happens to equal its key is also replaced by the
// English text.
QString HelpPage::_tt(const QString& key, const QString& fallback) const
{
    const QString text = _i18n.t(key);
    return text == key ? fallback : text;
}

// Only markers at the start go; asterisks further in stay. For example "* * Tags * filters " first
// becomes "Tags * filters " and then loses its last blank. Empty text, or text made of nothing but
// markers, gives an empty string.
QString HelpPage::_normalize_item_text(const QString& text)
{
    qsizetype start = 0;
    while (start < text.size() && is_leading_marker(text.at(start)))
        ++start;
    return text::strip(text.mid(start));
}

void HelpPage::resizeEvent(QResizeEvent* event)
{
    // The base class handles the event first; the limit is then worked out from the pane's current
    // width.
    QWidget::resizeEvent(event);
    _update_content_width();
}

// Sets a limit, not a fixed width. A pane of 1000 gives 1000 - 112 = 888; one of 1400 gives 1288,
// held to 1280; one of 300 gives 252, raised to 420. Since this is only a maximum, the layout may
// still make the shell narrower.
void HelpPage::_update_content_width()
{
    // The pane is measured rather than the viewport, so a vertical scroll bar appearing or
    // vanishing does not alter the result.
    const int pane_width = std::max(0, _content_pane->contentsRect().width());
    // Below 760 the limit exceeds the room that the content margins leave: at 700 it is 652, while
    // 700 - 112 leaves 588. There the margins decide the width, not this limit.
    const int margin = pane_width < 760 ? 48 : 112;
    const int width = std::clamp(pane_width - margin, _MIN_CONTENT_WIDTH, _MAX_CONTENT_WIDTH);
    // Skips a needless relayout while the width stays the same, as it does for panes of 1392 and
    // wider. The field starts at -1, which the clamp cannot produce, so the first call gets
    // through.
    if (width == _content_width)
        return;
    _content_width = width;
    _inner_shell->setMaximumWidth(width);
}

// Empties the column before a rebuild. takeAt returns null once the layout is empty, which ends
// the loop. The closing stretch is an item without a widget, hence the inner check.
void HelpPage::_clear_inner_layout()
{
    while (QLayoutItem* item = _inner_layout->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            // deleteLater waits for the event loop, so a widget whose own signal led to this
            // rebuild is not destroyed while still in use. Hiding it at once keeps the old blocks
            // from showing among the new ones in the meantime.
            widget->hide();
            widget->deleteLater();
        }
        // The layout gives up ownership of an item it hands out, and deleting the item does not
        // delete its widget, so both need their own disposal.
        delete item;
    }
}

// Appends an empty block to the end of the column. Its layout is a QVBoxLayout, and the section
// builders rely on that when they static_cast frame->layout(); another layout type here would
// break those casts.
QFrame* HelpPage::_new_section_frame(const QString& object_name)
{
    auto* frame = new QFrame(_inner_shell);
    frame->setObjectName(object_name);
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    _inner_layout->addWidget(frame);
    return frame;
}

// The label is created without a parent, so the caller must add it to a layout installed on a
// widget, which then takes ownership. With rich set, the text is parsed as HTML and inserted
// values must be escaped beforehand; otherwise markup is shown literally.
QLabel* HelpPage::_make_label(const QString& text, const QString& object_name, bool rich)
{
    auto* label = new QLabel;
    label->setObjectName(object_name);
    label->setTextFormat(rich ? Qt::RichText : Qt::PlainText);
    label->setText(text);
    label->setWordWrap(true);
    // Lets the reader select text and follow links by mouse or keyboard.
    label->setTextInteractionFlags(Qt::TextBrowserInteraction);
    // Links go through the page's handler, which allows only the donation link and mail or https.
    label->setOpenExternalLinks(false);
    connect(label, &QLabel::linkActivated, this, &HelpPage::_handle_link);
    return label;
}

// Differs from _add_section in its object names, which style the opening block separately, and in
// taking one plain body text.
void HelpPage::_add_hero(const QString& eyebrow, const QString& title, const QString& body)
{
    QFrame* frame = _new_section_frame(QStringLiteral("helpHeroSection"));
    auto* layout = static_cast<QVBoxLayout*>(frame->layout());
    layout->addWidget(_make_label(eyebrow, QStringLiteral("helpSectionLabel")));
    layout->addWidget(_make_label(title, QStringLiteral("helpHeroTitle")));
    layout->addWidget(_make_label(body, QStringLiteral("helpBodyText")));
}

// Returns the frame so that callers can append rows, callouts or link paragraphs below the
// heading. The rich flag affects the paragraphs only; the eyebrow and title are plain in either
// case, and with an empty list the flag has no effect.
QFrame* HelpPage::_add_section(const QString& eyebrow, const QString& title, const QStringList& paragraphs, bool rich)
{
    QFrame* frame = _new_section_frame(QStringLiteral("helpSection"));
    auto* layout = static_cast<QVBoxLayout*>(frame->layout());
    layout->addWidget(_make_label(eyebrow, QStringLiteral("helpSectionLabel")));
    layout->addWidget(_make_label(title, QStringLiteral("helpSectionTitle")));
    for (const QString& paragraph : paragraphs)
        layout->addWidget(_make_label(paragraph, QStringLiteral("helpBodyText"), rich));
    return frame;
}

// Turns each pair into a bullet and one wrapped label with the term in bold. The terms "* Tags."
// and " Assign tags." become "<b>Tags.</b> Assign tags.". An empty list leaves just the heading.
void HelpPage::_add_list_section(const QString& eyebrow, const QString& title, const TextPairs& items)
{
    QFrame* frame = _add_section(eyebrow, title, {}, false);
    auto* layout = static_cast<QVBoxLayout*>(frame->layout());
    for (const auto& [term, description] : items) {
        auto* row = new QFrame(frame);
        row->setObjectName(QStringLiteral("helpListRow"));
        auto* row_layout = new QHBoxLayout(row);
        row_layout->setContentsMargins(0, 0, 0, 0);
        row_layout->setSpacing(10);
        // Stretch 0 keeps the bullet at its own width while the text, with stretch 1, takes the
        // rest; top alignment holds the bullet beside the first line when the text wraps.
        row_layout->addWidget(_make_label(QStringLiteral("•"), QStringLiteral("helpBulletDot")), 0, Qt::AlignTop);
        // Cleaning comes before escaping, so markers are removed from the original text. Passing
        // both values in a single arg call also matters: a "%2" inside the term is not mistaken
        // for the second placeholder, as it would be with chained calls.
        const QString html = QStringLiteral("<b>%1</b> %2").arg(text::html_escape(_normalize_item_text(term)),
                                                               text::html_escape(_normalize_item_text(description)));
        row_layout->addWidget(_make_label(html, QStringLiteral("helpListText"), true), 1);
        layout->addWidget(row);
    }
}

// Numbers the items from 1 in list order and shows each as rich text without escaping or trimming,
// so the caller must supply valid markup.
void HelpPage::_add_steps_section(const QString& eyebrow, const QString& title, const QStringList& items)
{
    QFrame* frame = _add_section(eyebrow, title, {}, false);
    auto* layout = static_cast<QVBoxLayout*>(frame->layout());
    int number = 0;
    for (const QString& item : items) {
        auto* row = new QFrame(frame);
        row->setObjectName(QStringLiteral("helpStepRow"));
        auto* row_layout = new QHBoxLayout(row);
        row_layout->setContentsMargins(0, 0, 0, 0);
        row_layout->setSpacing(12);
        auto* badge = _make_label(QString::number(++number), QStringLiteral("helpStepNumber"));
        badge->setFixedSize(28, 28);
        badge->setAlignment(Qt::AlignCenter);
        // Undoes the wrapping that _make_label turns on, so the number stays on one line inside
        // its fixed 28 by 28 badge.
        badge->setWordWrap(false);
        row_layout->addWidget(badge, 0, Qt::AlignTop);
        row_layout->addWidget(_make_label(item, QStringLiteral("helpListText"), true), 1);
        layout->addWidget(row);
    }
}

void HelpPage::_add_faq_section(const QString& eyebrow, const QString& title, const TextPairs& items)
{
    QFrame* frame = _add_section(eyebrow, title, {}, false);
    auto* layout = static_cast<QVBoxLayout*>(frame->layout());
    for (const auto& [question, answer] : items) {
        auto* block = new QFrame(frame);
        block->setObjectName(QStringLiteral("helpFaqBlock"));
        auto* block_layout = new QVBoxLayout(block);
        block_layout->setContentsMargins(0, 0, 0, 0);
        block_layout->setSpacing(4);
        block_layout->addWidget(_make_label(question, QStringLiteral("helpFaqQuestion")));
        block_layout->addWidget(_make_label(answer, QStringLiteral("helpBodyText")));
        layout->addWidget(block);
    }
}

// The text is rendered as HTML, so the caller escapes its variable parts. The frame starts without
// a parent and gets one when it is added to the layout, which must already belong to a widget.
void HelpPage::_add_callout(QVBoxLayout* layout, const QString& text)
{
    auto* callout = new QFrame;
    callout->setObjectName(QStringLiteral("helpCallout"));
    auto* callout_layout = new QVBoxLayout(callout);
    callout_layout->setContentsMargins(14, 12, 14, 12);
    callout_layout->addWidget(_make_label(text, QStringLiteral("helpBodyText"), true));
    layout->addWidget(callout);
}

void HelpPage::_add_link_paragraph(QVBoxLayout* layout, const QString& html)
{
    layout->addWidget(_make_label(html, QStringLiteral("helpBodyText"), true));
}

// QLabel reports a link as the string in its href; it becomes a QUrl here so that scheme and host
// can be compared separately.
void HelpPage::_handle_link(const QString& link)
{
    _handle_anchor_clicked(QUrl(link));
}

// Only scheme and host are tested, without regard to case, so a path after the host does not
// matter. The page does not open the donation view itself: it emits a signal and leaves that to
// whoever is connected. Another host under the same scheme falls through to the general handler.
void HelpPage::_handle_anchor_clicked(const QUrl& url)
{
    if (url.scheme().compare(QLatin1String("velmoran"), Qt::CaseInsensitive) == 0
        && url.host().compare(QLatin1String("donate"), Qt::CaseInsensitive) == 0) {
        Q_EMIT donate_requested();
        return;
    }
    // Only https and mailto leave the application; a link of another scheme in a translation is
    // refused there.
    open_link_for_user(this, url);
}

// May be called repeatedly: it discards the present blocks and builds them anew, keeping no
// translated text between calls. Clearing must come first, or the new guide would be appended
// below the old one.
void HelpPage::retranslate_ui()
{
    _clear_inner_layout();
    const auto tt = [this](const char* key, const char* english) {
        return _tt(QString::fromLatin1(key), QString::fromUtf8(english));
    };
    // The table is taken by reference so that it remains an array of known size, which std::begin
    // and std::end need. The select function returns the rows to show in their final order, which
    // lets one caller reorder while the others copy the table as it stands.
    const auto pairs = [&tt](const auto& table, auto select) {
        TextPairs items;
        for (const KeyPair& entry : select(table))
            items.emplace_back(tt(entry.first.key, entry.first.english), tt(entry.second.key, entry.second.english));
        return items;
    };

    _add_hero(tt("help_label_help_guide", "Help Guide"),
              tt("help_hero_title", "Read, organize, cite, and export research without losing source context."),
              tt("help_hero_body",
                 "Velmoran keeps source files, metadata, copied text, notes, and citations connected from import to "
                 "final review."));

    _add_section(tt("help_label_purpose", "Purpose"), tt("help_purpose_title", "What Velmoran is for"),
                 {tt("help_purpose_body_1",
                     "A project is your dedicated research container. You choose its citation format and project "
                     "language, then keep related sources, highlights, notes, copied passages, and citations in one "
                     "place."),
                  tt("help_purpose_body_2",
                     "Velmoran is built for essays, papers, theses, reports, and literature reviews where source "
                     "traceability matters.")},
                 false);

    _add_list_section(tt("help_label_capabilities", "Capabilities"), tt("help_capabilities_title", "Full feature list"),
                      pairs(FEATURES, [](const auto& table) {
                          // Feature numbers start at 1 and array positions at 0: number 14 reads
                          // table[13], placed right after number 10 at table[9]. Each number must
                          // lie between 1 and the row count, and a row whose number is absent from
                          // FEATURE_ORDER is not shown.
                          std::vector<KeyPair> ordered;
                          for (const int n : FEATURE_ORDER)
                              ordered.push_back(table[n - 1]);
                          return ordered;
                      }));

    _add_section(tt("help_citation_styles_label", "Citation styles"),
                 tt("help_citation_styles_title", "Five independent citation workflows"),
                 {tt("help_citation_styles_body",
                     "Projects can use APA 7, MLA 9, Chicago 18 Author-Date, Chicago 18 Notes-Bibliography, or IEEE."),
                  tt("help_chicago_notes_body",
                     "For Chicago Notes-Bibliography, Velmoran copies a superscript marker with the text and keeps the "
                     "full or shortened note in Citation History. Copy that note into your word processor's footnote "
                     "or endnote field.")},
                 false);

    QStringList steps;
    for (const KeyText& step : WORKFLOW)
        steps << tt(step.key, step.english);
    _add_steps_section(tt("help_label_workflow", "Workflow"), tt("help_workflow_title", "How to use Velmoran"), steps);

    _add_list_section(tt("help_label_boundaries", "Boundaries"),
                      tt("help_boundaries_title", "Limitations and what Velmoran does not do"),
                      pairs(BOUNDARIES, [](const auto& table) { return std::vector<KeyPair>(std::begin(table), std::end(table)); }));

    // Language names are taken from the option list as they are, without a translation lookup, and
    // follow its order.
    QStringList language_names;
    for (const auto& option : PROJECT_LANGUAGE_OPTIONS)
        language_names << option.name;
    // Names are joined first and escaped as a whole, then set in bold. The translated prefix is
    // not escaped, so it is read as HTML along with the rest of the paragraph.
    const QString languages_html =
        tt("help_localization_body_1_prefix",
           "Velmoran currently supports project language and citation output workflows for the following languages:")
        + QStringLiteral(" <b>") + text::html_escape(language_names.join(QStringLiteral(", "))) + QStringLiteral("</b>.");
    // Rich because the first paragraph holds bold tags; the second is therefore parsed as HTML
    // too. The frame is kept so that the callout can go below both paragraphs.
    QFrame* localization = _add_section(
        tt("help_label_localization", "Localization"), tt("help_localization_title", "Supported languages"),
        {languages_html,
         tt("help_localization_body_2",
            "Project language controls project-level citation output language, while source language describes each "
            "source record. When they differ in APA 7 workflows, Velmoran can suggest a translated title, or you can "
            "skip and edit it later.")},
        true);
    // Both translated parts are escaped because the callout renders HTML; only the bold tags of
    // the pattern act as markup.
    _add_callout(static_cast<QVBoxLayout*>(localization->layout()),
                 QStringLiteral("<b>%1</b> %2")
                     .arg(text::html_escape(tt("important_label", "Important:")),
                          text::html_escape(tt("help_localization_important",
                                               "Citation assistance improves consistency, but it does not replace "
                                               "final style review. Always validate output against your institution, "
                                               "journal, or advisor requirements before submission."))));

    _add_faq_section(tt("help_label_faq", "FAQ"), tt("help_faq_title", "Frequently asked questions"),
                     pairs(FAQ, [](const auto& table) { return std::vector<KeyPair>(std::begin(table), std::end(table)); }));

    QFrame* support = _add_section(tt("help_label_support", "Support"), tt("help_support_title", "Contact and support"),
                                   {}, true);
    auto* support_layout = static_cast<QVBoxLayout*>(support->layout());
    // Stripped once here because the value serves both as the mailto target and as the visible
    // link text.
    const QString email = text::strip(QString::fromUtf8(app_info::SUPPORT_EMAIL));
    _add_link_paragraph(
        support_layout,
        text::html_escape(tt("help_support_body_1_prefix",
                             "For bug reports, feature requests, ideas, or collaboration offers, contact"))
            + QStringLiteral(" <a href=\"%1\">%2</a>.")
                  .arg(text::html_escape(QStringLiteral("mailto:") + email), text::html_escape(email)));
    // The link target is a constant without characters special to HTML, so it goes in unescaped. A
    // click on it travels through _handle_link and ends in donate_requested.
    _add_link_paragraph(
        support_layout,
        text::html_escape(tt("help_support_body_2_prefix",
                             "If Velmoran saves you time and helps you manage research with more confidence, you can "
                             "support ongoing development and future tools through the"))
            + QStringLiteral(" <a href=\"%1\">%2</a>.")
                  .arg(DONATE_LINK, text::html_escape(tt("donate_page_link", "Donate page"))));

    // Absorbs spare height when the guide is shorter than the viewport, keeping the blocks at the
    // top instead of spreading them apart. The next rebuild removes it with the rest.
    _inner_layout->addStretch(1);
}

} // namespace velmoran
