/*
 * Lets the user choose between two semantic models and install, repair or remove them, with each
 * operation on its own thread. The hidden model_combo holds the selection; a change runs refresh,
 * which draws what is known and starts a background probe whose answer ends in _apply_probe. An
 * operation goes from a confirmation box to _start, and its thread reports through queued calls to
 * _on_progress, then _on_returned or _on_raised, and last _on_finished. The lists of operations,
 * snapshots and failure texts are touched on the GUI thread only, so they need no lock. The
 * functions at the end keep one shared dialog, built on first request.
 */
#include "ui/components/semantic_model_manager_dialog.h"

#include "build_config.h"
#include "config/config_manager.h"
#include "core/i18n.h"
#include "core/log.h"
#include "core/shutdown_list.h"
#include "database/db_manager.h"
#include "ui/app_icon.h"
#include "ui/background_job.h"
#include "ui/components/clipboard_writer.h"
#include "ui/components/dialog_primitives.h"
#include "ui/components/metadata_form_authors.h"
#include "ui/components/ocr_install_dialog.h"
#include "ui/components/panel_text.h"
#include "ui/components/semantic_beta.h"
#include "ui/external_links.h"
#include "ui/responsive.h"
#include "util/json_text.h"
#include "util/thread_priority.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

#include <cfenv>
#include <cmath>

namespace velmoran {

namespace {

const Logger semantic_model_manager_dialog_log(QStringLiteral("ui.semantic_model_manager"));

// Milliseconds the notice about a copied model page address stays in the footer.
constexpr int LICENSE_STATUS_MS = 3500;
// The order is the order of the combo's items: retranslate_ui names them by position and _build
// selects by index. A new profile has to be added there as well.
const QStringList PROFILES{QStringLiteral("low"), QStringLiteral("balanced"), QStringLiteral("fast")};

// Integer key of the _snapshots map; _last_failure_text is keyed by the same cast.
int key_of(SemanticModelCode code)
{
    return static_cast<int>(code);
}

// Replaces every occurrence of {name}, one pair after the other, on the text as changed so far. A
// value that itself holds a later pair's placeholder is therefore filled too, and a placeholder
// without a pair stays as it is.
QString fill_pairs(QString text, const QList<QPair<QString, QString>>& values)
{
    for (const auto& [name, value] : values)
        text.replace('{' + name + '}', value);
    return text;
}

// Rounds down to whole GiB: 16 * 2^30 bytes gives "16", one byte less gives "15", and a negative
// size gives "0".
QString whole_gib(qint64 bytes)
{
    return QString::number(std::max<qint64>(bytes, 0) / (qint64(1) << 30));
}

// The zero minimum width and the expanding policy let the grids share out the width between the
// buttons. Auto-default is off because QDialog otherwise lets Enter press a button of its own
// choice, which here could start an install or a removal.
QPushButton* action_button(const char* property, QWidget* parent)
{
    auto* button = new QPushButton(parent);
    button->setProperty(property, true);
    button->setMinimumHeight(36);
    button->setMinimumWidth(0);
    button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    button->setAutoDefault(false);
    return button;
}

// Plain text keeps Qt from reading markup into names, errors and translations, and word wrap lets
// the label grow downwards in a narrow window, where no horizontal scroll bar is offered.
QLabel* plain_label(QWidget* parent, const char* object_name = nullptr)
{
    auto* label = new QLabel(parent);
    if (object_name)
        label->setObjectName(QLatin1String(object_name));
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

// The caller runs the box and deletes it. Because the dialog is its parent, the box can be
// destroyed while exec() runs its own event loop; callers hold it in a QPointer, which is null by
// then, so that their delete does nothing.
QMessageBox* themed_box(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text)
{
    auto* box = new QMessageBox(icon, title, text, QMessageBox::NoButton, parent);
    box->setTextFormat(Qt::PlainText);
    apply_popup_theme_compat(box);
    return box;
}

} // namespace

// An empty text means there is nothing to report: the operation succeeded, was cancelled, or left
// neither an error nor a record. For an unreachable server the translated sentence becomes the
// text and the installer's own error moves to the details; every other failure shows its error
// directly.
SemanticFailureMessage _semantic_failure_message(const SemanticOperationResult& result)
{
    if (result.kind == SemanticOperationResult::Kind::Error)
        return {result.error, {}};
    if (result.kind != SemanticOperationResult::Kind::Record || result.record.success || result.record.cancelled)
        return {};
    if (result.record.unreachable)
        return {I18n::instance().t(QStringLiteral("semantic_install_unreachable")), result.record.error};
    return {result.record.error, {}};
}

// Borrows the OCR dialog's format, so sizes read the same in both windows.
QString _human_bytes(qint64 value)
{
    return OCRInstallDialog::_human_bytes(value);
}

// Fractions of a second are cut off and negative input counts as zero: 59.9 gives "59s", 89 gives
// "1m" (1.48 minutes), 90 gives "2m" (1.5) and 150 also gives "2m" (2.5).
QString _short_duration(double seconds)
{
    const qint64 whole = std::max<qint64>(0, static_cast<qint64>(seconds));
    if (whole < 60)
        return QStringLiteral("%1s").arg(whole);
    // nearbyint follows the default rounding mode: halves go to the even number.
    const qint64 minutes = std::max<qint64>(1, static_cast<qint64>(std::nearbyint(double(whole) / 60.0)));
    return QStringLiteral("%1m").arg(minutes);
}

// A state outside the list is shown as missing, so an unexpected word never becomes part of a
// translation key. A new install state has to be added here before its own text can appear.
QString _component_state_key(const QString& state)
{
    static const QStringList known{QStringLiteral("missing"),         QStringLiteral("downloading"),
                                   QStringLiteral("verifying"),       QStringLiteral("ready"),
                                   QStringLiteral("repair_required"), QStringLiteral("cancelled"),
                                   QStringLiteral("failed")};
    return QStringLiteral("semantic_component_") + (known.contains(state) ? state : QStringLiteral("missing"));
}

QString _component_state_key(SemanticInstallState state)
{
    return _component_state_key(to_string(state));
}

void _copy_text(const QString& text)
{
    write_clipboard(text);
}

// A folder that does not exist counts as zero bytes, which is the normal case for a project that
// has no index for the model.
qint64 _directory_bytes(const QString& path)
{
    if (!QFileInfo::exists(path))
        return 0;
    return semantic_install::folder_size(path);
}

// Without a code the whole index folder is measured. With one, the sum runs over <project>/<model
// code> below it, so two projects with 10 MB and 5 MB for that model give 15 MB. Linked project
// folders are left out of the sum.
qint64 _semantic_index_bytes(const RuntimePaths& paths, std::optional<SemanticModelCode> code)
{
    if (!code)
        return _directory_bytes(paths.semantic_indexes_dir);
    const QDir root(paths.semantic_indexes_dir);
    if (!root.exists())
        return 0;
    qint64 total = 0;
    const QString name = to_string(*code);
    for (const QFileInfo& project : root.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks))
        total += _directory_bytes(QDir(project.filePath()).filePath(name));
    return total;
}

// Every code but E5L_QINT8 gets the second address, so a third model would need a case of its own
// here. Both addresses are fixed when the program is built.
QUrl _semantic_license_url(SemanticModelCode code)
{
    return QUrl(QString::fromUtf8(code == SemanticModelCode::E5L_QINT8 ? VELMORAN_BUILD_E5_MODEL_PAGE_URL
                                                                       : VELMORAN_BUILD_BGE_MODEL_PAGE_URL));
}

// Forgives spaces and letter case: " Fast " becomes "fast". Anything unknown becomes "balanced",
// so the result is always in PROFILES and its index can go to the combo without a check for -1.
QString _normalized_resource_profile(const QString& stored)
{
    const QString value = stored.trimmed().toLower();
    return PROFILES.contains(value) ? value : QStringLiteral("balanced");
}

// ---------------------------------------------------------------------------------------------

_SemanticModelChoiceCard::_SemanticModelChoiceCard(SemanticModelCode model, QWidget* parent)
    : QFrame(parent), code(model)
{
    // The card keeps its choice twice: in the radio, which the user operates, and in the
    // "selected" property, which the style sheet can match. The property also tells the toggle
    // handler below whether an uncheck came from a click on the card already chosen.
    setObjectName(QStringLiteral("semanticModelChoiceCard"));
    setCursor(Qt::PointingHandCursor);
    setProperty("selected", false);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(14, 12, 14, 12);
    layout->setSpacing(6);
    auto* title_row = new QHBoxLayout;
    title_row->setSpacing(8);
    radio = new QRadioButton(this);
    radio->setFixedSize(20, 24);
    // Qt's automatic exclusion works among buttons with the same parent, and the two radios sit in
    // different cards. The dialog keeps them in step instead, by calling set_selected on both
    // cards in refresh.
    radio->setAutoExclusive(false);
    title_label = plain_label(this);
    title_row->addWidget(radio, 0, Qt::AlignTop);
    title_row->addWidget(title_label, 1);
    layout->addLayout(title_row);
    status = new QLabel(this);
    status->setObjectName(QStringLiteral("semanticModelStatusBadge"));
    status->setTextFormat(Qt::PlainText);
    status->setAlignment(Qt::AlignCenter);
    status->setMinimumHeight(24);
    layout->addWidget(status, 0, Qt::AlignLeft);
    summary = plain_label(this, "semanticMutedLabel");
    layout->addWidget(summary);
    // Runs for clicks on the radio and for mousePressEvent, not for set_selected, which blocks the
    // signal. Checking an unselected card marks it and announces the choice; the other card is
    // cleared when the dialog answers with a refresh.
    connect(radio, &QRadioButton::toggled, this, [this](bool checked) {
        if (!checked) {
            // The radios are not grouped: a click on the selected one must not clear it.
            if (property("selected").toBool()) {
                // Without the blocker, restoring the check would enter this handler again and emit
                // chosen for a model that is already selected.
                const QSignalBlocker blocker(radio);
                radio->setChecked(true);
            }
            return;
        }
        setProperty("selected", true);
        refresh_dynamic_style(this);
        Q_EMIT chosen(code);
    });
}

// The radio carries no text of its own, so the title is also its accessible name; without it a
// screen reader would announce an unnamed button.
void _SemanticModelChoiceCard::set_title(const QString& text)
{
    title_label->setText(text);
    for (QWidget* widget : {static_cast<QWidget*>(title_label), static_cast<QWidget*>(radio)}) {
        widget->setToolTip(text);
        widget->setAccessibleName(text);
    }
}

// Sets the state from the dialog's side without emitting chosen, so refresh can call it as often
// as it likes.
void _SemanticModelChoiceCard::set_selected(bool selected)
{
    {
        // With signals on, setChecked(true) would emit chosen and lead through _choose back into
        // refresh. setChecked(false) would meet a "selected" property that is still true, and the
        // handler would check the radio again.
        const QSignalBlocker blocker(radio);
        radio->setChecked(selected);
    }
    // Qt does not apply property selectors again when a dynamic property changes, so the style has
    // to be refreshed after it.
    setProperty("selected", selected);
    refresh_dynamic_style(this);
}

// Makes the whole card act as its radio button. A press on the selected card changes nothing,
// since setChecked(true) on a checked radio emits no signal.
void _SemanticModelChoiceCard::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton) {
        radio->setChecked(true);
        radio->setFocus(Qt::MouseFocusReason);
    }
    QFrame::mousePressEvent(event);
}

