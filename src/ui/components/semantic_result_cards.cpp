/*
 * Shows one semantic search result in two forms that offer much the same interface. The widget
 * card builds labels and buttons from a record, chooses a wide, standard or narrow arrangement
 * from its own width, and reports clicks as signals. The virtual proxy owns no widgets: its small
 * state objects ask the list model for the row's data at the time of the call and pass actions
 * back to it. Both take titles, meta lines and the choice of buttons from the same record helpers,
 * so a change to the record's keys affects both.
 */
#include "ui/components/semantic_result_cards.h"

#include "core/i18n.h"
#include "ui/components/clipboard_writer.h"
#include "util/text.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace velmoran {

namespace {

// Gives no value for a missing, null or unconvertible entry, so callers can tell that apart from a
// real 0. Strings go through the project's own parser, other types through QVariant's conversion.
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

// The ignored horizontal policy keeps a long translated text from forcing the card wider; the
// button takes the width its layout cell gives it. The size hint remains readable and is what
// _update_action_metrics measures. Switching off the default behaviour keeps Return in a
// surrounding dialog from pressing a card's button.
QPushButton* make_action_button(QWidget* parent, const char* property)
{
    auto* button = new QPushButton(parent);
    button->setAutoDefault(false);
    button->setDefault(false);
    button->setProperty(property, true);
    button->setMinimumWidth(0);
    button->setMinimumHeight(36);
    button->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    return button;
}

// A pattern that can't be filled in is returned as it is, so a faulty translation still yields a
// text.
QString fill_card_text(const QString& pattern, const text::Placeholders& values)
{
    return text::format_named(pattern, values).value_or(pattern);
}

} // namespace

// ---- Widget card -----------------------------------------------------------------------------------

SemanticResultCard::SemanticResultCard(const QVariantMap& record, const I18n& i18n, QWidget* parent,
                                       std::optional<qint64> project, const QString& model)
    : QFrame(parent), result(record), _i18n(i18n)
{
    setObjectName(QStringLiteral("semanticResultCard"));
    setFrameShape(QFrame::StyledPanel);
    // A project passed by the caller wins over the one in the record. With neither, project_id is
    // 0, which _open_pdf_result treats as no project.
    project_id = project ? *project : whole_number(record.value(QStringLiteral("project_id"))).value_or(0);
    model_code = !model.isEmpty() ? model : record.value(QStringLiteral("model_code")).toString();
    _passage = record.value(QStringLiteral("chunk_text")).toString();

    _grid = new QGridLayout(this);
    _grid->setContentsMargins(14, 12, 14, 12);
    _grid->setHorizontalSpacing(12);
    _grid->setVerticalSpacing(8);

    content_panel = new QWidget(this);
    content_panel->setObjectName(QStringLiteral("semanticResultContent"));
    auto* content_layout = new QVBoxLayout(content_panel);
    content_layout->setContentsMargins(0, 0, 0, 0);
    content_layout->setSpacing(7);
    auto* header = new QHBoxLayout();
    header->setContentsMargins(0, 0, 0, 0);
    selected = new QCheckBox(content_panel);
    selected->setObjectName(QStringLiteral("semanticResultSelect"));
    selected->setMinimumSize(36, 36);
    selected->setChecked(false);
    // The check starts hidden and out of the focus chain; set_selection_mode changes both
    // together.
    selected->setFocusPolicy(Qt::NoFocus);
    selected->hide();
    title_label = new QLabel(content_panel);
    title_label->setObjectName(QStringLiteral("semanticResultTitle"));
    title_label->setTextFormat(Qt::PlainText);
    title_label->setWordWrap(true);
    header->addWidget(selected);
    header->addWidget(title_label, 1);
    meta_label = new QLabel(content_panel);
    meta_label->setObjectName(QStringLiteral("semanticMutedLabel"));
    meta_label->setTextFormat(Qt::PlainText);
    meta_label->setWordWrap(true);
    excerpt = new QLabel(content_panel);
    excerpt->setObjectName(QStringLiteral("semanticResultExcerpt"));
    excerpt->setTextFormat(Qt::PlainText);
    excerpt->setWordWrap(true);
    excerpt->setTextInteractionFlags(Qt::TextSelectableByMouse);
    content_layout->addLayout(header);
    content_layout->addWidget(meta_label);
    content_layout->addWidget(excerpt);
    // Beside the taller action rail of the wide card the texts stay together at the top.
    content_layout->addStretch(1);

    action_panel = new QWidget(this);
    action_panel->setObjectName(QStringLiteral("semanticResultActions"));
    _actions_layout = new QGridLayout(action_panel);
    _actions_layout->setContentsMargins(0, 0, 0, 0);
    _actions_layout->setHorizontalSpacing(8);
    _actions_layout->setVerticalSpacing(8);
    // A card gets at most one opening button, and a page takes precedence over a note. A record
    // that is neither leaves both pointers null.
    if (_semantic_result_has_page(record)) {
        open_button = make_action_button(action_panel, "semanticPrimary");
        connect(open_button, &QPushButton::clicked, this, &SemanticResultCard::_open_pdf_result);
    } else if (_semantic_result_is_note(record)) {
        open_note_button = make_action_button(action_panel, "semanticPrimary");
        connect(open_note_button, &QPushButton::clicked, this, [this] { Q_EMIT open_note_requested(QVariantMap(result)); });
    }
    copy_button = make_action_button(action_panel, "secondary");
    connect(copy_button, &QPushButton::clicked, this, &SemanticResultCard::_copy_passage);
    context_button = make_action_button(action_panel, "secondary");
    connect(context_button, &QPushButton::clicked, this, &SemanticResultCard::_toggle_context);
    // Without a source there is nothing to filter by, so filter_button stays null and its users
    // have to test it.
    if (record.contains(QStringLiteral("source_id")) && !record.value(QStringLiteral("source_id")).isNull()) {
        filter_button = make_action_button(action_panel, "secondary");
        connect(filter_button, &QPushButton::clicked, this, &SemanticResultCard::_filter_source);
    }
    connect(selected, &QCheckBox::toggled, this, &SemanticResultCard::_selection_toggled);

    // Both calls are needed here: _layout_mode already starts as standard, so _sync_width_layout
    // would see no change and leave the panels and buttons out of their layouts. retranslate_ui
    // follows to set the texts and measure the buttons.
    _reflow_actions();
    _place_panels();
    retranslate_ui();
    // The card has no final width during construction, so the first choice by width waits for the
    // event loop. With this as the context object, the call is dropped if the card is deleted
    // before then.
    QTimer::singleShot(0, this, &SemanticResultCard::_sync_width_layout);
}

