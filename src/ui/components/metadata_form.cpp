/*
 * Runs the modal form in which a user completes or corrects the bibliographic record of one
 * source. The constructor turns the incoming JSON, the project settings and the project's stored
 * title translation into start values, from which _build creates the rows once. After that the
 * source type decides which rows show, how they are labelled, which are required and how they are
 * ordered, with _update_visible_fields applying each change. The container check boxes and the
 * text of their rows are kept in step. Saving validates, collects the record, settles the title
 * translation and writes; the dialog closes only when that succeeds.
 */
#include "ui/components/metadata_form.h"

#include "core/citation_updater.h"
#include "core/i18n.h"
#include "core/library_manager.h"
#include "core/log.h"
#include "ui/app_icon.h"
#include "ui/components/dialog_backdrop.h"
#include "ui/components/dialog_primitives.h"
#include "ui/components/adaptive_label.h"
#include "ui/responsive.h"
#include "util/text.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QCompleter>
#include <QEvent>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QTextEdit>
#include <QTextLayout>
#include <QTimer>
#include <QVBoxLayout>

#include <QtMath>

#include <algorithm>

namespace velmoran {

namespace {

using metadata_json::value_text;
using metadata_json::truthy;
using metadata_json::text_or_null;
using metadata_json::option_index;

const Logger metadata_form_log(QStringLiteral("ui.components.metadata_form"));

using json::Json;

// Each keystroke in the source type field restarts a timer of this length, so the typed text is
// resolved to an entry 120 ms after the last key and not in the middle of a word.
constexpr int SOURCE_TYPE_SETTLE_MS = 120;
constexpr int MENU_HEIGHT = 40;
constexpr int MENU_POPUP_MIN_WIDTH = 320;
constexpr int AUTOFILL_BUTTON_HEIGHT = 32;
constexpr int FOOTER_BUTTON_HEIGHT = 36;
const QSize FORM_DEFAULT_SIZE(680, 760);
const QSize FORM_MINIMUM_SIZE(560, 520);
constexpr int FORM_MAXIMUM_WIDTH = 820;
const QString LABEL_COLOR = QStringLiteral("#374151");
const QString STAR_COLOR = QStringLiteral("#DC2626");
// The order matters: _sync_container_details pairs these names by position with its list of the
// volume, issue and pages boxes.
const QStringList FORM_CONTAINER_FIELDS = {QStringLiteral("volume"), QStringLiteral("issue"), QStringLiteral("pages")};

QString translate(const QString& key)
{
    return I18n::instance().t(key);
}

// The nested citation details may arrive as an object or as a JSON text holding one. Whatever else
// is found, such as a missing key, null, an array or a text that does not parse, becomes an empty
// object, so _build can look up keys without checking the type first.
Json details_object(const Json& metadata)
{
    if (!metadata.is_object())
        return Json::object();
    const auto it = metadata.find("citation_details");
    if (it == metadata.end())
        return Json::object();
    Json details = *it;
    if (details.is_string()) {
        try {
            details = json::parse(QByteArray::fromStdString(details.get<std::string>()));
        } catch (const std::exception&) {
            return Json::object();
        }
    }
    return details.is_object() ? details : Json::object();
}


// The member `key` of `object` where it lies, or null; `Json::value` would copy it.
const Json& metadata_form_member(const Json& object, const char* key)
{
    // Static because a reference to it is returned: a local null would be gone by the time the
    // caller reads it. A reference to a found member is valid only as long as the object passed
    // in.
    static const Json null_value;
    if (!object.is_object())
        return null_value;
    const auto found = object.find(key);
    return found == object.end() ? null_value : *found;
}

// If the pattern cannot be formatted, the pattern itself is returned, so a broken translation
// still shows some text instead of an empty message.
QString with_placeholder(const QString& pattern, const QString& name, const QString& value)
{
    return text::format_named(pattern, {{name, value}}).value_or(pattern);
}

} // namespace

// All that _build reads, the details, the stored translation, the style and the default notice,
// has to be set before it is called at the end. The style is trimmed and put in upper case, so "
// apa7 " compares equal to "APA7", and a blank one becomes APA7. A missing or empty project
// language becomes "en", and metadata that is not an object counts as an empty record.
MetadataFormDialog::MetadataFormDialog(qint64 source_id, const Json& metadata, std::optional<qint64> project_id,
                                       const std::optional<QString>& project_language,
                                       const std::optional<QString>& project_citation_format, const QString& mode,
                                       QWidget* parent)
    : QDialog(parent), _source_id(source_id), _project_id(project_id),
      _project_language(project_language && !project_language->isEmpty() ? *project_language : QStringLiteral("en")),
      _project_style(text::upper(text::strip(project_citation_format.value_or(QString())))), _mode(mode),
      _metadata(metadata.is_object() ? metadata : Json::object())
{
    if (_project_style.isEmpty())
        _project_style = QStringLiteral("APA7");
    _details = details_object(_metadata);
    // The title translation belongs to the link between a project and the source, so there is none
    // to read without a project. A failed read is logged and the form opens with an empty
    // translation.
    if (_project_id) {
        try {
            if (const std::optional<ProjectLinkRecord> link = LibraryManager::get_project_source(*_project_id, _source_id))
                _initial_title_translation = text::strip(link->title_translation.value_or(QString()));
        } catch (const std::exception& failure) {
            metadata_form_log.exception(LogLevel::Warning, QStringLiteral("Could not read the stored title translation"), failure);
            _initial_title_translation.clear();
        }
    }
    _initial_snapshot = _metadata;
    // The metadata can bring its own notice, along with a flag that shows it as a warning. This
    // becomes the text that returns whenever an error message is taken down; without one, the
    // general request to fill in the required fields is used.
    _default_notice = text::strip(value_text(_metadata, "_auto_notice"));
    if (_default_notice.isEmpty())
        _default_notice = tr_key("please_fill_required_fields");
    _default_notice_is_error = truthy(_metadata.value("_auto_notice_is_warning", Json()));
    setProperty("windowPlacementKey", QStringLiteral("metadata_form"));
    _build();
    _update_autofill_layout();
}

// ---- Field labels ------------------------------------------------------------------------------

FieldLabel::FieldLabel(QWidget* parent) : QLabel(parent)
{
    setObjectName(QStringLiteral("fieldLabel"));
    setTextFormat(Qt::RichText);
}

// Splits a closing star from the name so that it gets its own colour. "Title*" gives the name
// "Title" and a star; "Title *" gives "Title " with its blank, which fails the plain words test
// and leaves the measuring to QLabel. The name is escaped because the label shows rich text, where
// a "<" or "&" in a translation would be read as markup.
void FieldLabel::set_field_text(const QString& text)
{
    const QString trimmed = text::rstrip(text);
    _starred = trimmed.endsWith(QLatin1Char('*'));
    _name = _starred ? trimmed.chopped(1) : text;
    // Rich text folds runs of blanks and drops them at the ends of a line.
    _plain_words = !_name.isEmpty() && _name == _name.simplified();
    _measured.reset();
    if (_starred) {
        setText(QStringLiteral("<span style=\"color:%1\">%2</span><span style=\"color:%3\">*</span>")
                    .arg(LABEL_COLOR, _name.toHtmlEscaped(), STAR_COLOR));
    } else {
        setText(QStringLiteral("<span style=\"color:%1\">%2</span>").arg(LABEL_COLOR, _name.toHtmlEscaped()));
    }
}

// The cached size depends on the font, which either of these events may replace. Without the reset
// the label would keep the width of the old font.
void FieldLabel::changeEvent(QEvent* event)
{
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange)
        _measured.reset();
}