// ---------------------------------------------------------------------------------------------

SemanticModelManagerDialog::SemanticModelManagerDialog(std::shared_ptr<SemanticInstallManager> installer,
                                                       QWidget* parent)
    : QDialog(parent),
      _installer(installer ? std::move(installer) : std::make_shared<SemanticInstallManager>()),
      _translator(&I18n::instance())
{
    // operation_finished carries this type, and a queued connection can only deliver types the
    // meta-object system knows.
    qRegisterMetaType<SemanticOperationResult>();
    setObjectName(QStringLiteral("semanticModelManagerDialog"));
    // Not modal, so the rest of the program stays usable during a long download.
    setModal(false);
    setWindowFlag(Qt::WindowMaximizeButtonHint, true);
    setMinimumWidth(560);
    // Tall enough for every setting on a large screen; the window filter cuts it to the screen's
    // share on a small one, where the settings scroll above the fixed actions.
    resize(760, 900);
    setProperty("windowPlacementKey", QStringLiteral("semantic_component_manager"));
    apply_dialog_icon(this);
    // Comes before the timer and the layout controller: the timer is connected to task_status and
    // the layout step moves widgets, all of which are made here.
    _build();

    _license_status_timer = new QTimer(this);
    _license_status_timer->setSingleShot(true);
    _license_status_timer->setInterval(LICENSE_STATUS_MS);
    connect(_license_status_timer, &QTimer::timeout, task_status, &QLabel::hide);

    // Two modes by width: stacked from 0 and wide from 860, so the initial 760 pixels open
    // stacked.
    _responsive = new ResponsiveModeController({{0, QStringLiteral("stacked")}, {860, QStringLiteral("wide")}}, 20, 0,
                                               this);
    connect(_responsive, &ResponsiveModeController::mode_changed, this,
            &SemanticModelManagerDialog::_apply_layout_mode);
    _responsive->update_width(width(), true);
    // The cards and the action buttons have no grid cell until _apply_layout_mode has run once. If
    // the forced update above brought no mode_changed, the mode is applied here directly.
    if (_layout_mode.isEmpty())
        _apply_layout_mode(_responsive->mode().value_or(QStringLiteral("stacked")));

    connect(_translator, &I18n::language_changed, this, &SemanticModelManagerDialog::retranslate_ui);
    // Must stay last. It fills in every text and ends in refresh, which uses the status timer by
    // way of _show_task_status and starts the first probe.
    retranslate_ui();
}

SemanticModelManagerDialog::~SemanticModelManagerDialog()
{
    // The threads are children of the dialog and post to it: they must end before it goes.
    request_stop_all();
    // Blocks until each thread has ended. Installs and repairs were just asked to stop, but a
    // removal runs to its end first. The wait cannot deadlock on the workers' reports: those are
    // queued without waiting for an answer, and Qt drops the ones still pending when the dialog
    // goes.
    for (Operation& operation : _operations)
        if (operation.thread)
            operation.thread->wait();
}

QString SemanticModelManagerDialog::t(const QString& key) const
{
    return _translator->t(key);
}