// The order is the one shown on the card, with the opening button first. _reflow_actions assigns
// the cells from it.
QList<QPushButton*> SemanticResultCard::action_buttons() const
{
    QList<QPushButton*> buttons;
    for (QPushButton* button : {open_button ? open_button : open_note_button, copy_button, context_button, filter_button})
        if (button)
            buttons << button;
    return buttons;
}

void SemanticResultCard::retranslate_ui()
{
    const QString title = _semantic_result_title(result, _i18n);
    title_label->setText(title);
    selected->setAccessibleName(fill_card_text(_i18n.t(QStringLiteral("select_semantic_result")), {{QStringLiteral("title"), title}}));
    meta_label->setText(_semantic_result_meta(result, _i18n));
    // Expanded text is held only by the label, so writing the passage here would lose it while the
    // button still offered to collapse.
    if (!_context_expanded)
        excerpt->setText(_passage);
    copy_button->setText(_i18n.t(QStringLiteral("semantic_copy_passage")));
    if (open_button)
        open_button->setText(_i18n.t(QStringLiteral("semantic_open_pdf")));
    if (open_note_button)
        open_note_button->setText(_i18n.t(QStringLiteral("semantic_open_note")));
    context_button->setText(_i18n.t(_context_expanded ? QStringLiteral("semantic_collapse_context")
                                                      : QStringLiteral("semantic_expand_context")));
    if (filter_button)
        filter_button->setText(_i18n.t(QStringLiteral("semantic_filter_source")));
    // Has to come last, since the size hints depend on the texts just set.
    _update_action_metrics();
}