// The short measurement holds only for a single unwrapped line without frame, indent or picture,
// and for a name whose blanks rich text would not fold. In other cases both size hints come from
// QLabel.
bool FieldLabel::_measures_itself() const
{
    return _plain_words && textFormat() == Qt::RichText && !wordWrap() && frameWidth() == 0 && indent() <= 0
           && pixmap().isNull();
}

QSize FieldLabel::_text_size() const
{
    if (_measured)
        return *_measured;
    // One line laid out as the document lays it out: the name and the star are separate runs,
    // so no kerning joins them.
    const QString plain = _starred ? _name + QLatin1Char('*') : _name;
    // The star is a format run of its own from the end of the name, one character long. For
    // "Title*" that is start 5 and length 1.
    QTextLayout layout(plain, font());
    if (_starred) {
        QTextLayout::FormatRange star;
        star.start = int(_name.size());
        star.length = 1;
        star.format.setForeground(QColor(STAR_COLOR));
        layout.setFormats({star});
    }
    layout.beginLayout();
    QTextLine line = layout.createLine();
    layout.endLayout();
    // Rounded up, since a label even a fraction of a pixel too narrow could cut its text: a
    // natural width of 41.2 becomes 42.
    _measured = QSize(qCeil(line.naturalTextWidth()), qCeil(line.height()));
    return *_measured;
}

QSize FieldLabel::sizeHint() const
{
    if (!_measures_itself())
        return QLabel::sizeHint();
    // The style sheet's font must be in effect before the text is measured. If polishing changes
    // the font, changeEvent drops a size measured earlier, and _text_size below measures again.
    ensurePolished();
    const QMargins margins = contentsMargins();
    const int extra = 2 * margin();
    const QSize size = _text_size() + QSize(margins.left() + margins.right() + extra, margins.top() + margins.bottom() + extra);
    return size.expandedTo(minimumSize());
}

QSize FieldLabel::minimumSizeHint() const
{
    // One line that never wraps needs all of its width.
    return _measures_itself() ? sizeHint() : QLabel::minimumSizeHint();
}

// ---- Building ----------------------------------------------------------------------------------

QWidget* MetadataFormDialog::_row_parent()
{
    // Inputs are made inside the row that will hold them: moving a widget to another parent
    // matches the style sheet against it and everything inside it once more.
    if (!_pending_row)
        _pending_row = new QWidget(_form);
    // The same container comes back until _add_row claims it, so the widgets made between two
    // _add_row calls end up in one row.
    return _pending_row;
}

// Without a parent the line goes into the pending row, so an _add_row call has to follow before
// the next row's input is made. A kind of "year" or "date" limits what can be typed; a null kind
// takes any text.
QLineEdit* MetadataFormDialog::_make_line(const QString& value, const char* kind, QWidget* parent)
{
    auto* input = new QLineEdit(value, parent ? parent : _row_parent());
    input->setObjectName(QStringLiteral("dialogLineEdit"));
    input->setProperty("disableMicroAnimation", true);
    // Typing only: texts the program sets are taken whatever they hold.
    if (kind && qstrcmp(kind, "year") == 0) {
        input->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,4}")), input));
        input->setPlaceholderText(tr_key("year_placeholder_example"));
    } else if (kind && qstrcmp(kind, "date") == 0) {
        // Each part may be incomplete, because a validator that turned down "2021-" would stop the
        // user on the way to "2021-05-17". It checks the shape only, not whether the month or day
        // exists.
        input->setValidator(new QRegularExpressionValidator(
            QRegularExpression(QStringLiteral("[0-9]{0,4}(?:-[0-9]{0,2})?(?:-[0-9]{0,2})?")), input));
    }
    return input;
}

NoWheelComboBox* MetadataFormDialog::_make_menu(int height)
{
    auto* menu = new NoWheelComboBox(_row_parent());
    menu->setObjectName(QStringLiteral("metadataComboBox"));
    menu->setProperty("disableMicroAnimation", true);
    // The menus span the form, so a width taken from their entries never shows; measuring every
    // entry (native language names pull in fallback fonts) only slows the form's first layout.
    menu->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    // A height of zero or less leaves the menu at its natural height.
    if (height > 0)
        menu->setFixedHeight(height);
    return menu;
}

// Turns the pending container into a finished row of label, input and hidden error message. The
// input should have been made inside that container; one with another parent is moved. The row's
// position is stored in _row_index, so _field_rows may grow but its entries must not be removed or
// moved. The returned reference holds only until the next row is appended, as the list may then
// move its contents.
MetadataFormDialog::FieldRow& MetadataFormDialog::_add_row(const QString& name, const QString& fallback_label,
                                                           QWidget* input, bool always_visible)
{
    FieldRow row;
    row.name = name;
    row.always_visible = always_visible;
    row.fallback_label = strip_label_stars(fallback_label);
    row.container = _row_parent();
    // Released here so that the next input starts a container of its own rather than joining this
    // row.
    _pending_row = nullptr;
    auto* layout = new QVBoxLayout(row.container);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    row.label = new FieldLabel(row.container);
    row.input = input;
    if (input->parentWidget() != row.container)
        input->setParent(row.container);
    row.error = new QLabel(tr_key("this_field_required"), row.container);
    row.error->setObjectName(QStringLiteral("fieldErrorLabel"));
    row.error->setTextFormat(Qt::PlainText);
    row.error->setWordWrap(true);
    row.error->hide();
    layout->addWidget(row.label);
    layout->addWidget(input);
    layout->addWidget(row.error);
    _form_layout->addWidget(row.container);
    _row_index.insert(name, static_cast<int>(_field_rows.size()));
    _field_rows.append(row);
    // The message goes as soon as the field is filled, not at the next save.
    const auto clear_when_filled = [this, name] {
        // Looked up by name on each call. A reference captured when the row was added would dangle
        // as soon as later rows made the list move its contents.
        FieldRow& current = _row(name);
        if (current.error->isHidden() || !_row_filled(current))
            return;
        _mark_row(current, false);
        // The notice above the form named the field; with the last one filled it goes too.
        const bool any_left = std::any_of(_field_rows.cbegin(), _field_rows.cend(),
                                          [](const FieldRow& row) { return !row.error->isHidden(); });
        if (!any_left && _notice->property("error").toBool())
            _restore_default_notice();
    };
    // Only inputs that are themselves a line edit or a combo box are connected. The title
    // translation's holder matches neither cast, for example.
    if (auto* line = qobject_cast<QLineEdit*>(input))
        connect(line, &QLineEdit::textChanged, this, clear_when_filled);
    else if (auto* menu = qobject_cast<QComboBox*>(input))
        connect(menu, &QComboBox::currentTextChanged, this, clear_when_filled);
    return _field_rows.last();
}