// Creates the widgets and connections but hardly any text, which retranslate_ui supplies. The
// widgets of the comparison, danger and action grids are only created here; _apply_layout_mode
// gives them their cells.
void SemanticModelManagerDialog::_build()
{
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("semanticDialogScroll"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    content = new QWidget;
    content->setObjectName(QStringLiteral("semanticDialogContent"));
    content->setAttribute(Qt::WA_StyledBackground, true);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(22, 16, 22, 16);
    column->setSpacing(9);
    column->setAlignment(Qt::AlignTop);

    auto* title_row = new QHBoxLayout;
    title_row->setSpacing(8);
    title_label = plain_label(content, "settingsPageTitle");
    beta_badge = new SemanticBetaBadge(content);
    title_row->addWidget(title_label, 0, Qt::AlignVCenter);
    title_row->addWidget(beta_badge, 0, Qt::AlignVCenter);
    title_row->addStretch(1);
    column->addLayout(title_row);

    help_label = plain_label(content, "semanticMutedLabel");
    column->addWidget(help_label);

    // Never shown, yet it holds the selection that code() reads; the cards only mirror it. Each
    // item carries the model's code as data, while retranslate_ui names items 0 and 1 by position
    // and so depends on the order of SEMANTIC_MODEL_CODES.
    model_combo = new QComboBox(content);
    for (SemanticModelCode code : SEMANTIC_MODEL_CODES)
        model_combo->addItem(QString(), to_string(code));
    model_combo->setMinimumContentsLength(18);
    model_combo->setFixedHeight(36);
    model_combo->hide();
    column->addWidget(model_combo);
    // Connected after the items are in: the first addItem moves the current index from -1 to 0,
    // which would otherwise run refresh before the cards exist.
    connect(model_combo, &QComboBox::currentIndexChanged, this, [this] { refresh(); });

    comparison = new QFrame(content);
    comparison->setObjectName(QStringLiteral("semanticModelComparison"));
    comparison_grid = new QGridLayout(comparison);
    comparison_grid->setContentsMargins(12, 12, 12, 12);
    comparison_grid->setSpacing(10);
    comparison_title = plain_label(comparison, "semanticComparisonTitle");
    e5_card = new _SemanticModelChoiceCard(SemanticModelCode::E5L_QINT8, comparison);
    bge_card = new _SemanticModelChoiceCard(SemanticModelCode::BGEM3_FP32, comparison);
    license_button = new QPushButton(comparison);
    license_button->setObjectName(QStringLiteral("semanticLicenseLink"));
    license_button->setProperty("secondary", true);
    license_button->setFocusPolicy(Qt::StrongFocus);
    license_button->setMinimumHeight(36);
    license_button->setCursor(Qt::PointingHandCursor);
    license_button->setAutoDefault(false);
    column->addWidget(comparison);
    for (_SemanticModelChoiceCard* card : {e5_card, bge_card})
        connect(card, &_SemanticModelChoiceCard::chosen, this, &SemanticModelManagerDialog::_choose);
    connect(license_button, &QPushButton::clicked, this, &SemanticModelManagerDialog::_open_license);

    status_label = plain_label(content);
    details_label = plain_label(content, "semanticMutedLabel");
    column->addWidget(status_label);
    column->addWidget(details_label);

    auto* resources = new QGridLayout;
    profile_label = plain_label(content);
    profile_combo = new NoWheelComboBox(content);
    for (const QString& profile : PROFILES)
        profile_combo->addItem(QString(), profile);
    profile_combo->setMinimumHeight(36);
    battery_check = new QCheckBox(content);
    battery_check->setObjectName(QStringLiteral("semanticPauseBattery"));
    battery_check->setMinimumHeight(36);
    resources->addWidget(profile_label, 0, 0);
    resources->addWidget(profile_combo, 0, 1);
    resources->setColumnStretch(1, 1);
    resources->addWidget(battery_check, 1, 0, 1, 2);
    column->addLayout(resources);

    // The combo reads the stored profile the way the worker clients do; nothing is written until
    // the user changes a control.
    const SettingsRecord settings = load_settings();
    QString stored = QStringLiteral("balanced");
    // A value of the wrong type is treated like a missing one, because reading it as a string
    // would throw. The same goes for the battery setting, which then stays on.
    if (const auto it = settings.find("semantic_resource_profile"); it != settings.end() && it->is_string())
        stored = json::to_qstring(it->get<std::string>());
    profile_combo->setCurrentIndex(PROFILES.indexOf(_normalized_resource_profile(stored)));
    bool pause = true;
    if (const auto it = settings.find("semantic_pause_on_battery"); it != settings.end() && it->is_boolean())
        pause = it->get<bool>();
    battery_check->setChecked(pause);
    // Both controls are connected only after they hold the stored values; connected earlier,
    // loading the settings would already save them.
    connect(profile_combo, &QComboBox::currentIndexChanged, this,
            &SemanticModelManagerDialog::_save_resource_settings);
    connect(battery_check, &QCheckBox::toggled, this, &SemanticModelManagerDialog::_save_resource_settings);

    danger_zone = new QFrame(content);
    danger_zone->setObjectName(QStringLiteral("semanticDangerZone"));
    danger_grid = new QGridLayout(danger_zone);
    danger_grid->setContentsMargins(12, 10, 12, 10);
    danger_grid->setHorizontalSpacing(10);
    danger_grid->setVerticalSpacing(8);
    danger_help = plain_label(danger_zone, "semanticMutedLabel");
    remove_button = action_button("secondary", danger_zone);
    remove_all_button = action_button("danger", danger_zone);
    remove_all_button->setProperty("semanticDanger", true);
    column->addWidget(danger_zone);
    connect(remove_button, &QPushButton::clicked, this, &SemanticModelManagerDialog::_ask_remove);
    connect(remove_all_button, &QPushButton::clicked, this, &SemanticModelManagerDialog::_ask_remove_all);

    scroll->setWidget(content);
    outer->addWidget(scroll, 1);
    connect(scroll->verticalScrollBar(), &QScrollBar::valueChanged, this, &SemanticModelManagerDialog::_repaint_cards);

    // The footer lies outside the scroll area, so progress and buttons stay in sight wherever the
    // settings are scrolled.
    footer = new QWidget(this);
    footer->setObjectName(QStringLiteral("semanticManagerFooter"));
    footer->setAttribute(Qt::WA_StyledBackground, true);
    auto* footer_layout = new QVBoxLayout(footer);
    footer_layout->setContentsMargins(22, 12, 22, 16);
    footer_layout->setSpacing(8);
    task_status = plain_label(footer, "semanticMutedLabel");
    task_status->hide();
    progress_bar = new QProgressBar(footer);
    progress_bar->setProperty("semanticProgress", true);
    progress_bar->setTextVisible(false);
    progress_bar->hide();
    value_label = new QLabel(footer);
    value_label->setObjectName(QStringLiteral("semanticMutedLabel"));
    value_label->setTextFormat(Qt::PlainText);
    value_label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    value_label->hide();
    action_grid = new QGridLayout;
    action_grid->setSpacing(8);
    install_button = action_button("semanticPrimary", footer);
    repair_button = action_button("semanticPrimary", footer);
    cancel_button = action_button("secondary", footer);
    cancel_button->hide();
    close_button = action_button("secondary", footer);
    footer_layout->addWidget(task_status);
    footer_layout->addWidget(progress_bar);
    footer_layout->addWidget(value_label);
    footer_layout->addLayout(action_grid);
    outer->addWidget(footer);
    // Install and repair share one path from here on; the flag picks the wording of the question
    // and the kind of operation.
    connect(install_button, &QPushButton::clicked, this, [this] { _ask_install(false); });
    connect(repair_button, &QPushButton::clicked, this, [this] { _ask_install(true); });
    connect(cancel_button, &QPushButton::clicked, this, &SemanticModelManagerDialog::_cancel_selected);
    connect(close_button, &QPushButton::clicked, this, &SemanticModelManagerDialog::close);
}

// Runs at the end of construction and on every language change. Texts that depend on state, such
// as badges, status lines and progress, are not set here but follow from the refresh at the end.
void SemanticModelManagerDialog::retranslate_ui()
{
    setWindowTitle(t(QStringLiteral("semantic_settings_title")));
    title_label->setText(t(QStringLiteral("semantic_settings_title")));
    help_label->setText(t(QStringLiteral("semantic_settings_help")));
    model_combo->setAccessibleName(t(QStringLiteral("semantic_model_label")));
    // Items are addressed by position, here and for the profiles below, so these lines must keep
    // the order in which _build added them.
    model_combo->setItemText(0, t(QStringLiteral("semantic_model_balanced")));
    model_combo->setItemText(1, t(QStringLiteral("semantic_model_maximum")));
    comparison_title->setText(t(QStringLiteral("semantic_model_comparison")));
    e5_card->set_title(t(QStringLiteral("semantic_model_balanced")));
    bge_card->set_title(t(QStringLiteral("semantic_model_maximum")));
    // The size and memory figures come from each model's spec, so the translated sentence needs
    // only the placeholders {size} and {ram}. The full text doubles as tooltip and accessible
    // name.
    for (const auto& [card, key] : {std::pair{e5_card, "semantic_compare_e5"}, std::pair{bge_card, "semantic_compare_bge"}}) {
        const SemanticModelSpec& spec = model_spec(card->code);
        const QString text = fill_pairs(t(QLatin1String(key)), {{QStringLiteral("size"), _human_bytes(spec.download_size())},
                                                         {QStringLiteral("ram"), whole_gib(spec.recommended_system_ram)}});
        card->summary->setText(text);
        card->summary->setAccessibleName(text);
        card->summary->setToolTip(text);
    }
    profile_label->setText(t(QStringLiteral("semantic_resource_profile")));
    profile_combo->setAccessibleName(t(QStringLiteral("semantic_resource_profile")));
    profile_combo->setItemText(0, t(QStringLiteral("semantic_resource_low")));
    profile_combo->setItemText(1, t(QStringLiteral("semantic_resource_balanced")));
    profile_combo->setItemText(2, t(QStringLiteral("semantic_resource_fast")));
    battery_check->setText(t(QStringLiteral("semantic_pause_battery")));
    install_button->setText(t(QStringLiteral("semantic_install_model")));
    repair_button->setText(t(QStringLiteral("semantic_repair_model")));
    remove_button->setText(t(QStringLiteral("semantic_remove_model")));
    remove_all_button->setText(t(QStringLiteral("semantic_remove_all")));
    cancel_button->setText(t(QStringLiteral("cancel")));
    close_button->setText(t(QStringLiteral("close_dialog")));
    danger_help->setText(t(QStringLiteral("semantic_remove_all_confirm")));
    _update_license_button();
    refresh();
}

// Falls back to E5L_QINT8 when the combo holds no readable code, so callers always get a model and
// need no check.
SemanticModelCode SemanticModelManagerDialog::code() const
{
    return semantic_model_code_from_string(model_combo->currentData().toString()).value_or(SemanticModelCode::E5L_QINT8);
}

// Redraws in two steps: at once from the dialog's own state, then from a probe of the disk in the
// background. It is cheap to call from anywhere, since only one probe runs at a time and further
// calls join into one repeat.
void SemanticModelManagerDialog::refresh()
{
    const SemanticModelCode selected = code();
    e5_card->set_selected(selected == e5_card->code);
    bge_card->set_selected(selected == bge_card->code);
    // What does not need the probe is drawn now: the selection, the running operation and the
    // controls it locks.
    _update_license_button();
    _show_selected_operation();
    _sync_busy_controls();
    for (_SemanticModelChoiceCard* card : {e5_card, bge_card})
        if (const auto running = operation_state(card->code))
            _draw_card_state(card, *running);
    // However many calls arrive during a probe, they leave one flag: three refreshes in that time
    // lead to a single further probe once the running one returns.
    if (_probe_running) {
        _probe_again = true;
        return;
    }
    _probe_running = true;
    // Stays true through repeated probes and is cleared only when a result is applied, so it also
    // tells that the figures on screen may be out of date.
    setProperty("checking", true);
    // Applies until a first result has arrived. Later probes leave the previous answers and
    // buttons on screen, so the window does not flicker with every refresh.
    if (!_probed_once) {
        for (_SemanticModelChoiceCard* card : {e5_card, bge_card})
            card->status->setText(t(QStringLiteral("checking")));
        // Whether to install, repair or remove is the probe's answer.
        for (QWidget* action : {static_cast<QWidget*>(install_button), static_cast<QWidget*>(repair_button),
                                static_cast<QWidget*>(remove_button), static_cast<QWidget*>(danger_zone)})
            action->hide();
    }
    // A probe hashes every file of a model whose verification record no longer matches.
    const std::shared_ptr<SemanticInstallManager> installer = _installer;
    // The background part uses only the copied installer pointer and the selection as it was at
    // the start; the dialog's members are touched in the returned step. The shared pointer keeps
    // the installer alive even if the dialog goes first.
    run_background_job(this, QStringLiteral("semantic probe"), [this, installer, selected](const std::atomic<bool>&) {
        ProbeResult result;
        // A failed probe is logged and leaves the status list empty. The result is still applied,
        // so the dialog leaves its checking state and _apply_probe works from defaults.
        try {
            result.statuses = installer->probe_all();
        } catch (const std::exception& e) {
            semantic_model_manager_dialog_log.exception(LogLevel::Warning, QStringLiteral("Semantic model probe failed"), e);
        }
        // Measured for the selected model alone, which is why the step below discards the result
        // if the selection has changed since.
        result.index_bytes = _semantic_index_bytes(installer->paths(), selected);
        const QDir index(installer->paths().semantic_indexes_dir);
        // Hidden and system entries count as well, so any leftover in the index folder is enough
        // to offer the removal of all data.
        result.has_indexes = index.exists()
            && !index.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System).isEmpty();
        return GuiStep([this, result, selected] {
            // Cleared before the possible refresh below, which would otherwise find a probe
            // running, set the flag again and return without starting one.
            _probe_running = false;
            // The exchange comes first so that the flag is cleared whichever condition holds. A
            // result for another selection, or from before the latest request, is dropped in
            // favour of a new probe.
            if (std::exchange(_probe_again, false) || selected != code()) {
                refresh();
                return;
            }
            setProperty("checking", false);
            _probed_once = true;
            _apply_probe(result);
        });
    });
}