// Works out the width of the action column in the wide layout. Secondary buttons are measured in
// pairs, each counted as at least 96 plus a gap of 8; if the widest pair exceeds 344, the widest
// single button counts instead. The result plus 4 is held between 144 and 176. With a primary hint
// of 120, secondary hints of 110 and 130 give 248, then 252, capped at 176; hints of 170 and 168
// give 346, so 170 counts and the width is 174.
void SemanticResultCard::_update_action_metrics()
{
    QPushButton* primary = open_button ? open_button : open_note_button;
    const int primary_width = primary ? primary->sizeHint().width() : 0;
    QList<QPushButton*> secondary;
    for (QPushButton* button : action_buttons())
        if (button != primary)
            secondary << button;
    int pairs = 0;
    int widest_single = 0;
    for (int i = 0; i < secondary.size(); i += 2) {
        int width = std::max(96, secondary.at(i)->sizeHint().width());
        if (i + 1 < secondary.size())
            width += std::max(96, secondary.at(i + 1)->sizeHint().width()) + 8;
        pairs = std::max(pairs, width);
    }
    for (QPushButton* button : secondary)
        widest_single = std::max(widest_single, button->sizeHint().width());
    const int secondary_width = pairs > 344 ? widest_single : pairs;
    _wide_action_width = std::max(144, std::min(176, std::max(primary_width, secondary_width) + 4));
    // In the other modes the width is only stored, and _place_panels applies it on the next change
    // to wide.
    if (_layout_mode == QLatin1String("wide"))
        action_panel->setFixedWidth(_wide_action_width);
}

void SemanticResultCard::set_layout_mode(const QString& mode)
{
    // Any other name, including a misspelt one, is stored as standard.
    _requested_layout_mode = (mode == QLatin1String("wide") || mode == QLatin1String("narrow")) ? mode
                                                                                                 : QStringLiteral("standard");
    _sync_width_layout();
}

// The width decides first and the requested mode second. 28 is the sum of the grid's left and
// right margins. With an action width of 176, wide needs 332 + 176 = 508 inside, so a card of 536
// is wide and one of 535 is standard. Below 400 inside, a card width under 428, it is narrow. A
// narrow request only matters between those limits.
void SemanticResultCard::_sync_width_layout()
{
    const int inner = std::max(0, width() - 28);
    QString mode;
    if (inner >= 332 + _wide_action_width)
        mode = QStringLiteral("wide");
    else if (inner < 400 || _requested_layout_mode == QLatin1String("narrow"))
        mode = QStringLiteral("narrow");
    else
        mode = QStringLiteral("standard");
    // This runs on every resize, so an unchanged mode must end here without rebuilding the
    // layouts.
    if (mode == _layout_mode)
        return;
    // Stored before the two calls below, because both read the mode from this field.
    _layout_mode = mode;
    _reflow_actions();
    _place_panels();
}

void SemanticResultCard::resizeEvent(QResizeEvent* event)
{
    QFrame::resizeEvent(event);
    _sync_width_layout();
}

// Puts the two panels side by side for wide and one above the other for the other modes. Both are
// taken out and the stretches cleared first, so nothing of the previous arrangement carries over.
void SemanticResultCard::_place_panels()
{
    _grid->removeWidget(content_panel);
    _grid->removeWidget(action_panel);
    // Undoes the fixed width of the wide layout, which sets both minimum and maximum; otherwise
    // the action panel would keep that narrow width below the content.
    action_panel->setMinimumWidth(0);
    action_panel->setMaximumWidth(QWIDGETSIZE_MAX);
    for (int i = 0; i < 2; ++i) {
        _grid->setColumnStretch(i, 0);
        _grid->setRowStretch(i, 0);
    }
    if (_layout_mode == QLatin1String("wide")) {
        _grid->addWidget(content_panel, 0, 0);
        _grid->addWidget(action_panel, 0, 1, Qt::AlignTop);
        _grid->setColumnStretch(0, 1);
        action_panel->setFixedWidth(_wide_action_width);
    } else {
        _grid->addWidget(content_panel, 0, 0);
        _grid->addWidget(action_panel, 1, 0);
        _grid->setColumnStretch(0, 1);
    }
}

// Standard fills two columns row by row, so four buttons land in cells (0,0), (0,1), (1,0) and
// (1,1). Wide and narrow stack them in one column.
void SemanticResultCard::_reflow_actions()
{
    const QList<QPushButton*> buttons = action_buttons();
    for (QPushButton* button : buttons)
        _actions_layout->removeWidget(button);
    // A stretch left on the second column by the standard mode would still count in the one-column
    // modes.
    for (int i = 0; i < 2; ++i)
        _actions_layout->setColumnStretch(i, 0);
    if (_layout_mode == QLatin1String("standard")) {
        for (int i = 0; i < buttons.size(); ++i)
            _actions_layout->addWidget(buttons.at(i), i / 2, i % 2);
        _actions_layout->setColumnStretch(0, 1);
        _actions_layout->setColumnStretch(1, 1);
    } else {
        for (int i = 0; i < buttons.size(); ++i)
            _actions_layout->addWidget(buttons.at(i), i, 0);
        _actions_layout->setColumnStretch(0, 1);
    }
}