// Creates the rows of every source type in one go; later changes only show, hide, relabel and
// reorder them. The source type signals are connected after the last row exists, because their
// handlers look up rows from the whole form. The first selection, the notice and the visible
// fields are then set by direct calls at the end.
void MetadataFormDialog::_build()
{
    setWindowTitle(tr_key(_mode == QStringLiteral("edit") ? "edit_source_metadata" : "complete_source_information"));
    setWindowIcon(load_app_icon());
    setModal(true);
    setMinimumSize(FORM_MINIMUM_SIZE);
    setMaximumWidth(FORM_MAXIMUM_WIDTH);
    resize(FORM_DEFAULT_SIZE);

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(24, 24, 24, 24);
    root->setSpacing(16);

    // Forms of several files imported together look alike until they name their file.
    const QString file_name = QFileInfo(_source_file_path()).fileName();
    const QString pattern = tr_key("metadata_form_file");
    _file_label = new AdaptiveLabel(text::format_named(pattern, {{QStringLiteral("name"), file_name}}).value_or(pattern),
                                    1, this);
    _file_label->setObjectName(QStringLiteral("metadataFormFileLabel"));
    // The label's own width is ignored in the layout, so a long file name cannot widen the dialog.
    _file_label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    _file_label->setAccessibleName(_file_label->full_text());
    // Without a file path, also when the source could not be read, there is nothing to name and
    // the label stays hidden.
    _file_label->setVisible(!file_name.isEmpty());
    root->addWidget(_file_label);

    _notice = new QLabel(this);
    _notice->setObjectName(QStringLiteral("dialogInfoText"));
    _notice->setTextFormat(Qt::PlainText);
    _notice->setWordWrap(true);
    // A long notice wraps instead of widening the dialog.
    _notice->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    root->addWidget(_notice);

    _autofill_grid = new QGridLayout;
    _autofill_grid->setContentsMargins(0, 0, 0, 0);
    _autofill_grid->setSpacing(8);
    const auto autofill_button = [this](const char* key) {
        auto* button = new QPushButton(tr_key(key), this);
        button->setObjectName(QStringLiteral("secondaryButton"));
        button->setFixedHeight(AUTOFILL_BUTTON_HEIGHT);
        // Push buttons in a QDialog are auto-default unless told otherwise, and Enter in a text
        // field could then start a lookup or a reset.
        button->setAutoDefault(false);
        return button;
    };
    _autofill_doi_button = autofill_button("autofill_via_doi");
    _autofill_system_button = autofill_button("autofill_via_system");
    _reset_button = autofill_button("reset");
    _autofill_grid->addWidget(_autofill_doi_button, 0, 0);
    _autofill_grid->addWidget(_autofill_system_button, 0, 1);
    _autofill_grid->addWidget(_reset_button, 0, 3);
    connect(_autofill_doi_button, &QPushButton::clicked, this, &MetadataFormDialog::_autofill_from_doi);
    connect(_autofill_system_button, &QPushButton::clicked, this, &MetadataFormDialog::_autofill_from_system);
    connect(_reset_button, &QPushButton::clicked, this, &MetadataFormDialog::_reset_form_values);
    root->addLayout(_autofill_grid);
    root->addSpacing(8);

    _container_block = new QWidget(this);
    auto* container_layout = new QVBoxLayout(_container_block);
    container_layout->setContentsMargins(0, 0, 0, 0);
    container_layout->setSpacing(6);
    auto* container_heading = new QLabel(tr_key("publication_container_details"), _container_block);
    container_heading->setObjectName(QStringLiteral("fieldHintLabel"));
    container_heading->setTextFormat(Qt::PlainText);
    container_heading->setWordWrap(true);
    container_layout->addWidget(container_heading);
    const auto detail_box = [this, container_layout](const char* key, const QString& field) {
        auto* box = new QCheckBox(tr_key(key), _container_block);
        box->setObjectName(QStringLiteral("metadataDetailToggle"));
        container_layout->addWidget(box);
        // Runs for each change of the box that is not blocked, including one made by code. As the
        // handler clears the field when the box is unticked, code that sets the boxes itself
        // blocks their signals first.
        connect(box, &QCheckBox::toggled, this, [this, field](bool checked) { _on_container_box_toggled(field, checked); });
        return box;
    };
    _volume_box = detail_box("enter_volume", QStringLiteral("volume"));
    _issue_box = detail_box("enter_issue", QStringLiteral("issue"));
    _pages_box = detail_box("enter_page_range", QStringLiteral("pages"));
    root->addWidget(_container_block);
    root->addSpacing(8);

    _scroll = new QScrollArea(this);
    _scroll->setFrameShape(QFrame::NoFrame);
    _scroll->setWidgetResizable(true);
    _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _form = new QWidget(_scroll);
    _form_layout = new QVBoxLayout(_form);
    _form_layout->setContentsMargins(0, 0, 16, 0);
    _form_layout->setSpacing(12);
    _scroll->setWidget(_form);
    root->addWidget(_scroll, 1);

    // ---- The field rows, in creation order
    _source_type_menu = _make_menu(MENU_HEIGHT);
    _source_type_menu->setEditable(true);
    // Typed text filters and selects entries but is never added to the list as a new one.
    _source_type_menu->setInsertPolicy(QComboBox::NoInsert);
    _source_type_menu->lineEdit()->setPlaceholderText(tr_key("source_type"));
    // The entries are added in the order of SOURCE_TYPE_OPTIONS, and the other methods use the
    // menu index directly as an index into that list. Sorting the menu or adding an entry such as
    // a separator would break current_source_type and _select_source_type.
    for (const MetadataOption& option : SOURCE_TYPE_OPTIONS)
        _source_type_menu->addItem(option.label, option.code);
    _source_type_menu->view()->setMinimumWidth(MENU_POPUP_MIN_WIDTH);
    _source_type_menu->view()->setTextElideMode(Qt::ElideNone);
    _source_type_menu->setMaxVisibleItems(10);
    // Replaces the completer that an editable combo box brings along, which completes inline from
    // the start of an entry. This one opens a list of the entries that contain the typed text
    // anywhere, in upper or lower case.
    auto* completer = new QCompleter(_source_type_menu->model(), _source_type_menu);
    completer->setCaseSensitivity(Qt::CaseInsensitive);
    completer->setFilterMode(Qt::MatchContains);
    completer->setCompletionMode(QCompleter::PopupCompletion);
    completer->popup()->setMinimumWidth(MENU_POPUP_MIN_WIDTH);
    _source_type_menu->setCompleter(completer);
    _add_row(QStringLiteral("source_type"), QStringLiteral("Source Type"), _source_type_menu, true);

    _authors = new AuthorListWidget(_authors_from_metadata(metadata_form_member(_metadata, "authors")), _row_parent());
    _add_row(QStringLiteral("authors"), QStringLiteral("Authors"), _authors);
    _add_row(QStringLiteral("corporate_author"), QStringLiteral("Corporate Author"),
             _make_line(value_text(_details, "corporate_author")));

    QString year = value_text(_metadata, "year");
    if (year.isEmpty()) {
        // The year a save would take from the date, so the form shows what it will store.
        const std::optional<qint64> from_date = LibraryManager::_year_of(QString(), value_text(_metadata, "publication_date"));
        year = from_date ? QString::number(*from_date) : QString();
    }
    _add_row(QStringLiteral("year"), QStringLiteral("Year"), _make_line(year, "year"));
    _add_row(QStringLiteral("publication_date"), QStringLiteral("Date"),
             _make_line(value_text(_metadata, "publication_date"), "date"));
    _add_row(QStringLiteral("title"), QStringLiteral("Title"), _make_line(value_text(_metadata, "title")));
    _add_row(QStringLiteral("title_short"), QStringLiteral("Short Title"),
             _make_line(value_text(_details, "title_short")));

    // The translation row holds a line edit and a button, so the row's input is this plain holder
    // and not the line edit. That is why line_input names the translation field explicitly and
    // focus_target searches the children.
    auto* translation_holder = new QWidget(_row_parent());
    auto* translation_layout = new QHBoxLayout(translation_holder);
    translation_layout->setContentsMargins(0, 0, 0, 0);
    translation_layout->setSpacing(8);
    _title_translation_input = _make_line(_initial_title_translation, nullptr, translation_holder);
    _title_translation_input->setPlaceholderText(tr_key("title_translation_placeholder"));
    _auto_translate_button = new QPushButton(tr_key("auto_translate"), translation_holder);
    _auto_translate_button->setObjectName(QStringLiteral("secondaryButton"));
    _auto_translate_button->setAutoDefault(false);
    translation_layout->addWidget(_title_translation_input, 1);
    translation_layout->addWidget(_auto_translate_button);
    _add_row(QStringLiteral("title_translation"), QStringLiteral("Title translation"), translation_holder);

    // Each name serves both as the row name and as the key in the top level of the record. The
    // rows added below the advanced heading read their values from the nested details instead.
    for (const auto& [name, label] : std::initializer_list<std::pair<const char*, const char*>>{
             {"journal", "Journal"},
             {"volume", "Volume"},
             {"issue", "Issue"},
             {"pages", "Pages"},
             {"doi", "DOI"},
             {"publisher", "Publisher"},
             {"publisher_location", "Publication Place"},
             {"edition", "Edition"},
             {"editor", "Editor(s)"}})
        _add_row(QString::fromLatin1(name), QString::fromLatin1(label), _make_line(value_text(_metadata, name)));

    _editors = new AuthorListWidget(_authors_from_metadata(metadata_form_member(_details, "editors")), _row_parent());
    _add_row(QStringLiteral("editors"), QStringLiteral("Structured Editors"), _editors);
    _translators = new AuthorListWidget(_authors_from_metadata(metadata_form_member(_details, "translators")), _row_parent());
    _add_row(QStringLiteral("translators"), QStringLiteral("Translators"), _translators);

    _thesis_type_menu = _make_menu(MENU_HEIGHT);
    _thesis_type_menu->addItems(THESIS_TYPE_OPTIONS);
    // An empty or unknown value is found at index -1, which the maximum turns into 0, the first
    // entry. The status, conference and language menus below fall back in the same way.
    _thesis_type_menu->setCurrentIndex(std::max<int>(0, THESIS_TYPE_OPTIONS.indexOf(value_text(_metadata, "thesis_type"))));
    _add_row(QStringLiteral("thesis_type"), QStringLiteral("Thesis Type"), _thesis_type_menu);

    _add_row(QStringLiteral("url"), QStringLiteral("URL"), _make_line(value_text(_metadata, "url")));
    _add_row(QStringLiteral("accessed_date"), QStringLiteral("Date Accessed"),
             _make_line(value_text(_metadata, "accessed_date"), "date"));

    _advanced_heading = new QLabel(tr_key("advanced_citation_details"), _form);
    _advanced_heading->setObjectName(QStringLiteral("fieldHintLabel"));
    _advanced_heading->setTextFormat(Qt::PlainText);
    _advanced_heading->setWordWrap(true);
    _form_layout->addWidget(_advanced_heading);

    for (const auto& [name, label, kind] : std::initializer_list<std::tuple<const char*, const char*, const char*>>{
             {"container_title_short", "Short Container Title", nullptr},
             {"article_number", "Article Number", nullptr},
             {"event_date", "Event Date", "date"},
             {"event_location", "Event Location", nullptr},
             {"paper_number", "Paper Number", nullptr},
             {"report_number", "Report Number", nullptr},
             {"department", "Department", nullptr},
             {"database_name", "Database Name", nullptr},
             {"last_modified_date", "Last Modified Date", "date"}})
        _add_row(QString::fromLatin1(name), QString::fromLatin1(label), _make_line(value_text(_details, name), kind));

    _publication_status_menu = _make_menu();
    for (const MetadataOption& option : PUBLICATION_STATUS_OPTIONS)
        _publication_status_menu->addItem(tr_key(option.label), option.code);
    _publication_status_menu->setCurrentIndex(
        std::max(0, option_index(PUBLICATION_STATUS_OPTIONS, value_text(_details, "publication_status"))));
    _add_row(QStringLiteral("publication_status"), QStringLiteral("Publication Status"), _publication_status_menu);

    _conference_kind_menu = _make_menu();
    for (const MetadataOption& option : CONFERENCE_KIND_OPTIONS)
        _conference_kind_menu->addItem(tr_key(option.label), option.code);
    _conference_kind_menu->setCurrentIndex(
        std::max(0, option_index(CONFERENCE_KIND_OPTIONS, value_text(_details, "conference_kind"))));
    _add_row(QStringLiteral("conference_kind"), QStringLiteral("Conference Work Type"), _conference_kind_menu);

    _language_menu = _make_menu(MENU_HEIGHT);
    for (const MetadataOption& option : LANGUAGE_OPTIONS)
        _language_menu->addItem(option.label, option.code);
    _language_menu->setCurrentIndex(std::max(0, option_index(LANGUAGE_OPTIONS, value_text(_metadata, "language"))));
    _add_row(QStringLiteral("language"), QStringLiteral("Language"), _language_menu, true);
    _form_layout->addStretch(1);

    // ---- Footer
    auto* footer = new QHBoxLayout;
    footer->setContentsMargins(0, 0, 0, 0);
    _cancel_button = new QPushButton(tr_key("cancel"), this);
    _cancel_button->setObjectName(QStringLiteral("metadataCancelButton"));
    _cancel_button->setFixedHeight(FOOTER_BUTTON_HEIGHT);
    _save_button = new QPushButton(tr_key("save"), this);
    _save_button->setObjectName(QStringLiteral("dialogPrimaryButton"));
    _save_button->setFixedHeight(FOOTER_BUTTON_HEIGHT);
    configure_dialog_buttons({_cancel_button, _save_button}, nullptr);
    footer->addWidget(_cancel_button);
    footer->addStretch(1);
    footer->addWidget(_save_button);
    root->addLayout(footer);
    connect(_cancel_button, &QPushButton::clicked, this, &QDialog::reject);
    connect(_save_button, &QPushButton::clicked, this, &MetadataFormDialog::_save);

    // ---- The source type choice
    _type_settle_timer = new QTimer(this);
    _type_settle_timer->setSingleShot(true);
    _type_settle_timer->setInterval(SOURCE_TYPE_SETTLE_MS);
    connect(_type_settle_timer, &QTimer::timeout, this, &MetadataFormDialog::_settle_source_type);
    // textEdited reports typing but not setText, so _on_source_type_edited can write the field
    // back without calling itself.
    connect(_source_type_menu->lineEdit(), &QLineEdit::textEdited, this, &MetadataFormDialog::_on_source_type_edited);
    // Enter or leaving the field resolves the text at once instead of waiting for the timer.
    connect(_source_type_menu->lineEdit(), &QLineEdit::editingFinished, this, &MetadataFormDialog::_settle_source_type);
    // Picking an entry from the list updates the form right away. _select_source_type blocks this
    // signal, so the methods that use it update the visible fields themselves.
    connect(_source_type_menu, &QComboBox::currentIndexChanged, this, [this] { _update_visible_fields(); });
    connect(_language_menu, &QComboBox::currentIndexChanged, this,
            [this] { _update_translation_row_visibility(); });
    connect(_auto_translate_button, &QPushButton::clicked, this, &MetadataFormDialog::_auto_translate_title);

    const QString given_type = value_text(_metadata, "source_type");
    // A missing or unknown type starts the form on the first entry of the list.
    _select_source_type(std::max(0, option_index(SOURCE_TYPE_OPTIONS, given_type)), true);
    _restore_default_notice();
    _update_visible_fields();
    _apply_size_policy(true);
}