// Sets the badge's text and its colour class. A state not named below, such as a missing model,
// gets an empty kind and with it no special colour.
void SemanticModelManagerDialog::_draw_card_state(_SemanticModelChoiceCard* card, SemanticInstallState state)
{
    card->status->setText(t(_component_state_key(state)));
    const char* kind = state == SemanticInstallState::READY ? "ready"
                       : (state == SemanticInstallState::DOWNLOADING || state == SemanticInstallState::VERIFYING)
                           ? "working"
                       : (state == SemanticInstallState::REPAIR_REQUIRED || state == SemanticInstallState::FAILED)
                           ? "error"
                       : state == SemanticInstallState::CANCELLED ? "warning"
                                                                  : "";
    card->status->setProperty("statusKind", QLatin1String(kind));
    refresh_dynamic_style(card->status);
}

// Draws a probe's result. Texts prefer the state of a running operation, while the choice between
// install and repair follows the probe alone. Runs only for a result that matches the current
// selection.
void SemanticModelManagerDialog::_apply_probe(const ProbeResult& result)
{
    const SemanticModelCode selected = code();
    const std::vector<SemanticModelStatus>& statuses = result.statuses;
    // The probe sees the disk in the middle of an operation. If it finds the model missing while a
    // download runs, the card still says downloading; a removal has no operation state, so there
    // the probe's word stands.
    const auto state_of = [this](const SemanticModelStatus& status) {
        return operation_state(status.code).value_or(status.state);
    };
    // Stands in when the list has no entry for the selected model, as after a failed probe; the
    // status line then still has a model and a revision to show.
    SemanticModelStatus current;
    current.code = selected;
    current.revision = model_spec(selected).revision;
    for (const SemanticModelStatus& status : statuses) {
        _draw_card_state(status.code == e5_card->code ? e5_card : bge_card, state_of(status));
        if (status.code == selected)
            current = status;
    }
    _update_license_button();

    const SemanticModelSpec& spec = model_spec(selected);
    const SemanticInstallState state = state_of(current);
    const qint64 index_bytes = result.index_bytes;
    // The disk figure counts the model and the indexes built with it: 2 GB of model and 1 GB of
    // indexes show as 3 GB.
    const qint64 total = current.installed_bytes + index_bytes;
    status_label->setText(fill_pairs(t(QStringLiteral("semantic_manager_status")),
                               {{QStringLiteral("model"), spec.display_name},
                                {QStringLiteral("state"), t(_component_state_key(state))},
                                {QStringLiteral("disk"), _human_bytes(total)}}));
    QString details = fill_pairs(t(QStringLiteral("semantic_status_details")),
                           {{QStringLiteral("revision"), current.revision.isEmpty() ? spec.revision : current.revision},
                            {QStringLiteral("model_disk"), _human_bytes(current.installed_bytes)},
                            {QStringLiteral("index_disk"), _human_bytes(index_bytes)},
                            {QStringLiteral("total_disk"), _human_bytes(total)}});
    // The last error in the plain words its message box led with; the installer's own words stay
    // behind the box's details and this line's tooltip.
    if (!current.last_error.trimmed().isEmpty()) {
        // The stored text exists only for failures seen by this dialog. For an error the installer
        // reports from elsewhere, the general sentence is shown and the tooltip holds the wording.
        const QString plain = _last_failure_text.value(int(selected), t(QStringLiteral("semantic_operation_failed")));
        details += '\n' + fill_pairs(t(QStringLiteral("semantic_last_error")), {{QStringLiteral("error"), plain}});
        details_label->setToolTip(plain_tooltip(current.last_error.trimmed()));
    } else {
        details_label->setToolTip(QString());
    }
    details_label->setText(details);

    // The probe's own state decides the buttons: a running operation disables them anyway.
    const bool usable = current.state == SemanticInstallState::READY || current.state == SemanticInstallState::REPAIR_REQUIRED;
    // Exactly one of the two is visible after this. The wide layout depends on it, since both
    // buttons share a grid cell there.
    install_button->setVisible(!usable);
    repair_button->setVisible(usable);
    remove_button->setVisible(current.path.has_value());

    // The danger zone appears as soon as anything is left to remove: files of either model, not
    // just the selected one, or any entry in the index folder.
    bool data = current.path.has_value() || current.installed_bytes > 0;
    for (const SemanticModelStatus& status : statuses)
        data = data || status.path.has_value() || status.installed_bytes > 0;
    data = data || result.has_indexes;
    remove_all_button->setVisible(data);
    danger_zone->setVisible(data);

    _show_selected_operation();
    _sync_busy_controls();
}

