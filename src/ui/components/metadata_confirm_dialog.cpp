/*
 * Shows a proposed metadata record for a source in editable fields and writes the result to the
 * library on confirmation. The constructor fills the inputs from the proposal; on the way out the
 * inputs are read back into a record and laid over what else the proposal held. The source type
 * and three check boxes together decide whether volume, issue and pages are shown and kept, so a
 * change to either runs through the same visibility code. When first shown, the dialog asks
 * whether such details belong to the source. Saving can stop for incomplete details or for a title
 * translation before anything is written, and the edit button hands the current record to the
 * manual form instead.
 */
#include "ui/components/metadata_confirm_dialog.h"

#include "core/citation_updater.h"
#include "core/error_handler.h"
#include "core/i18n.h"
#include "core/library_manager.h"
#include "ui/app_icon.h"
#include "ui/components/dialog_backdrop.h"
#include "ui/components/dialog_primitives.h"
#include "ui/components/flow_layout.h"
#include "ui/components/title_translation_guard.h"
#include "ui/responsive.h"
#include "util/text.h"

#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextEdit>
#include <QVBoxLayout>

#include <algorithm>

namespace velmoran {

namespace {

using metadata_json::value_text;
using metadata_json::truthy;
using metadata_json::text_or_null;
using metadata_json::option_index;

using json::Json;

const QSize DEFAULT_SIZE(620, 680);
const QSize MINIMUM_SIZE(520, 420);
constexpr int MAXIMUM_WIDTH = 760;
// The order is a contract: the lists of volume, issue and pages boxes built further down are
// paired with these names by index.
const QStringList CONTAINER_FIELDS = {QStringLiteral("volume"), QStringLiteral("issue"), QStringLiteral("pages")};
const QString SELECTION_STYLE = QStringLiteral("selection-background-color: #4338CA; selection-color: #FFFFFF;");

// The code is stored as item data, which is what the dialog reads back later, so labels can be
// translated freely. A negative index from the lookup becomes 0, selecting the first option rather
// than leaving the menu without a selection.
void fill_menu(NoWheelComboBox* menu, const QList<MetadataOption>& options, const QString& code)
{
    for (const MetadataOption& option : options)
        menu->addItem(option.label, option.code);
    menu->setCurrentIndex(std::max(0, option_index(options, code)));
}

// Hint keys of a proposal steer the dialogs; they are never stored.
bool is_hint_key(const std::string& key)
{
    return !key.empty() && key.front() == '_';
}

// Trims commas at the two ends only; one inside the value, as in "Smith, Anna", stays.
QString strip_commas(const QString& value)
{
    qsizetype start = 0, end = value.size();
    while (start < end && value.at(start) == u',')
        ++start;
    while (end > start && value.at(end - 1) == u',')
        --end;
    return value.mid(start, end - start);
}

} // namespace

// ---- Manual dialog -----------------------------------------------------------------------------

ManualMetadataDialog::ManualMetadataDialog(qint64 source_id, const Json& metadata, QWidget* parent,
                                           std::optional<qint64> project_id,
                                           const std::optional<QString>& project_language,
                                           const std::optional<QString>& project_citation_format, const QString& mode)
    : MetadataFormDialog(source_id, metadata, project_id, project_language, project_citation_format, mode, parent)
{
}

// ---- Author text -------------------------------------------------------------------------------

QString _authors_to_text(const Json& authors)
{
    // A string may be plain text or serialised JSON. If it does not parse, it is shown as it
    // stands; if it does, it goes on to the same name extraction as a structured value.
    if (authors.is_string()) {
        try {
            (void)json::parse(QByteArray::fromStdString(authors.get<std::string>()));
        } catch (const std::exception&) {
            return json::to_qstring(authors.get<std::string>());
        }
    }
    // Each person becomes one "Last, First" line. Smith with no first name is built as "Smith, ",
    // stripped to "Smith," and then to "Smith"; a lone first name Anna becomes ", Anna", which
    // metadata_values() splits back into an empty last name and Anna.
    QStringList lines;
    for (const PersonName& name : _authors_from_metadata(authors)) {
        const QString last = text::strip(name.last);
        const QString first = text::strip(name.first);
        if (last.isEmpty() && first.isEmpty())
            continue;
        // A leading comma keeps a lone first name a first name when the text is read back.
        if (last.isEmpty())
            lines.append(QStringLiteral(", ") + first);
        else
            lines.append(strip_commas(text::strip(last + QStringLiteral(", ") + first)));
    }
    return lines.join(QLatin1Char('\n'));
}

// ---- Confirmation dialog -----------------------------------------------------------------------

MetadataConfirmDialog::MetadataConfirmDialog(qint64 source_id, const Json& metadata, std::optional<qint64> project_id,
                                             const std::optional<QString>& project_language,
                                             const std::optional<QString>& project_citation_format, QWidget* parent)
    : QDialog(parent), _source_id(source_id), _project_id(project_id),
      _project_language(project_language && !project_language->isEmpty() ? *project_language : QStringLiteral("en")),
      _project_style(text::upper(text::strip(project_citation_format.value_or(QString())))),
      _proposal(metadata.is_object() ? metadata : Json::object())
{
    // A missing or blank style counts as APA7, and _confirm_and_save() compares against exactly
    // this spelling to decide whether a title translation is written.
    if (_project_style.isEmpty())
        _project_style = QStringLiteral("APA7");
    setProperty("windowPlacementKey", QStringLiteral("metadata_confirmation"));
    setWindowTitle(tr_key("source_information_found"));
    setWindowIcon(load_app_icon());
    setModal(true);
    setMinimumSize(MINIMUM_SIZE);
    setMaximumWidth(MAXIMUM_WIDTH);
    resize(DEFAULT_SIZE);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(12);

    auto* bar = new QFrame(this);
    bar->setObjectName(QStringLiteral("dialogInfoBar"));
    auto* bar_layout = new QHBoxLayout(bar);
    bar_layout->setContentsMargins(12, 8, 12, 8);
    bar_layout->setSpacing(8);
    // Metadata that was not a JSON object has already been replaced by an empty one, so it ends up
    // with the default notice here and with blank text fields below.
    QString notice = text::strip(value_text(_proposal, "_auto_notice"));
    if (notice.isEmpty())
        notice = tr_key("data_fetched_crossref_verify");
    _notice = new QLabel(notice, bar);
    _notice->setObjectName(QStringLiteral("dialogInfoText"));
    _notice->setTextFormat(Qt::PlainText);
    _notice->setWordWrap(true);
    _notice->setProperty("error", truthy(_proposal.value("_auto_notice_is_warning", Json())));
    bar_layout->addWidget(_notice, 1);
    layout->addWidget(bar);

    _scroll = new QScrollArea(this);
    _scroll->setObjectName(QStringLiteral("metadataConfirmScrollArea"));
    _scroll->setFrameShape(QFrame::NoFrame);
    _scroll->setWidgetResizable(true);
    _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    _scroll->verticalScrollBar()->setObjectName(QStringLiteral("metadataConfirmVScrollBar"));
    _scroll->verticalScrollBar()->setSingleStep(24);
    _content = new QWidget(_scroll);
    _content->setObjectName(QStringLiteral("metadataConfirmContent"));
    auto* content_layout = new QVBoxLayout(_content);
    content_layout->setContentsMargins(0, 0, 24, 0);
    content_layout->setSpacing(14);

    _detail_row = new QWidget(_content);
    _detail_row->setObjectName(QStringLiteral("metadataConfirmDetailRow"));
    // The boxes wrap onto a further line in a narrow dialog rather than run past its edge.
    auto* detail_layout = new FlowLayout(_detail_row, 0, std::nullopt, 6, 6);
    // A box starts ticked when the proposal has text for its field. With volume 12 and no issue,
    // the volume box opens ticked and the issue box does not.
    const auto make_box = [&](const char* key, const char* field) {
        auto* box = new QCheckBox(tr_key(key), _detail_row);
        box->setChecked(!text::strip(value_text(_proposal, field)).isEmpty());
        detail_layout->addWidget(box);
        return box;
    };
    _volume_box = make_box("include_volume", "volume");
    _issue_box = make_box("include_issue", "issue");
    _pages_box = make_box("include_pages_article_number", "pages");
    content_layout->addWidget(_detail_row);
    content_layout->addSpacing(2);

    const auto make_text_edit = [&](const QString& value) {
        auto* edit = new QTextEdit(_content);
        edit->setObjectName(QStringLiteral("dialogTextEdit"));
        // Pasted formatting is dropped too, so toPlainText() returns what the user sees.
        edit->setAcceptRichText(false);
        edit->setLineWrapMode(QTextEdit::WidgetWidth);
        edit->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        edit->setStyleSheet(SELECTION_STYLE);
        // Registry titles carry markup such as <i>: shown as the text it is.
        edit->setPlainText(value);
        return edit;
    };
    // Registers the line under its field name; the visibility code and metadata_values() find the
    // inputs through that map, so a name used there must have been created here.
    const auto make_line = [&](const char* key) {
        auto* line = new QLineEdit(value_text(_proposal, key), _content);
        line->setObjectName(QStringLiteral("dialogLineEdit"));
        line->setStyleSheet(SELECTION_STYLE);
        _lines.insert(QString::fromLatin1(key), line);
        return line;
    };

    _title = make_text_edit(value_text(_proposal, "title"));
    _title->setFixedHeight(84);
    _add_field(content_layout, QStringLiteral("title"), _title);
    _authors = make_text_edit(_authors_to_text(_proposal.value("authors", Json())));
    _authors->setMinimumHeight(92);
    _add_field(content_layout, QStringLiteral("authors"), _authors);
    // The row is kept as well as the line edit, so that hiding a field takes its label with it.
    for (const char* key : {"year", "journal", "volume", "issue", "pages", "publisher"})
        _rows.insert(QString::fromLatin1(key), _add_field(content_layout, QString::fromLatin1(key), make_line(key)));

    _source_type_menu = new NoWheelComboBox(_content);
    // A missing type opens as journal and a missing language as en. A code that is present but not
    // among the options is treated differently: fill_menu() then picks the first entry.
    QString type_code = value_text(_proposal, "source_type");
    fill_menu(_source_type_menu, SOURCE_TYPE_OPTIONS, type_code.isEmpty() ? QStringLiteral("journal") : type_code);
    _add_field(content_layout, QStringLiteral("source_type"), _source_type_menu);
    _language_menu = new NoWheelComboBox(_content);
    QString language_code = value_text(_proposal, "language");
    fill_menu(_language_menu, LANGUAGE_OPTIONS, language_code.isEmpty() ? QStringLiteral("en") : language_code);
    _add_field(content_layout, QStringLiteral("language"), _language_menu);
    _rows.insert(QStringLiteral("doi"), _add_field(content_layout, QStringLiteral("doi"), make_line("doi")));
    content_layout->addStretch(1);
    _scroll->setWidget(_content);
    layout->addWidget(_scroll, 1);

    auto* buttons = new QHBoxLayout();
    _edit_button = new QPushButton(tr_key("edit_manually"), this);
    _edit_button->setObjectName(QStringLiteral("secondaryButton"));
    _cancel_button = new QPushButton(tr_key("cancel"), this);
    _cancel_button->setObjectName(QStringLiteral("secondaryButton"));
    _confirm_button = new QPushButton(tr_key("confirm"), this);
    _confirm_button->setObjectName(QStringLiteral("dialogPrimaryButton"));
    // With no default button, pressing Enter in a line edit cannot trigger a save or close the
    // dialog.
    for (QPushButton* button : {_edit_button, _cancel_button, _confirm_button}) {
        button->setDefault(false);
        button->setAutoDefault(false);
    }
    buttons->addWidget(_edit_button);
    buttons->addStretch(1);
    buttons->addWidget(_cancel_button);
    buttons->addWidget(_confirm_button);
    layout->addLayout(buttons);

    connect(_cancel_button, &QPushButton::clicked, this, &QDialog::reject);
    connect(_confirm_button, &QPushButton::clicked, this, &MetadataConfirmDialog::_confirm_and_save);
    connect(_edit_button, &QPushButton::clicked, this, &MetadataConfirmDialog::_open_manual_editor);
    // The handlers look up rows and lines without a null check, so they are connected after the
    // fields exist; filling the menus and ticking the boxes above therefore reaches none of them.
    connect(_source_type_menu, &QComboBox::currentIndexChanged, this,
            [this] { _update_container_detail_visibility(); });
    connect(_volume_box, &QCheckBox::toggled, this,
            [this](bool checked) { _toggle_container_field(QStringLiteral("volume"), checked); });
    connect(_issue_box, &QCheckBox::toggled, this,
            [this](bool checked) { _toggle_container_field(QStringLiteral("issue"), checked); });
    connect(_pages_box, &QCheckBox::toggled, this,
            [this](bool checked) { _toggle_container_field(QStringLiteral("pages"), checked); });

    // The initial values were set before the signals were connected, so the rows have to be
    // matched to the type and the boxes once by hand.
    _update_container_detail_visibility();
    DialogSizePolicy{DEFAULT_SIZE, MINIMUM_SIZE, 0.92, 0.9}.apply(this, true);
}

// Puts the input under its label in a row widget of their own and returns that row. The key is
// also the translation key of the label. The input is reparented to the row, so it is hidden and
// destroyed together with it.
QWidget* MetadataConfirmDialog::_add_field(QVBoxLayout* layout, const QString& key, QWidget* input)
{
    auto* row = new QWidget(_content);
    auto* row_layout = new QVBoxLayout(row);
    row_layout->setContentsMargins(0, 0, 0, 0);
    row_layout->setSpacing(6);
    const QString text = I18n::instance().t(key);
    auto* label = new QLabel(text, row);
    label->setObjectName(QStringLiteral("fieldLabel"));
    label->setTextFormat(Qt::PlainText);
    label->setBuddy(input);
    input->setParent(row);
    input->setAccessibleName(strip_label_stars(text));
    row_layout->addWidget(label);
    row_layout->addWidget(input);
    layout->addWidget(row);
    return row;
}

// Null for a name without a single-line input; that includes title and authors, which are text
// edits.
QLineEdit* MetadataConfirmDialog::line_input(const QString& name) const
{
    return _lines.value(name);
}

// Rows are recorded for the single-line fields; title, authors, source_type and language give null
// although they are on screen.
QWidget* MetadataConfirmDialog::field_row(const QString& name) const
{
    return _rows.value(name);
}

QString MetadataConfirmDialog::_current_source_type() const
{
    const QString code = _source_type_menu->currentData().toString();
    return code.isEmpty() ? QStringLiteral("journal") : code;
}

// The layout is activated first so that adjustSize() works from the current set of visible rows.
// Without this the scroll area would catch up only when the pending layout events are delivered.
void MetadataConfirmDialog::_relayout_content()
{
    if (auto* layout = _content->layout())
        layout->activate();
    _content->adjustSize();
    _scroll->updateGeometry();
    _scroll->widget()->updateGeometry();
}

// A type without container details shows all three rows and leaves the boxes as they are.
// Switching back to a type with details applies the boxes again, so text typed meanwhile into a
// field whose box is unticked is cleared.
void MetadataConfirmDialog::_update_container_detail_visibility()
{
    const bool with_details = CONTAINER_DETAIL_TYPES.contains(_current_source_type());
    _detail_row->setVisible(with_details);
    const QList<QCheckBox*> boxes{_volume_box, _issue_box, _pages_box};
    for (qsizetype i = 0; i < boxes.size(); ++i) {
        if (with_details)
            _toggle_container_field(CONTAINER_FIELDS[i], boxes[i]->isChecked());
        else
            _rows.value(CONTAINER_FIELDS[i])->setVisible(true);
    }
    _relayout_content();
}

void MetadataConfirmDialog::_toggle_container_field(const QString& field, bool checked)
{
    // Types without container details show the three fields whatever their boxes say.
    if (!CONTAINER_DETAIL_TYPES.contains(_current_source_type())) {
        _rows.value(field)->setVisible(true);
    } else {
        // Unticking discards the text, not just the row: ticking the box again brings back an
        // empty line.
        _rows.value(field)->setVisible(checked);
        if (!checked)
            _lines.value(field)->clear();
    }
    _relayout_content();
}

// Reads the widgets afresh on each call and changes nothing, so it can serve for checking as well
// as for saving. Empty inputs go through text_or_null(), and the keys are present whether or not
// they have a value.
Json MetadataConfirmDialog::metadata_values() const
{
    Json record = Json::object();
    record["title"] = text_or_null(_title->toPlainText());
    Json authors = Json::array();
    for (const QString& raw : _authors->toPlainText().split(QLatin1Char('\n'))) {
        const QString line = text::strip(raw);
        if (line.isEmpty())
            continue;
        // Only the first comma separates: "Smith, Anna, Jr" gives last name Smith and first name
        // "Anna, Jr". A line without a comma is a last name as a whole, so "Anna Smith" is not
        // split.
        const qsizetype comma = line.indexOf(QLatin1Char(','));
        const QString last = comma < 0 ? line : text::strip(line.left(comma));
        const QString first = comma < 0 ? QString() : text::strip(line.mid(comma + 1));
        authors.push_back(PersonName{last, first}.to_json());
    }
    record["authors"] = authors;
    // A typed four-digit year is kept whatever its century, as the form keeps it.
    const std::optional<qint64> year = LibraryManager::_year_of(_lines.value(QStringLiteral("year"))->text(), QString());
    // Text that yields no year is recorded as null, never as 0.
    record["year"] = year ? Json(*year) : Json();
    const QString type = _current_source_type();
    const bool with_details = CONTAINER_DETAIL_TYPES.contains(type);
    const QList<QCheckBox*> boxes{_volume_box, _issue_box, _pages_box};
    record["journal"] = text_or_null(_lines.value(QStringLiteral("journal"))->text());
    // The boxes count only for types with container details. There an unticked field is written as
    // null; for other types the line's text is taken whatever its box says.
    for (qsizetype i = 0; i < CONTAINER_FIELDS.size(); ++i) {
        const bool included = !with_details || boxes[i]->isChecked();
        record[json::to_utf8(CONTAINER_FIELDS[i])] =
            included ? text_or_null(_lines.value(CONTAINER_FIELDS[i])->text()) : Json();
    }
    record["publisher"] = text_or_null(_lines.value(QStringLiteral("publisher"))->text());
    record["source_type"] = json::to_utf8(type);
    const QString language = _language_menu->currentData().toString();
    record["language"] = json::to_utf8(language.isEmpty() ? QStringLiteral("en") : language);
    record["doi"] = text_or_null(_lines.value(QStringLiteral("doi"))->text());
    return record;
}

// Keys without an input here pass through from the proposal unchanged, apart from the hint keys.
// The widget values are laid on top and win even when null, so a DOI the user has emptied does not
// come back from the proposal.
Json MetadataConfirmDialog::_stored_record() const
{
    Json stored = Json::object();
    for (auto it = _proposal.begin(); it != _proposal.end(); ++it) {
        if (!is_hint_key(it.key()))
            stored[it.key()] = it.value();
    }
    const Json fields = metadata_values();
    for (auto it = fields.begin(); it != fields.end(); ++it)
        stored[it.key()] = it.value();
    return stored;
}

void MetadataConfirmDialog::_confirm_and_save()
{
    const Json record = metadata_values();
    // An unticked box is a deliberate omission and is not reported. With volume ticked and filled,
    // issue ticked and empty, and pages unticked, only issue is listed as missing.
    if (CONTAINER_DETAIL_TYPES.contains(_current_source_type())) {
        QStringList missing;
        const QList<QCheckBox*> boxes{_volume_box, _issue_box, _pages_box};
        for (qsizetype i = 0; i < boxes.size(); ++i) {
            if (boxes[i]->isChecked() && record.value(json::to_utf8(CONTAINER_FIELDS[i]), Json()).is_null())
                missing.append(CONTAINER_FIELDS[i]);
        }
        if (!missing.isEmpty()) {
            // The notice in the dialog keeps this text after the box is closed, so a user who goes
            // back still sees the reason.
            _notice->setText(tr_key("volume_issue_pages_incomplete_short"));
            _notice->setProperty("error", true);
            // Qt does not re-evaluate style sheet rules when a dynamic property changes, so the
            // new "error" value needs an explicit refresh to show.
            refresh_dynamic_style(_notice);
            QMessageBox box(this);
            apply_popup_theme_compat(&box);
            box.setIcon(QMessageBox::Warning);
            box.setTextFormat(Qt::PlainText);
            box.setWindowTitle(tr_key("incomplete_citation_details"));
            box.setText(tr_key("volume_issue_pages_not_fully_provided"));
            const QString pattern = tr_key("missing_fields_continue_save_anyway");
            // If the translated pattern cannot be filled in, it is shown as it is rather than
            // leaving the message empty.
            box.setInformativeText(text::format_named(pattern, {{QStringLiteral("missing"), missing.join(QStringLiteral(", "))}})
                                       .value_or(pattern));
            QPushButton* proceed = box.addButton(tr_key("continue"), QMessageBox::AcceptRole);
            box.addButton(tr_key("back"), QMessageBox::RejectRole);
            box.exec();
            // Compared with the continue button rather than the back button, so closing the box in
            // some other way also returns to the editor with nothing saved.
            if (box.clickedButton() != proceed)
                return;
        }
    }

    std::optional<QString> translation;
    try {
        // The translation question needs a project; without one the metadata alone is saved. It is
        // asked before the first write, so declining it leaves the library untouched.
        if (_project_id) {
            std::optional<QString> existing;
            if (const auto link = LibraryManager::get_project_source(*_project_id, _source_id)) {
                // A stored translation of only blanks counts as none.
                const QString stored = text::strip(link->title_translation.value_or(QString()));
                if (!stored.isEmpty())
                    existing = stored;
            }
            const TitleTranslationAnswer answer = ensure_project_title_translation(
                this, value_text(record, "title"), value_text(record, "language"), _project_language, _project_style,
                existing);
            if (!answer.confirmed)
                return;
            translation = answer.translation;
        }

        // Built after the questions, from the same inputs plus the remaining proposal keys. The
        // translation is passed on only for a project in APA7 style, and its language goes along
        // only when there is a translation; otherwise the plain metadata update runs.
        const Json stored = _stored_record();
        if (_project_id && _project_style == QLatin1String("APA7")) {
            // Skip in the guard gives no translation, which removes a stored one.
            LibraryManager::update_source_metadata_and_title_translation(
                _source_id, stored, *_project_id, translation,
                translation ? std::optional<QString>(_project_language) : std::nullopt);
        } else {
            LibraryManager::update_source_metadata(_source_id, stored);
        }
        // Queued after the update call has returned, so an exception there skips both the citation
        // refresh and the result.
        CitationUpdater::instance().queue_source_update(_source_id, this);
        _result_metadata = stored;
    } catch (...) {
        // Nothing was stored; the dialog stays open.
        error_handler::global_exception_handler(std::current_exception());
        return;
    }
    accept();
}

void MetadataConfirmDialog::_open_manual_editor()
{
    // The form starts from the current inputs rather than the original proposal, so edits made
    // here carry over. Accepting it closes this dialog as accepted without running
    // _confirm_and_save(); cancelling it leaves this dialog open with its fields as they were.
    ManualMetadataDialog manual(_source_id, _stored_record(), parentWidget(), _project_id, _project_language,
                                _project_style, QStringLiteral("new"));
    if (manual.exec() == QDialog::Accepted)
        accept();
}

QString MetadataConfirmDialog::_container_question_text() const
{
    const QString type = _current_source_type();
    // The estimate is made for the type now selected in the menu, which may differ from the
    // proposed one. A likely result decides alone; otherwise a confidence of 0.85 gives the
    // standalone wording and 0.6 the unsure one, which shows no percentage.
    const auto [likely, confidence, percent] = metadata_json::container_estimate(_proposal, type);
    const auto with_percent = [&](const char* key) {
        const QString pattern = tr_key(key);
        return text::format_named(pattern, {{QStringLiteral("percent"), percent}}).value_or(pattern);
    };
    if (likely)
        return with_percent("container_estimate_likely_include");
    if (confidence >= 0.8)
        return with_percent("container_estimate_standalone_include");
    return tr_key("container_estimate_unsure_include");
}

void MetadataConfirmDialog::_ask_container_question()
{
    if (_container_question_asked)
        return;
    // Set before exec(), whose event loop can deliver another show event; otherwise that event
    // could open a second question.
    _container_question_asked = true;

    QMessageBox box(this);
    apply_popup_theme_compat(&box);
    box.setIcon(QMessageBox::Question);
    box.setTextFormat(Qt::PlainText);
    box.setWindowTitle(tr_key("container_details"));
    box.setText(_container_question_text());
    QPushButton* yes = box.addButton(tr_key("yes"), QMessageBox::AcceptRole);
    box.addButton(tr_key("no"), QMessageBox::RejectRole);
    box.exec();
    const bool accepted = box.clickedButton() == yes;

    // Yes on a type without container details switches it to journal, since the boxes would have
    // no effect otherwise. No on such a type changes nothing: the block below is skipped and the
    // three fields keep their text.
    if (accepted && !CONTAINER_DETAIL_TYPES.contains(_current_source_type()))
        _source_type_menu->setCurrentIndex(std::max(0, option_index(SOURCE_TYPE_OPTIONS, QStringLiteral("journal"))));
    if (CONTAINER_DETAIL_TYPES.contains(_current_source_type())) {
        const auto has_text = [this](const char* field) {
            return !text::strip(_lines.value(QString::fromLatin1(field))->text()).isEmpty();
        };
        // Yes always ticks pages, even when empty, so saving will warn until it is filled in.
        // Volume and issue are ticked only if they already were or have text: a proposal with just
        // volume 12 ends with volume and pages ticked. No unticks all three, and the toggled
        // handlers then clear their lines.
        if (accepted) {
            _pages_box->setChecked(true);
            _volume_box->setChecked(_volume_box->isChecked() || has_text("volume"));
            _issue_box->setChecked(_issue_box->isChecked() || has_text("issue"));
        } else {
            _volume_box->setChecked(false);
            _issue_box->setChecked(false);
            _pages_box->setChecked(false);
        }
    }
    // setChecked() emits nothing when the state stays the same, so the rows are brought into line
    // here in any case.
    _update_container_detail_visibility();
}

void MetadataConfirmDialog::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    DialogSizePolicy{DEFAULT_SIZE, MINIMUM_SIZE, 0.92, 0.9}.apply(this, false);
    center_dialog_over_parent(this);
    attach_dialog_backdrop(this);
    // Laid out before the question, because its exec() blocks here while the dialog is already
    // visible behind it, and again afterwards because the answer may have shown or hidden rows. A
    // later show repeats the sizing and centring but not the question.
    _relayout_content();
    _ask_container_question();
    _relayout_content();
}

} // namespace velmoran