// ---- Labels ------------------------------------------------------------------------------------

QString MetadataFormDialog::_label_text(const FieldRow& row, const QString& source_type, const QString& fallback) const
{
    return metadata_field_label(translate, source_type, row.name, fallback);
}

// Ties the label to the widget that takes the keyboard input, which for an author list is the
// first last-name field. The accessible name goes without the star. If there is no focus target,
// as for an author list without rows, only the visible text changes.
void MetadataFormDialog::_set_row_label(FieldRow& row, const QString& text, bool required)
{
    row.label->set_field_text(required ? text + QLatin1Char('*') : text);
    if (QWidget* target = focus_target(row.name)) {
        row.label->setBuddy(target);
        target->setAccessibleName(strip_label_stars(text));
    }
}

// Tries the most specific target first: an author list's first last name, then the input itself if
// Tab can reach it, then a line edit, menu or text editor inside it. For the title translation
// this finds the line edit in the holder. An unknown name or an author list without rows gives
// null, so callers have to check.
QWidget* MetadataFormDialog::focus_target(const QString& name) const
{
    if (!_row_index.contains(name))
        return nullptr;
    const FieldRow& row = _field_rows.at(_row_index.value(name));
    if (auto* list = qobject_cast<AuthorListWidget*>(row.input))
        return list->rows().isEmpty() ? nullptr : list->rows().first()->last_name_input();
    if (row.input->focusPolicy() & Qt::TabFocus)
        return row.input;
    if (auto* line = row.input->findChild<QLineEdit*>())
        return line;
    if (auto* menu = row.input->findChild<QComboBox*>())
        return menu;
    if (auto* editor = row.input->findChild<QTextEdit*>())
        return editor;
    return row.input;
}