// Routes a card's choice into the combo, whose change signal runs refresh. Choosing the current
// model again changes no index and emits nothing, so refresh is called directly to bring the cards
// back in step.
void SemanticModelManagerDialog::_choose(SemanticModelCode chosen)
{
    const int index = model_combo->findData(to_string(chosen));
    if (index == model_combo->currentIndex())
        refresh();
    else
        model_combo->setCurrentIndex(index);
}

bool SemanticModelManagerDialog::has_running_operation() const
{
    return !_operations.isEmpty();
}

bool SemanticModelManagerDialog::_code_running(SemanticModelCode model) const
{
    for (const Operation& operation : _operations)
        if (operation.code == model)
            return true;
    return false;
}

bool SemanticModelManagerDialog::_remove_all_running() const
{
    for (const Operation& operation : _operations)
        if (operation.kind == Kind::RemoveAll)
            return true;
    return false;
}

// Finds the entry that belongs to a report. Null means the operation has already left the list,
// and the handlers then ignore the report. The pointer is good only until _operations changes.
SemanticModelManagerDialog::Operation* SemanticModelManagerDialog::_operation(QThread* thread)
{
    for (Operation& operation : _operations)
        if (operation.thread == thread)
            return &operation;
    return nullptr;
}

// Needs both a running operation and a stored snapshot. Removals store none, so they show no
// progress bar.
std::optional<SemanticOperationSnapshot> SemanticModelManagerDialog::operation_snapshot(SemanticModelCode model) const
{
    if (!_code_running(model) || !_snapshots.contains(key_of(model)))
        return std::nullopt;
    return _snapshots.value(key_of(model));
}

// Derives the state from the operation instead of the disk: verifying once the last snapshot says
// so, and downloading for any other stage or before the first report. Without an install or repair
// for the model the result is empty and callers use the probe's state.
std::optional<SemanticInstallState> SemanticModelManagerDialog::operation_state(SemanticModelCode model) const
{
    for (const Operation& operation : _operations)
        if (operation.code == model && (operation.kind == Kind::Install || operation.kind == Kind::Repair)) {
            const auto snapshot = _snapshots.find(key_of(model));
            if (snapshot != _snapshots.end() && snapshot->stage == QLatin1String("verifying"))
                return SemanticInstallState::VERIFYING;
            return SemanticInstallState::DOWNLOADING;
        }
    return std::nullopt;
}

// With report_failure off the dialog opens no warning box, and the caller learns of the failure
// from the result in operation_finished. The return value says only whether the operation started.
bool SemanticModelManagerDialog::start_install(SemanticModelCode model, bool repair, bool report_failure)
{
    return _start(repair ? Kind::Repair : Kind::Install, model, report_failure);
}

bool SemanticModelManagerDialog::start_remove(SemanticModelCode model)
{
    return _start(Kind::Remove, model);
}

bool SemanticModelManagerDialog::start_remove_all()
{
    return _start(Kind::RemoveAll, std::nullopt);
}

// Starts an operation and returns at once; false means that nothing was started. A model's
// operation is refused while the same model has one, and removing everything is refused while any
// operation runs. The two models may be worked on side by side.
bool SemanticModelManagerDialog::_start(Kind kind, std::optional<SemanticModelCode> model, bool report_failure)
{
    if (model ? _code_running(*model) : has_running_operation())
        return false;

    Operation operation;
    operation.kind = kind;
    operation.code = model;
    operation.report_failure = report_failure;
    // Removals cannot be cancelled, so the buttons, the destructor and the shutdown hook all leave
    // them to finish.
    operation.cancellable = kind == Kind::Install || kind == Kind::Repair;
    // One flag shared by the dialog, the worker and the shutdown hook. It is atomic because they
    // run on different threads, and held by a shared pointer so that it lasts as long as the last
    // of them.
    operation.cancel = std::make_shared<std::atomic<bool>>(false);
    const std::shared_ptr<std::atomic<bool>> cancel = operation.cancel;
    const bool cancellable = operation.cancellable;
    // The end of the process asks installs and repairs to stop; removals run to their end.
    operation.registration = shutdown::register_thread(QStringLiteral("semantic model operation"), [cancel, cancellable] {
        if (cancellable)
            cancel->store(true);
    });
    const std::shared_ptr<shutdown::Registration> registration = operation.registration;
    const std::shared_ptr<SemanticInstallManager> installer = _installer;
    // Translated here, on the GUI thread, so that the worker does not have to call the translator.
    const QString busy_text = t(QStringLiteral("semantic_component_busy_error"));

    // Everything the worker needs is captured by value. It uses the dialog only as the target of
    // queued calls and reads none of its members.
    QThread* thread = QThread::create([this, kind, model, cancel, installer, busy_text, registration] {
        lower_current_thread_priority();
        // Identifies the operation in each report. The variable that receives the new thread has
        // no value yet while this lambda is being created, so the worker asks for its own thread
        // instead.
        QThread* me = QThread::currentThread();
        // The installer calls this on the worker thread. The queued call carries copies of the
        // values to the GUI thread, where _on_progress may touch widgets.
        const auto progress = [this, me](const QString& stage, qint64 current, qint64 total, const QString& detail) {
            QMetaObject::invokeMethod(
                this, [this, me, stage, current, total, detail] { _on_progress(me, stage, current, total, detail); },
                Qt::QueuedConnection);
        };
        const auto cancelled = [cancel] { return cancel->load(); };
        try {
            switch (kind) {
            case Kind::Install:
            case Kind::Repair: {
                SemanticInstallResult record = kind == Kind::Install ? installer->install(*model, progress, cancelled)
                                                                     : installer->repair(*model, progress, cancelled);
                // A failed or cancelled install can arrive here as a normal record; _on_returned
                // tells the outcomes apart.
                QMetaObject::invokeMethod(
                    this, [this, me, record] { _on_returned(me, record, true); }, Qt::QueuedConnection);
                break;
            }
            case Kind::Remove:
            case Kind::RemoveAll:
                try {
                    if (kind == Kind::Remove)
                        installer->remove_model(*model);
                    else
                        installer->remove_all();
                } catch (const SemanticInstallError&) {
                    // An install error during a removal is replaced by the translated text that
                    // the component is busy. Thrown from inside this handler, it goes on to the
                    // outer handlers and reaches _on_raised like any other error.
                    throw SemanticInstallError(busy_text);
                }
                // A removal has no record to hand back; the false flag tells _on_returned that
                // plain completion means success.
                QMetaObject::invokeMethod(
                    this, [this, me] { _on_returned(me, {}, false); }, Qt::QueuedConnection);
                break;
            }
        } catch (const Error& e) {
            const QString text = e.message();
            QMetaObject::invokeMethod(this, [this, me, text] { _on_raised(me, text); }, Qt::QueuedConnection);
        } catch (const std::exception& e) {
            const QString text = QString::fromLocal8Bit(e.what());
            QMetaObject::invokeMethod(this, [this, me, text] { _on_raised(me, text); }, Qt::QueuedConnection);
        }
        DatabaseManager::close_current_thread();
        // Last: after the event loop nothing delivers the finished signal, and the end of the
        // process waits for this mark.
        registration->finish();
    });
    thread->setParent(this);
    thread->setObjectName(QStringLiteral("velmoran-semantic-model-operation"));
    operation.thread = thread;
    // Listed before the thread starts, so the first report already finds its operation.
    _operations.append(operation);
    // The finished signal is raised on the worker thread and so reaches the dialog as a queued
    // event. Qt delivers events to one receiver in the order they were posted, so the result
    // handler has run before _on_finished takes the operation away.
    connect(thread, &QThread::finished, this, [this, thread] { _on_finished(thread); });
    thread->start();

    if (kind == Kind::Install || kind == Kind::Repair) {
        // Seeds the progress with what an earlier, interrupted download left behind. With 300 MB
        // cached of 1200 MB the bar starts at 25% instead of jumping there from zero.
        qint64 cached = 0;
        try {
            // What a probe would report, without its verification: that may hash the model, and
            // the operation just started may hold the verification lock meanwhile.
            cached = std::max<qint64>(0, semantic_install::cached_download_bytes(_installer->paths(), *model));
        } catch (const std::exception& e) {
            semantic_model_manager_dialog_log.exception(LogLevel::Debug, QStringLiteral("Download cache probe failed"), e);
        }
        // Cannot overwrite a newer report, although the thread already runs: its reports wait in
        // the event queue until this method has returned.
        _snapshots.insert(key_of(*model),
                          {QStringLiteral("downloading"), cached, model_spec(*model).download_size(), QString()});
        // The cards and the status line take the state from the operation from now on; the
        // refresh also draws the seed and updates the busy controls.
        refresh();
        return true;
    }
    // A removal has no progress to draw and leaves the cards alone; locking the controls is enough
    // until _on_finished probes the disk again.
    _show_selected_operation();
    _sync_busy_controls();
    return true;
}