// Leaving selection mode hides the check but does not clear it, so a selected card stays selected.
void SemanticResultCard::set_selection_mode(bool enabled)
{
    selected->setVisible(enabled);
    selected->setFocusPolicy(enabled ? Qt::TabFocus : Qt::NoFocus);
}

void SemanticResultCard::_selection_toggled(bool checked)
{
    setProperty("selected", checked);
    // Qt does not apply style sheet rules again when a dynamic property changes; unpolishing and
    // polishing makes the new value visible.
    style()->unpolish(this);
    style()->polish(this);
}

// Completes the request begun by _toggle_context. A blank context shows the stored passage but
// still counts as expanded, so the button then offers to collapse.
void SemanticResultCard::set_expanded_context(const QString& value)
{
    const QString context = text::strip(value);
    excerpt->setText(context.isEmpty() ? _passage : context);
    _context_expanded = true;
    context_button->setText(_i18n.t(QStringLiteral("semantic_collapse_context")));
}

// Expanding only asks: the signal goes out, and the card stays collapsed until
// set_expanded_context delivers the text. Collapsing needs no outside help. A record without a
// usable row_id asks for row 0.
void SemanticResultCard::_toggle_context()
{
    if (!_context_expanded) {
        Q_EMIT context_requested(whole_number(result.value(QStringLiteral("row_id"))).value_or(0));
        return;
    }
    excerpt->setText(_passage);
    context_button->setText(_i18n.t(QStringLiteral("semantic_expand_context")));
    _context_expanded = false;
}

void SemanticResultCard::_copy_passage()
{
    // Takes the passage from the record, so the copied text is the same whether or not the context
    // is expanded.
    write_clipboard(result.value(QStringLiteral("chunk_text")).toString());
}

void SemanticResultCard::_filter_source()
{
    const std::optional<qint64> source = whole_number(result.value(QStringLiteral("source_id")));
    // The button exists for any source_id that is not null, so one that is no whole number ends
    // here without a signal.
    if (source)
        Q_EMIT filter_requested(*source, result.value(QStringLiteral("source_title")).toString());
}

void SemanticResultCard::_open_pdf_result()
{
    if (project_id <= 0 || !result.contains(QStringLiteral("source_id")))
        return;
    try {
        Q_EMIT open_requested(SemanticOpenTarget::from_result(result, project_id, model_code));
    } catch (const std::exception&) {
        // A record whose source or page is no whole number has nothing to open.
    }
}

// ---- Compatibility proxies -------------------------------------------------------------------------

bool _VirtualCheckState::isChecked() const
{
    auto* model = _proxy.model();
    // Once the model has been destroyed the check reads as unchecked.
    return model && model->is_selected(_proxy.row());
}

// Like a real check box, it emits toggled only on an actual change. The model is updated first, so
// callbacks already read the new state. A row the model no longer has is ignored.
void _VirtualCheckState::setChecked(bool checked)
{
    auto* model = _proxy.model();
    const int row = _proxy.row();
    if (!model || row < 0 || model->is_selected(row) == checked)
        return;
    model->set_selected(row, checked);
    toggled.emit(checked);
}

// Visibility follows the model's selection mode, which is shared by the list; without a model the
// check counts as hidden.
bool _VirtualCheckState::isHidden() const
{
    auto* model = _proxy.model();
    return !model || !model->selection_mode();
}

// Although called on one row's check, this switches selection mode for the whole model.
void _VirtualCheckState::setVisible(bool visible)
{
    if (auto* model = _proxy.model())
        model->set_selection_mode(visible);
}

Qt::FocusPolicy _VirtualCheckState::focusPolicy() const
{
    return isHidden() ? Qt::NoFocus : Qt::TabFocus;
}

QString _VirtualCheckState::accessibleName() const
{
    const QString pattern = _proxy.i18n().t(QStringLiteral("select_semantic_result"));
    return fill_card_text(pattern, {{QStringLiteral("title"), _semantic_result_title(_proxy.result(), _proxy.i18n())}});
}