QLineEdit* MetadataFormDialog::line_input(const QString& name) const
{
    if (name == QStringLiteral("title_translation"))
        return _title_translation_input;
    // Null for an unknown name and also for a row whose input is not a line edit, such as authors
    // or language.
    return _row_index.contains(name) ? qobject_cast<QLineEdit*>(_field_rows.at(_row_index.value(name)).input) : nullptr;
}

// Reads the order from the layout itself. Rows taken out of the layout are missing, while hidden
// rows that still lie in it are included. Stretches have no widget and are skipped.
QStringList MetadataFormDialog::form_order() const
{
    QStringList names;
    for (int i = 0; i < _form_layout->count(); ++i) {
        QWidget* widget = _form_layout->itemAt(i)->widget();
        if (!widget)
            continue;
        if (widget == _advanced_heading) {
            names << QStringLiteral("advanced_citation_details");
            continue;
        }
        for (const FieldRow& row : _field_rows)
            if (row.container == widget)
                names << row.name;
    }
    return names;
}

// ---- Source type -------------------------------------------------------------------------------

void MetadataFormDialog::_select_source_type(int index, bool write_label)
{
    // Blocking keeps currentIndexChanged from refreshing the form in the middle of a selection;
    // the caller refreshes once when it is done. With write_label the index must lie within
    // SOURCE_TYPE_OPTIONS, because at() does not accept -1.
    const QSignalBlocker blocker(_source_type_menu);
    _source_type_menu->setCurrentIndex(index);
    if (write_label)
        _source_type_menu->setEditText(SOURCE_TYPE_OPTIONS.at(index).label);
}

QString MetadataFormDialog::current_source_type() const
{
    // A selected entry counts whatever the text field holds at the moment, so half-typed text does
    // not change the type. Only without a selection is the text compared with labels and codes,
    // and the first type is the last resort. The result is therefore a code from the list in every
    // case.
    const int index = _source_type_menu->currentIndex();
    if (index >= 0 && index < SOURCE_TYPE_OPTIONS.size())
        return SOURCE_TYPE_OPTIONS.at(index).code;
    const QString typed = text::casefold(text::strip(_source_type_menu->currentText()));
    for (const MetadataOption& option : SOURCE_TYPE_OPTIONS)
        if (typed == text::casefold(option.label) || typed == text::casefold(option.code))
            return option.code;
    return SOURCE_TYPE_OPTIONS.first().code;
}

// Switches the form at once when the text is a complete label or code in any case; other text
// waits for the timer. Typing "JOURNAL" matches the code "journal", selects that entry and then
// puts "JOURNAL" and the cursor back as they were.
void MetadataFormDialog::_on_source_type_edited(const QString& typed)
{
    const QString folded = text::casefold(text::strip(typed));
    for (qsizetype i = 0; i < SOURCE_TYPE_OPTIONS.size(); ++i) {
        const MetadataOption& option = SOURCE_TYPE_OPTIONS[i];
        if (folded != text::casefold(option.label) && folded != text::casefold(option.code))
            continue;
        // Selecting an entry rewrites the field; the user's typing stays as typed until it settles.
        QLineEdit* edit = _source_type_menu->lineEdit();
        const int cursor = edit->cursorPosition();
        _select_source_type(static_cast<int>(i), false);
        edit->setText(typed);
        edit->setCursorPosition(cursor);
        _update_visible_fields();
        break;
    }
    _type_settle_timer->start();
}

void MetadataFormDialog::_settle_source_type()
{
    // Enter or a loss of focus can get here while the timer still runs; stopping it keeps the same
    // text from being settled a second time.
    _type_settle_timer->stop();
    const QString folded = text::casefold(text::strip(_source_type_menu->lineEdit()->text()));
    int chosen = -1;
    // An exact label or code is looked for in the whole list before a partial match is tried.
    // "journal" thus finds the type with that code even if an earlier label merely contains the
    // word. Empty text skips both searches, since each label contains the empty string and the
    // partial search would match at once.
    if (!folded.isEmpty()) {
        for (qsizetype i = 0; i < SOURCE_TYPE_OPTIONS.size() && chosen < 0; ++i) {
            const MetadataOption& option = SOURCE_TYPE_OPTIONS[i];
            if (folded == text::casefold(option.label) || folded == text::casefold(option.code))
                chosen = static_cast<int>(i);
        }
        for (qsizetype i = 0; i < SOURCE_TYPE_OPTIONS.size() && chosen < 0; ++i)
            if (text::casefold(SOURCE_TYPE_OPTIONS[i].label).contains(folded))
                chosen = static_cast<int>(i);
    }
    // Text without a match, like empty text, selects the first type, and the field is rewritten
    // with the label of the chosen entry.
    _select_source_type(std::max(chosen, 0), true);
    _update_visible_fields();
}

// ---- Visible fields ----------------------------------------------------------------------------