void SemanticModelManagerDialog::_on_progress(QThread* thread, const QString& stage, qint64 current, qint64 total,
                                              const QString& detail)
{
    const Operation* operation = _operation(thread);
    if (!operation || !operation->code)
        return;
    const SemanticModelCode model = *operation->code;
    const SemanticOperationSnapshot snapshot{stage, current, total, detail};
    // Stored for whichever model is working, even when the other one is selected, so that
    // switching cards shows the latest figures at once.
    _snapshots.insert(key_of(model), snapshot);
    Q_EMIT operation_progress(model, stage, current, total, detail);
    if (model == code())
        _draw_progress(snapshot);
}

// The bar runs in ten-thousandths and the text in whole percent, both rounded to the nearest: 1 of
// 3 gives 3333 and "33%". Counts outside 0 to total are clamped first.
void SemanticModelManagerDialog::_draw_progress(const SemanticOperationSnapshot& snapshot)
{
    if (snapshot.total > 0) {
        const qint64 done = std::clamp<qint64>(snapshot.current, 0, snapshot.total);
        const double ratio = double(done) / double(snapshot.total);
        progress_bar->setRange(0, 10000);
        progress_bar->setValue(int(std::lround(ratio * 10000.0)));
        QString text = QString::number(std::lround(ratio * 100.0)) + '%';
        // Amounts in bytes are shown for the download alone; other stages show just the
        // percentage.
        if (snapshot.stage == QLatin1String("downloading"))
            text += QStringLiteral("   ") + _human_bytes(done) + QStringLiteral(" / ") + _human_bytes(snapshot.total);
        value_label->setText(text);
        value_label->show();
    } else {
        // An unknown total turns the bar into Qt's busy indicator, and the percentage is hidden
        // because there is nothing to compute it from.
        progress_bar->setRange(0, 0);
        value_label->hide();
    }
    progress_bar->show();
    // The stage name is part of the translation key, so a new stage in the installer needs a text
    // of its own. The outer trim removes the space that an empty detail leaves.
    _show_task_status(
        (t(QStringLiteral("semantic_progress_") + snapshot.stage) + ' ' + snapshot.detail.trimmed()).trimmed());
}

// Stops the timer of the copied-address notice first; left running, it would hide this newer
// message when it fires.
void SemanticModelManagerDialog::_show_task_status(const QString& text)
{
    _license_status_timer->stop();
    task_status->setText(text);
    task_status->show();
}

// Hides the bar and its figures when the selected model has no progress, but leaves task_status
// alone, so the closing message of an operation stays readable.
void SemanticModelManagerDialog::_show_selected_operation()
{
    const SemanticModelCode selected = code();
    if (const auto snapshot = operation_snapshot(selected)) {
        _draw_progress(*snapshot);
        return;
    }
    progress_bar->hide();
    value_label->hide();
}

// Records the outcome and shows it. The operation stays in the list, with its controls locked,
// until _on_finished. A report whose operation is gone is ignored.
void SemanticModelManagerDialog::_on_returned(QThread* thread, const SemanticInstallResult& record, bool has_record)
{
    Operation* operation = _operation(thread);
    if (!operation)
        return;
    // A cancel request decides the outcome, whatever the installer then answered.
    if (operation->cancel_requested) {
        // The result is reset, so receivers of operation_finished see no failure. The message
        // appears only if the cancelled model is the selected one.
        operation->result = {};
        if (operation->code == code())
            _show_task_status(t(QStringLiteral("semantic_operation_cancelled")));
        return;
    }
    if (!has_record) {
        operation->result = {};
        _show_task_status(t(QStringLiteral("semantic_progress_ready")));
        return;
    }
    operation->result.kind = SemanticOperationResult::Kind::Record;
    operation->result.record = record;
    // Reached without a request from the user when only the worker's flag was set, as
    // request_stop_all does.
    if (!record.success && record.cancelled) {
        _show_task_status(t(QStringLiteral("semantic_operation_cancelled")));
    } else if (!record.success) {
        _show_failure_status(*operation);
        if (operation->report_failure) {
            // Tells receivers of operation_finished that the user is getting a message box, so
            // they need not show another.
            operation->result.reported = true;
            _warn(_semantic_failure_message(operation->result));
        }
    } else {
        _show_task_status(t(QStringLiteral("semantic_progress_ready")));
    }
}

// The counterpart of _on_returned for operations that ended in an exception. Cancelling counts
// first here too, since a stopped installer may leave by throwing.
void SemanticModelManagerDialog::_on_raised(QThread* thread, const QString& error)
{
    Operation* operation = _operation(thread);
    if (!operation)
        return;
    if (operation->cancel_requested) {
        operation->result = {};
        if (operation->code == code())
            _show_task_status(t(QStringLiteral("semantic_operation_cancelled")));
        return;
    }
    operation->result.kind = SemanticOperationResult::Kind::Error;
    operation->result.error = error;
    _show_failure_status(*operation);
    if (operation->report_failure) {
        operation->result.reported = true;
        _warn(_semantic_failure_message(operation->result));
    }
}

// Keeps the text per model, because the refresh after the operation rebuilds the details line and
// takes the wording of the last error from there. Removing everything belongs to no model, so its
// failure goes to the status line only.
void SemanticModelManagerDialog::_show_failure_status(const Operation& operation)
{
    QString plain = _semantic_failure_message(operation.result).text.trimmed();
    if (plain.isEmpty())
        plain = t(QStringLiteral("semantic_operation_failed"));
    if (operation.code)
        _last_failure_text.insert(int(*operation.code), plain);
    _show_task_status(plain);
}