// Any kind other than title or meta is answered as the excerpt. That comes from the model while
// the row is found, and from the record's passage otherwise.
QString _VirtualTextState::text() const
{
    const QVariantMap record = _proxy.result();
    if (_kind == QLatin1String("title"))
        return _semantic_result_title(record, _proxy.i18n());
    if (_kind == QLatin1String("meta"))
        return _semantic_result_meta(record, _proxy.i18n());
    auto* model = _proxy.model();
    const int row = _proxy.row();
    return model && row >= 0 ? model->excerpt(row) : record.value(QStringLiteral("chunk_text")).toString();
}

// The context button's label depends on whether the model has the row expanded. An unknown action
// gives an empty text.
QString _VirtualButtonState::text() const
{
    QString key;
    if (_action == QLatin1String("open"))
        key = QStringLiteral("semantic_open_pdf");
    else if (_action == QLatin1String("open_note"))
        key = QStringLiteral("semantic_open_note");
    else if (_action == QLatin1String("copy"))
        key = QStringLiteral("semantic_copy_passage");
    else if (_action == QLatin1String("context")) {
        auto* model = _proxy.model();
        key = model && model->is_expanded(_proxy.row()) ? QStringLiteral("semantic_collapse_context")
                                                        : QStringLiteral("semantic_expand_context");
    } else if (_action == QLatin1String("filter"))
        key = QStringLiteral("semantic_filter_source");
    return key.isEmpty() ? QString() : _proxy.i18n().t(key);
}

// The action name is the whole message to the model, so the names given in the proxy's constructor
// must be ones that activate understands.
void _VirtualButtonState::click()
{
    if (auto* model = _proxy.model())
        model->activate(_proxy.row(), _action);
}

// The state objects receive a reference to a proxy still under construction, which works because
// their constructors only store it. The optional buttons are decided in the body, where _model and
// _key are set and result() can be called. That choice is made once and does not follow later
// changes to the record.
_VirtualResultProxy::_VirtualResultProxy(_SemanticResultListModel* model, SemanticResultKey key, const I18n& i18n,
                                         qint64 project, QString code)
    : project_id(project),
      model_code(std::move(code)),
      selected(*this),
      title_label(*this, QStringLiteral("title")),
      meta_label(*this, QStringLiteral("meta")),
      excerpt(*this, QStringLiteral("excerpt")),
      copy_button(*this, QStringLiteral("copy")),
      context_button(*this, QStringLiteral("context")),
      _model(model),
      _key(std::move(key)),
      _i18n(i18n)
{
    const QVariantMap record = result();
    if (_semantic_result_has_page(record))
        open_button.emplace(*this, QStringLiteral("open"));
    else if (_semantic_result_is_note(record))
        open_note_button.emplace(*this, QStringLiteral("open_note"));
    if (record.contains(QStringLiteral("source_id")) && !record.value(QStringLiteral("source_id")).isNull())
        filter_button.emplace(*this, QStringLiteral("filter"));
}

// Looked up by key on each call instead of being stored, so the proxy still finds its result when
// the row number changes. -1 stands for a model that is gone.
int _VirtualResultProxy::row() const
{
    return _model ? _model->row_for_key(_key) : -1;
}

// Gives an empty map when the model or the result is gone, so callers can read keys without
// testing first.
QVariantMap _VirtualResultProxy::result() const
{
    if (!_model)
        return {};
    return _model->result_at(row()).value_or(QVariantMap());
}

// Keeps the same order as the widget card. The pointers lead into the proxy's own members and must
// not be used after it is destroyed.
QList<_VirtualButtonState*> _VirtualResultProxy::action_buttons()
{
    QList<_VirtualButtonState*> buttons;
    if (open_button)
        buttons << &*open_button;
    else if (open_note_button)
        buttons << &*open_note_button;
    buttons << &copy_button << &context_button;
    if (filter_button)
        buttons << &*filter_button;
    return buttons;
}

void _VirtualResultProxy::set_selection_mode(bool enabled)
{
    if (_model)
        _model->set_selection_mode(enabled);
}

void _VirtualResultProxy::set_expanded_context(const QString& text)
{
    // The expanded text is handed to the model rather than kept here, and the context button's
    // label then follows the model's state.
    if (_model)
        _model->set_expanded_context(row(), text);
}

void _VirtualResultProxy::_toggle_context()
{
    if (_model)
        _model->activate(row(), QStringLiteral("context"));
}

} // namespace velmoran