void MetadataFormDialog::_update_visible_fields()
{
    const QString type = current_source_type();
    const QList<MetadataFieldSpec>& fields = field_config(type);
    QSet<QString> listed;
    for (const MetadataFieldSpec& spec : fields)
        listed.insert(spec.name);

    // Puts the rows back to a neutral state before the type's own labels and required flags are
    // applied below. This has to come first, or a row that was required for the previous type
    // would stay required. The source type and language rows are exempt from the reset and remain
    // visible.
    for (FieldRow& row : _field_rows) {
        _set_row_label(row, _label_text(row, QString(), row.fallback_label), false);
        if (row.always_visible) {
            row.container->show();
            continue;
        }
        row.container->setVisible(listed.contains(row.name));
        row.required = false;
        row.error->hide();
    }

    const bool year_required = style_requires_year(_project_style);
    for (const MetadataFieldSpec& spec : fields) {
        FieldRow& row = _row(spec.name);
        // The year is required only if both the type and the citation style ask for it; for the
        // other fields the type alone decides.
        row.required = spec.required && (spec.name != QStringLiteral("year") || year_required);
        _set_row_label(row, _label_text(row, type, spec.label), row.required);
        row.container->show();
    }

    // The order of these steps counts. The boxes override the visibility of volume, issue and
    // pages set above, and _order_rows needs the final visibility to decide on the advanced
    // heading. It also hides rows that the new order leaves out.
    _sync_container_details();
    _update_translation_row_visibility();
    _order_rows(fields);
    _clear_invalid_marks();
    _form_layout->activate();
    _scroll_to_top_later();
}

// Rebuilds the layout from the type's field list, with advanced fields moved below their heading.
// If a type with container details lists title, journal and pages, none of them advanced, the form
// reads source type, title, title translation, journal, volume, issue, pages, language.
void MetadataFormDialog::_order_rows(const QList<MetadataFieldSpec>& fields)
{
    const bool with_container_details = CONTAINER_DETAIL_TYPES.contains(current_source_type());
    QStringList basic;
    QStringList advanced;
    for (const MetadataFieldSpec& spec : fields) {
        if (ADVANCED_CITATION_FIELDS.contains(spec.name)) {
            advanced << spec.name;
            continue;
        }
        if (with_container_details && spec.name == QStringLiteral("pages")) {
            // Volume and issue follow their boxes for every type with container details, also
            // where the type's list does not name them; they stand before the pages.
            for (const QString& field : {QStringLiteral("volume"), QStringLiteral("issue")})
                if (std::none_of(fields.begin(), fields.end(),
                                 [&field](const MetadataFieldSpec& s) { return s.name == field; }))
                    basic << field;
        }
        basic << spec.name;
        if (spec.name == QStringLiteral("title"))
            basic << QStringLiteral("title_translation");
    }

    while (QLayoutItem* item = _form_layout->takeAt(0))
        delete item; // a widget item only; the widget stays
    _form_layout->addWidget(_row(QStringLiteral("source_type")).container);
    for (const QString& name : basic)
        _form_layout->addWidget(_row(name).container);
    // isHidden tells whether a row itself was hidden. isVisible would be false for all rows until
    // the dialog is on screen, and this already runs while the form is being built.
    const bool advanced_shown = std::any_of(advanced.begin(), advanced.end(),
                                            [this](const QString& name) { return !_row(name).container->isHidden(); });
    _advanced_heading->setVisible(advanced_shown);
    if (advanced_shown) {
        _form_layout->addWidget(_advanced_heading);
        for (const QString& name : advanced)
            _form_layout->addWidget(_row(name).container);
    }
    _form_layout->addWidget(_row(QStringLiteral("language")).container);
    _form_layout->addStretch(1);

    // Rows outside the layout must not float over the form.
    for (const FieldRow& row : _field_rows)
        if (_form_layout->indexOf(row.container) < 0)
            row.container->hide();
}

void MetadataFormDialog::_scroll_to_top_later()
{
    // Waits for the event loop so that pending layout changes are handled before the bar moves.
    // With the dialog as context, the call is dropped if the dialog is destroyed first.
    QTimer::singleShot(0, this, [this] { _scroll->verticalScrollBar()->setValue(0); });
}

// ---- Container details -------------------------------------------------------------------------

void MetadataFormDialog::_sync_container_details()
{
    const bool with_details = CONTAINER_DETAIL_TYPES.contains(current_source_type());
    _container_block->setVisible(with_details);
    // The toggled handler clears the field of an unticked box, so the signals are blocked while
    // the boxes follow the type. A volume "12" thus survives a change to a type without container
    // details, and its box is ticked again when a type with them returns.
    const QSignalBlocker volume_blocker(_volume_box);
    const QSignalBlocker issue_blocker(_issue_box);
    const QSignalBlocker pages_blocker(_pages_box);
    const QList<QCheckBox*> boxes{_volume_box, _issue_box, _pages_box};
    for (qsizetype i = 0; i < boxes.size(); ++i) {
        FieldRow& row = _row(FORM_CONTAINER_FIELDS[i]);
        if (!with_details) {
            boxes[i]->setChecked(false);
            continue;
        }
        // Text in the field ticks its box, but an empty field does not untick it: the user may
        // have ticked the box in order to fill the field next.
        if (!text::strip(line_input(row.name)->text()).isEmpty())
            boxes[i]->setChecked(true);
        row.container->setVisible(boxes[i]->isChecked());
        _label_boxed_row(row, boxes[i]->isChecked());
    }
}

// A type that does not list the field gives it no label of its own, so the row's neutral name is
// used. The star also appears for a ticked box, because _validate then demands a value even where
// the type does not.
void MetadataFormDialog::_label_boxed_row(FieldRow& row, bool checked)
{
    const QString type = current_source_type();
    const QList<MetadataFieldSpec>& fields = field_config(type);
    const auto spec = std::find_if(fields.begin(), fields.end(),
                                   [&row](const MetadataFieldSpec& s) { return s.name == row.name; });
    const bool listed = spec != fields.end();
    _set_row_label(row, _label_text(row, listed ? type : QString(), listed ? spec->label : row.fallback_label),
                   row.required || checked);
}

void MetadataFormDialog::_on_container_box_toggled(const QString& field, bool checked)
{
    if (!CONTAINER_DETAIL_TYPES.contains(current_source_type()))
        return;
    FieldRow& row = _row(field);
    row.container->setVisible(checked);
    // The text has to go along with the tick. Otherwise the next _sync_container_details would
    // find it and tick the box again.
    if (!checked)
        line_input(field)->clear();
    _label_boxed_row(row, checked);
    _mark_row(row, false);
    _form_layout->activate();
}

QString MetadataFormDialog::_container_question_text() const
{
    const QString type = current_source_type();
    const auto [likely, confidence, percent] = metadata_json::container_estimate(_metadata, type);
    if (likely)
        return with_placeholder(tr_key("container_estimate_likely"), QStringLiteral("percent"), percent);
    // A confident "no" is reported with its percentage, a weak one as unsure. If a container is
    // judged unlikely, a confidence of 0.85 gives the standalone text and 0.6 gives the unsure
    // text without a number.
    if (confidence >= 0.8)
        return with_placeholder(tr_key("container_estimate_standalone"), QStringLiteral("percent"), percent);
    return tr_key("container_estimate_unsure");
}