void SemanticModelManagerDialog::_warn(const SemanticFailureMessage& message)
{
    // Deferred: the box's own event loop must not hold back this operation's finish, which is
    // already queued behind this report.
    QTimer::singleShot(0, this, [this, message] {
        QPointer<QMessageBox> box =
            themed_box(this, QMessageBox::Warning, t(QStringLiteral("semantic_error_title")), message.text);
        box->setDetailedText(message.details);
        box->setStandardButtons(QMessageBox::Ok);
        box->exec();
        delete box.data();
    });
}

// The last step of every operation. It takes the operation out of the list, tells the receivers
// and unlocks the controls, then probes again because the files on disk may have changed.
void SemanticModelManagerDialog::_on_finished(QThread* thread)
{
    qsizetype index = -1;
    for (qsizetype i = 0; i < _operations.size(); ++i)
        if (_operations[i].thread == thread)
            index = i;
    if (index < 0)
        return;
    // Removed before the signals go out, so a receiver that asks has_running_operation gets the
    // state after the end. The copy keeps code and result usable for the rest of the method.
    const Operation operation = _operations.takeAt(index);
    thread->deleteLater();
    if (operation.code) {
        // Without this, a later operation on the same model could show the old figures.
        _snapshots.remove(key_of(*operation.code));
        Q_EMIT operation_finished(*operation.code, operation.result);
    }
    _show_selected_operation();
    _sync_busy_controls();
    refresh();
    Q_EMIT state_changed();
}

// Locks the controls if the selected model is being worked on or everything is being removed. An
// install of the other model leaves them enabled, and selecting that model locks them, since
// refresh comes through here.
void SemanticModelManagerDialog::_sync_busy_controls()
{
    const SemanticModelCode selected = code();
    bool busy = false;
    bool can_cancel = false;
    for (const Operation& operation : _operations)
        if (operation.code == selected || operation.kind == Kind::RemoveAll) {
            busy = true;
            // After a request the cancel button stays visible but disabled, which shows that the
            // stop is under way.
            can_cancel = can_cancel || (operation.cancellable && !operation.cancel_requested);
        }
    for (QWidget* widget : std::initializer_list<QWidget*>{profile_combo, battery_check, install_button, repair_button,
                                                           remove_button, remove_all_button})
        widget->setEnabled(!busy);
    // Returns the settings to the top, where the cards show the state of the operation.
    if (busy)
        scroll->verticalScrollBar()->setValue(0);
    bool any_cancellable = false;
    for (const Operation& operation : _operations)
        if (operation.code == selected || operation.kind == Kind::RemoveAll)
            any_cancellable = any_cancellable || operation.cancellable;
    cancel_button->setVisible(busy && any_cancellable);
    cancel_button->setEnabled(can_cancel);
    // In the wide layout cancel shares its cell with install and repair, so it has to lie on top
    // to be seen and clicked.
    if (cancel_button->isVisible())
        cancel_button->raise();
}

// Only asks: the worker sees the flag when it next checks, and the operation ends through
// _on_finished. Two marks are set because cancel_requested decides on the GUI thread how the
// outcome is reported, while the atomic flag is what the worker reads.
void SemanticModelManagerDialog::_cancel_selected()
{
    const SemanticModelCode selected = code();
    for (Operation& operation : _operations)
        if ((operation.code == selected || operation.kind == Kind::RemoveAll) && operation.cancellable) {
            operation.cancel_requested = true;
            operation.cancel->store(true);
        }
    cancel_button->setEnabled(false);
}

// Cancels an install or repair of a given model, selected or not. The result tells whether there
// was one to cancel, and is also true when it had already been asked to stop.
bool SemanticModelManagerDialog::cancel_install(SemanticModelCode model)
{
    bool found = false;
    for (Operation& operation : _operations)
        if (operation.code == model && operation.cancellable) {
            operation.cancel_requested = true;
            operation.cancel->store(true);
            found = true;
        }
    if (found && model == code())
        cancel_button->setEnabled(false);
    return found;
}

// False once a cancel was requested, even though the operation may still run for a while.
bool SemanticModelManagerDialog::install_cancellable(SemanticModelCode model) const
{
    for (const Operation& operation : _operations)
        if (operation.code == model && operation.cancellable && !operation.cancel_requested)
            return true;
    return false;
}

// Sets the workers' flags without waiting and without marking the operations as cancelled by the
// user, so their outcome is then taken from what the installer returns.
void SemanticModelManagerDialog::request_stop_all()
{
    for (Operation& operation : _operations)
        if (operation.cancellable)
            operation.cancel->store(true);
}

void SemanticModelManagerDialog::_ask_install(bool repair)
{
    // Read before the box opens, so the model named in the question is the one that gets
    // installed.
    const SemanticModelCode selected = code();
    const SemanticModelSpec& spec = model_spec(selected);
    QPointer<QMessageBox> box = themed_box(
        this, QMessageBox::Question, t(repair ? QStringLiteral("semantic_repair_model") : QStringLiteral("semantic_install_model")),
        fill_pairs(t(repair ? QStringLiteral("semantic_repair_confirm") : QStringLiteral("semantic_install_confirm")),
             {{QStringLiteral("model"), spec.display_name},
              {QStringLiteral("size"), _human_bytes(spec.download_size())},
              {QStringLiteral("ram"), whole_gib(spec.recommended_system_ram)}}));
    box->setInformativeText(t(QStringLiteral("semantic_install_license")));
    box->setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
    // Enter accepts here, unlike in the two removal questions, where the default is No.
    box->setDefaultButton(QMessageBox::Ok);
    const int answer = box->exec();
    delete box.data();
    if (answer == QMessageBox::Ok)
        start_install(selected, repair);
}

void SemanticModelManagerDialog::_ask_remove()
{
    QPointer<QMessageBox> box = themed_box(this, QMessageBox::Question, t(QStringLiteral("semantic_remove_model")),
                                           t(QStringLiteral("semantic_remove_confirm")));
    box->setStandardButtons(QMessageBox::Yes | QMessageBox::No);
    // Enter or Escape leaves the model in place; only an explicit Yes removes it.
    box->setDefaultButton(QMessageBox::No);
    const int answer = box->exec();
    delete box.data();
    if (answer == QMessageBox::Yes)
        start_remove(code());
}

void SemanticModelManagerDialog::_ask_remove_all()
{
    QPointer<QMessageBox> box = themed_box(this, QMessageBox::Question, t(QStringLiteral("semantic_remove_all")),
                                           t(QStringLiteral("semantic_remove_all_confirm")));
    box->setStandardButtons(QMessageBox::Yes | QMessageBox::No);
    box->setDefaultButton(QMessageBox::No);
    const int answer = box->exec();
    delete box.data();
    if (answer == QMessageBox::Yes)
        start_remove_all();
}

// Depends on the selection and the language, so both refresh and retranslate_ui call it. The
// address is kept as a property of the button, so _open_license opens the one in the tooltip.
void SemanticModelManagerDialog::_update_license_button()
{
    const SemanticModelCode selected = code();
    const QUrl url = _semantic_license_url(selected);
    const QString text = fill_pairs(t(QStringLiteral("semantic_model_license_link")),
                              {{QStringLiteral("model"), model_spec(selected).display_name}});
    license_button->setText(text);
    license_button->setAccessibleName(text);
    license_button->setProperty("licenseUrl", url.toString());
    license_button->setToolTip(url.toString());
}

// Tries the browser first. If the address does not qualify, the call reports failure or it throws,
// the address goes to the clipboard and a short notice says so.
void SemanticModelManagerDialog::_open_license()
{
    const QUrl url(license_button->property("licenseUrl").toString());
    // Only a model page on the web leaves the program; anything else is copied as text.
    bool opened = false;
    if (url.isValid() && url.scheme().toLower() == QLatin1String("https")) {
        try {
            opened = open_external_link(url);
        } catch (const std::exception& e) {
            semantic_model_manager_dialog_log.exception(LogLevel::Warning, QStringLiteral("Could not open the model page"), e);
        }
    }
    if (opened)
        return;
    _copy_text(url.toString());
    _show_task_status(t(QStringLiteral("copied_to_clipboard")));
    // Started after the message is shown, because _show_task_status stops this timer.
    _license_status_timer->start();
}