void MetadataFormDialog::_ask_container_question()
{
    if (_container_question_asked)
        return;
    // Set first: a box closed without an answer counts as asked.
    _container_question_asked = true;

    QMessageBox box(this);
    apply_popup_theme_compat(&box);
    box.setIcon(QMessageBox::Question);
    box.setWindowTitle(tr_key("container_details"));
    box.setText(_container_question_text());
    box.setTextFormat(Qt::PlainText);
    QPushButton* yes = box.addButton(tr_key("yes"), QMessageBox::AcceptRole);
    box.addButton(tr_key("no"), QMessageBox::RejectRole);
    box.exec();
    // Anything other than a click on Yes counts as No, including closing the box.
    const bool accepted = box.clickedButton() == yes;

    // The boxes apply only to types with container details, so a Yes for another type first
    // changes the form to a journal source.
    if (accepted && !CONTAINER_DETAIL_TYPES.contains(current_source_type())) {
        _select_source_type(option_index(SOURCE_TYPE_OPTIONS, QStringLiteral("journal")), true);
        _update_visible_fields();
    }
    if (CONTAINER_DETAIL_TYPES.contains(current_source_type())) {
        {
            const QSignalBlocker volume_blocker(_volume_box);
            const QSignalBlocker issue_blocker(_issue_box);
            const QSignalBlocker pages_blocker(_pages_box);
            // Yes ticks the pages box in any case, so that the field appears for input, but volume
            // and issue only if they already hold text. With volume "12" and an empty issue, the
            // pages and volume boxes are ticked and the issue box is not.
            _pages_box->setChecked(accepted);
            _volume_box->setChecked(accepted && !text::strip(line_input(QStringLiteral("volume"))->text()).isEmpty());
            _issue_box->setChecked(accepted && !text::strip(line_input(QStringLiteral("issue"))->text()).isEmpty());
        }
        // Shows and labels the rows to match the boxes. A field that holds text ticks its box
        // again here, so a No keeps filled fields and their values in the form.
        _sync_container_details();
        _form_layout->activate();
    }
    _set_notice(tr_key(accepted ? "container_details_enabled_notice" : "container_details_disabled_notice"), false);
}

// ---- Notice ------------------------------------------------------------------------------------

void MetadataFormDialog::_set_notice(const QString& message, bool error)
{
    _notice->setText(message);
    set_style_flag(_notice, "error", error);
}

void MetadataFormDialog::_restore_default_notice()
{
    _set_notice(_default_notice, _default_notice_is_error);
}

// An unknown source and a failed read both give an empty string. The path only serves the file
// label, so the form still opens without it.
QString MetadataFormDialog::_source_file_path() const
{
    try {
        if (const std::optional<SourceRecord> source = LibraryManager::get_source(_source_id))
            return text::strip(source->file_path);
    } catch (const std::exception& failure) {
        metadata_form_log.exception(LogLevel::Warning, QStringLiteral("Could not read source %1").arg(_source_id), failure);
    }
    return {};
}

// ---- The record --------------------------------------------------------------------------------

Json MetadataFormDialog::metadata_values() const
{
    const auto line = [this](const char* name) { return line_input(QString::fromLatin1(name))->text(); };
    const bool with_details = CONTAINER_DETAIL_TYPES.contains(current_source_type());
    // Under a type with container details an unticked box stores null. Under the other types the
    // boxes are off and say nothing about the field, so its text is stored as it stands.
    const auto container_value = [&](const char* name, const QCheckBox* box) {
        return with_details && !box->isChecked() ? Json() : text_or_null(line(name));
    };

    // Hidden rows are read too, so a value entered for one type is not lost from the record when
    // another type is chosen. The exceptions are thesis_type and the three fields that depend on a
    // box.
    Json record = Json::object();
    record["source_type"] = json::to_utf8(current_source_type());
    record["authors"] = names_to_json(_authors->authors());
    // The library keeps a typed four-digit year whatever its century; so does the record.
    const std::optional<qint64> year = LibraryManager::_year_of(line("year"), line("publication_date"));
    record["year"] = year ? Json(*year) : Json();
    record["publication_date"] = text_or_null(line("publication_date"));
    record["title"] = text_or_null(line("title"));
    record["journal"] = text_or_null(line("journal"));
    record["volume"] = container_value("volume", _volume_box);
    record["issue"] = container_value("issue", _issue_box);
    record["pages"] = container_value("pages", _pages_box);
    for (const char* name : {"doi", "publisher", "publisher_location", "edition", "editor"})
        record[name] = text_or_null(line(name));
    // The menu has an entry selected even when nobody chose one. Without the visibility test, a
    // record of any type would store a thesis type.
    record["thesis_type"] = _row_index.contains(QStringLiteral("thesis_type"))
                                    && !field_row(QStringLiteral("thesis_type")).container->isHidden()
                                ? text_or_null(_thesis_type_menu->currentText())
                                : Json();
    record["url"] = text_or_null(line("url"));
    record["accessed_date"] = text_or_null(line("accessed_date"));

    Json details = Json::object();
    // Each key is written, with null for a blank text. The menus store the option's code and not
    // its translated label. A key without a branch of its own must have a row with a line edit,
    // because line_input returns null for anything else and the result is used unchecked.
    for (const QString& key : CITATION_DETAILS_KEYS) {
        const std::string name = json::to_utf8(key);
        if (key == QStringLiteral("editors"))
            details[name] = names_to_json(_editors->authors());
        else if (key == QStringLiteral("translators"))
            details[name] = names_to_json(_translators->authors());
        else if (key == QStringLiteral("publication_status"))
            details[name] = json::to_utf8(_publication_status_menu->currentData().toString());
        else if (key == QStringLiteral("conference_kind"))
            details[name] = json::to_utf8(_conference_kind_menu->currentData().toString());
        else
            details[name] = text_or_null(line_input(key)->text());
    }
    record["citation_details"] = details;
    record["language"] = json::to_utf8(_language_menu->currentData().toString());
    return record;
}

// ---- Validation --------------------------------------------------------------------------------

bool MetadataFormDialog::_row_filled(const FieldRow& row) const
{
    if (row.name == QStringLiteral("authors")) {
        // A corporate author or a structured editor stands in for the authors, shown or not.
        return _authors->has_authors() || !text::strip(line_input(QStringLiteral("corporate_author"))->text()).isEmpty()
               || _editors->has_authors();
    }
    if (auto* list = qobject_cast<AuthorListWidget*>(row.input))
        return list->has_authors();
    if (auto* line = qobject_cast<QLineEdit*>(row.input))
        return !text::strip(line->text()).isEmpty();
    if (auto* menu = qobject_cast<QComboBox*>(row.input))
        return !text::strip(menu->currentText()).isEmpty();
    // Inputs of another kind, such as the title translation's holder, count as filled and cannot
    // fail validation.
    return true;
}

// An author list marks itself; other inputs carry a flag that the style sheet can react to.
void MetadataFormDialog::_mark_row(FieldRow& row, bool invalid)
{
    row.error->setVisible(invalid);
    if (auto* list = qobject_cast<AuthorListWidget*>(row.input)) {
        list->mark_invalid(invalid);
        return;
    }
    set_style_flag(row.input, "invalid", invalid);
}

void MetadataFormDialog::_clear_invalid_marks()
{
    for (FieldRow& row : _field_rows)
        _mark_row(row, false);
}