// Writes both settings together whenever either control changes. A failed save is only logged, and
// the controls keep what the user picked.
void SemanticModelManagerDialog::_save_resource_settings()
{
    const QString profile = profile_combo->currentData().toString();
    const bool pause = battery_check->isChecked();
    try {
        update_settings([&](SettingsRecord& settings) {
            settings["semantic_resource_profile"] = profile.toStdString();
            settings["semantic_pause_on_battery"] = pause;
        });
    } catch (const std::exception& e) {
        semantic_model_manager_dialog_log.exception(LogLevel::Warning, QStringLiteral("Could not save the semantic resource settings"), e);
    }
}

// Moves the existing widgets between grid cells and creates nothing, so their state and
// connections survive a change of width. The early return spares the work when the mode stays the
// same.
void SemanticModelManagerDialog::_apply_layout_mode(const QString& mode)
{
    if (mode == _layout_mode)
        return;
    _layout_mode = mode;
    const bool wide = mode == QLatin1String("wide");

    for (QWidget* widget : std::initializer_list<QWidget*>{comparison_title, e5_card, bge_card, license_button})
        comparison_grid->removeWidget(widget);
    // A grid keeps its column stretch after its widgets are gone. Without the reset, going from
    // wide to stacked would leave half the width to an empty second column.
    for (int column = 0; column < 2; ++column)
        comparison_grid->setColumnStretch(column, 0);
    if (wide) {
        comparison_grid->addWidget(comparison_title, 0, 0, 1, 2);
        comparison_grid->addWidget(e5_card, 1, 0);
        comparison_grid->addWidget(bge_card, 1, 1);
        comparison_grid->addWidget(license_button, 2, 0, 1, 2);
        comparison_grid->setColumnStretch(0, 1);
        comparison_grid->setColumnStretch(1, 1);
    } else {
        comparison_grid->addWidget(comparison_title, 0, 0);
        comparison_grid->addWidget(e5_card, 1, 0);
        comparison_grid->addWidget(bge_card, 2, 0);
        comparison_grid->addWidget(license_button, 3, 0);
        comparison_grid->setColumnStretch(0, 1);
    }

    for (QWidget* widget : std::initializer_list<QWidget*>{danger_help, remove_button, remove_all_button})
        danger_grid->removeWidget(widget);
    for (int column = 0; column < 2; ++column)
        danger_grid->setColumnStretch(column, 0);
    if (wide) {
        danger_grid->addWidget(danger_help, 0, 0, 1, 2);
        danger_grid->addWidget(remove_button, 1, 0);
        danger_grid->addWidget(remove_all_button, 1, 1);
        danger_grid->setColumnStretch(0, 1);
        danger_grid->setColumnStretch(1, 1);
    } else {
        danger_grid->addWidget(danger_help, 0, 0);
        danger_grid->addWidget(remove_button, 1, 0);
        danger_grid->addWidget(remove_all_button, 2, 0);
        danger_grid->setColumnStretch(0, 1);
    }

    for (QWidget* widget : std::initializer_list<QWidget*>{install_button, repair_button, cancel_button, close_button})
        action_grid->removeWidget(widget);
    for (int column = 0; column < 2; ++column)
        action_grid->setColumnStretch(column, 0);
    if (wide) {
        // One cell for install, repair and cancel: only one of install and repair shows, and a
        // shown cancel lies on top of it.
        action_grid->addWidget(install_button, 0, 0);
        action_grid->addWidget(repair_button, 0, 0);
        action_grid->addWidget(cancel_button, 0, 0);
        action_grid->addWidget(close_button, 0, 1);
        action_grid->setColumnStretch(0, 1);
        action_grid->setColumnStretch(1, 1);
        cancel_button->raise();
    } else {
        // Each button has its own row here. Hidden ones take up no space, so the rows close up,
        // and a visible cancel sits below install or repair instead of covering it.
        action_grid->addWidget(install_button, 0, 0);
        action_grid->addWidget(repair_button, 1, 0);
        action_grid->addWidget(cancel_button, 2, 0);
        action_grid->addWidget(close_button, 3, 0);
        action_grid->setColumnStretch(0, 1);
    }
    // Deferred to the next turn of the event loop, when the grids have had a chance to place the
    // cards anew.
    QTimer::singleShot(0, this, &SemanticModelManagerDialog::_repaint_cards);
}

void SemanticModelManagerDialog::_repaint_cards()
{
    // The scroll area moves its backing store; stale pixels of the cards must not stay.
    for (QWidget* widget : std::initializer_list<QWidget*>{e5_card, bge_card, comparison, scroll->viewport()})
        widget->update();
    for (_SemanticModelChoiceCard* card : {e5_card, bge_card})
        for (QWidget* part : card->findChildren<QWidget*>())
            part->update();
}

void SemanticModelManagerDialog::changeEvent(QEvent* event)
{
    QDialog::changeEvent(event);
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange)
        QTimer::singleShot(0, this, &SemanticModelManagerDialog::_update_license_button);
}

void SemanticModelManagerDialog::resizeEvent(QResizeEvent* event)
{
    QDialog::resizeEvent(event);
    // Covers a resize event that comes before the constructor has made the controller.
    if (_responsive)
        _responsive->update_width(width());
}

void SemanticModelManagerDialog::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // Applied on every show, after the base class has handled the event, because the frame belongs
    // to a native window that exists by then.
    apply_windows_light_native_frame(this);
}

void SemanticModelManagerDialog::closeEvent(QCloseEvent* event)
{
    // Running operations go on; the window only hides until it is asked for again.
    if (has_running_operation()) {
        event->ignore();
        hide();
        return;
    }
    QDialog::closeEvent(event);
}

// ---------------------------------------------------------------------------------------------

namespace {

// Created on first use, so it does not depend on the order in which static objects are set up. It
// stays empty until a factory is set, and until then no dialog can be made.
SemanticModelManagerFactory& factory()
{
    static SemanticModelManagerFactory instance;
    return instance;
}

// The QPointer turns null by itself when the dialog is destroyed, so the next request builds a new
// one instead of returning a dangling pointer.
QPointer<SemanticModelManagerDialog>& shared_dialog()
{
    static QPointer<SemanticModelManagerDialog> dialog;
    return dialog;
}

} // namespace

// Belongs to the application object and goes with it; the QPointer notices that, and a later call
// makes a new one. Receivers can connect here before any dialog exists.
SemanticModelManagerNotifier* semantic_model_manager_notifier()
{
    static QPointer<SemanticModelManagerNotifier> notifier;
    if (!notifier)
        notifier = new SemanticModelManagerNotifier(QCoreApplication::instance());
    return notifier;
}

// Builds the dialog on the first request and returns the same one afterwards. The result is null
// if no factory is set or the factory returns null, so callers have to check.
SemanticModelManagerDialog* get_semantic_model_manager_dialog()
{
    if (!shared_dialog() && factory()) {
        shared_dialog() = factory()();
        // Sent once for each dialog, after it has been stored, so a receiver that asks for the
        // existing dialog gets this one.
        if (shared_dialog())
            Q_EMIT semantic_model_manager_notifier()->created(shared_dialog());
    }
    return shared_dialog();
}

// Never builds a dialog, which suits callers that only want to know whether one is there, for
// example to ask about running operations.
SemanticModelManagerDialog* existing_semantic_model_manager_dialog()
{
    return shared_dialog();
}

// The next request uses the new factory. A dialog that already exists is forgotten here but not
// deleted.
void set_semantic_model_manager_factory(SemanticModelManagerFactory make)
{
    factory() = std::move(make);
    shared_dialog() = nullptr;
}

// Registers the standard dialog without building it. It is made without an installer, so its
// constructor creates one of its own.
void install_semantic_model_manager_factory()
{
    set_semantic_model_manager_factory([] { return new SemanticModelManagerDialog; });
}

} // namespace velmoran