// Tests the shown rows, marks each one that lacks a value and names the topmost in the notice.
// Rows that pass lose an older mark in the same run. On failure it also scrolls to the named field
// and puts the focus there.
bool MetadataFormDialog::_validate()
{
    const QString type = current_source_type();
    const bool with_details = CONTAINER_DETAIL_TYPES.contains(type);
    const QHash<QString, QCheckBox*> boxes{{QStringLiteral("volume"), _volume_box},
                                           {QStringLiteral("issue"), _issue_box},
                                           {QStringLiteral("pages"), _pages_box}};
    const FieldRow* first_invalid = nullptr;
    int first_position = 0;
    for (FieldRow& row : _field_rows) {
        if (row.always_visible)
            continue;
        const bool boxed = with_details && boxes.contains(row.name) && boxes.value(row.name)->isChecked();
        // A ticked box makes its field mandatory even if the type does not require it. Hidden rows
        // are not tested, since the user could not see what to correct.
        const bool tested = !row.container->isHidden() && (row.required || boxed);
        const bool invalid = tested && !_row_filled(row);
        _mark_row(row, invalid);
        if (!invalid)
            continue;
        // The list is in creation order, which differs from the order on screen, so the layout
        // position decides. With failures at positions 5 and 2, the row at 2 is the one named and
        // focused.
        const int position = _form_layout->indexOf(row.container);
        if (!first_invalid || position < first_position) {
            first_invalid = &row;
            first_position = position;
        }
    }
    if (!first_invalid)
        return true;

    // The field is named as its row reads, but with the row's own English name as the last
    // fall-back rather than the type's.
    const bool listed = std::any_of(field_config(type).begin(), field_config(type).end(),
                                    [first_invalid](const MetadataFieldSpec& s) { return s.name == first_invalid->name; });
    const QString field_name =
        strip_label_stars(_label_text(*first_invalid, listed ? type : QString(), first_invalid->fallback_label));
    const QString message = with_placeholder(tr_key("complete_required_field"), QStringLiteral("field"), field_name);
    _set_notice(message, true);
    _notice->setAccessibleName(message);
    _notice->setAccessibleDescription(message);
    if (QWidget* target = focus_target(first_invalid->name))
        target->setAccessibleDescription(message);

    // Copied by value because the deferred call runs after this method has returned.
    const QString name = first_invalid->name;
    // Deferred so that the error messages just shown are laid out before the scroll position is
    // worked out. The dialog may have been closed by then, hence the visibility test.
    QTimer::singleShot(0, this, [this, name] {
        if (!isVisible())
            return;
        _scroll->ensureWidgetVisible(_row(name).container, 16, 28);
        QWidget* target = focus_target(name);
        if (!target)
            return;
        target->setFocus(Qt::OtherFocusReason);
        if (auto* line = qobject_cast<QLineEdit*>(target))
            line->selectAll();
        else if (auto* editor = qobject_cast<QTextEdit*>(target))
            editor->selectAll();
    });
    return false;
}

// ---- Save --------------------------------------------------------------------------------------

void MetadataFormDialog::_save()
{
    // Nothing is stored until validation has passed and the translation decision allows it; either
    // one can return the user to the open form.
    if (!_validate())
        return;
    const Json record = metadata_values();
    const TranslationDecision decision = _resolve_project_title_translation(record);
    if (!decision.proceed)
        return;
    // Takes down an error message left by an earlier attempt before the new one begins.
    _restore_default_notice();

    static const QStringList translation_styles = {QStringLiteral("APA7"), QStringLiteral("IEEE"),
                                                   QStringLiteral("CHICAGO18AD"), QStringLiteral("CHICAGO18NB")};
    try {
        // The translation is written only for a source opened from a project whose style is in the
        // list above. In other cases the metadata is stored alone and a stored translation stays
        // untouched.
        if (_project_id && translation_styles.contains(_project_style)) {
            // No translation clears the stored one; both writes commit together or not at all.
            const std::optional<QString> language =
                decision.translation ? std::optional<QString>(_project_language) : std::nullopt;
            LibraryManager::update_source_metadata_and_title_translation(_source_id, record, *_project_id,
                                                                         decision.translation, language);
        } else {
            LibraryManager::update_source_metadata(_source_id, record);
        }
        // Queued after the write, so the citations are updated from the new record. An exception
        // in this block keeps the form open with the user's input and an error notice; accept is
        // reached only without one.
        CitationUpdater::instance().queue_source_update(_source_id, this);
    } catch (const std::exception& failure) {
        metadata_form_log.exception(LogLevel::Error, QStringLiteral("Could not save the metadata of source %1").arg(_source_id),
                         failure);
        _set_notice(tr_key("source_info_save_failed"), true);
        return;
    }
    accept();
}

// ---- Size --------------------------------------------------------------------------------------

void MetadataFormDialog::_apply_size_policy(bool resize_to_default)
{
    DialogSizePolicy{FORM_DEFAULT_SIZE, FORM_MINIMUM_SIZE, 0.92, 0.9}.apply(this, resize_to_default);
    // Remembered before _fit_minimum_height raises the minimum. It is the lower bound that lets
    // the minimum height drop again once the window is wider and the texts wrap less.
    _policy_minimum_height = minimumHeight();
    _fit_minimum_height();
}

// The rows around the scrolled fields (notice, buttons, the container boxes) have fixed heights,
// and the notice and the boxes' heading wrap, so they need more height as the window narrows. The
// size policy lets a dialog shrink to fit small screens; below what these rows need, the layout
// would squash them over each other. So the minimum height follows the width, and only the
// scrolled fields give way (the screen still caps it).
void MetadataFormDialog::_fit_minimum_height()
{
    QLayout* root = layout();
    // Zero or less means that the size policy has not been applied yet, as with layout requests
    // that arrive while the form is being built.
    if (!root || _policy_minimum_height <= 0)
        return;
    const int needed = root->hasHeightForWidth() ? root->totalMinimumHeightForWidth(width())
                                                 : root->totalMinimumSize().height();
    const int screen_cap = static_cast<int>(responsive_available_geometry(this).height() * 0.9);
    // The rows' need is capped by the screen first, and the policy's minimum then has the last
    // word. With a policy minimum of 520 and a cap of 700, a need of 600 gives 600, a need of 1000
    // gives 700 and a need of 400 gives 520.
    const int wanted = std::max(_policy_minimum_height, std::min(needed, screen_cap));
    // A new minimum can cause another layout request, which leads back here through event().
    // Skipping an equal value lets that exchange come to rest.
    if (minimumHeight() != wanted)
        setMinimumHeight(wanted);
}

bool MetadataFormDialog::event(QEvent* event)
{
    const bool handled = QDialog::event(event);
    // A new notice, stacked buttons or a shown or hidden block change what the rows need.
    if (event->type() == QEvent::LayoutRequest)
        _fit_minimum_height();
    return handled;
}

// ---- Show --------------------------------------------------------------------------------------

void MetadataFormDialog::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // Fits the limits to the screen the dialog is shown on but does not ask for the default size
    // again, which _build has already set.
    _apply_size_policy(false);
    center_dialog_over_parent(this);
    attach_dialog_backdrop(this);
    _update_autofill_layout();
    // The question box blocks in its own event loop, so it is opened only after this event has
    // been handled and the form can be seen behind it. A form closed in the meantime asks nothing,
    // and showing it again does not repeat the question, because _ask_container_question remembers
    // that it has run.
    QTimer::singleShot(0, this, [this] {
        if (isVisible())
            _ask_container_question();
    });
}

} // namespace velmoran
