#include "ui/pages/settings_page.h"

#include "app_info.h"
#include "core/i18n.h"
#include "ui/components/dialog_primitives.h"
#include "ui/components/semantic_beta.h"
#include "ui/external_links.h"
#include "util/json_text.h"
#include "util/text.h"

#include <QBoxLayout>
#include <QComboBox>
#include <QEvent>
#include <QFont>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QUrl>

#include <algorithm>

namespace velmoran {

namespace {

QPushButton* make_button(QWidget* parent, const char* object_name)
{
    auto* button = new QPushButton(parent);
    button->setObjectName(QString::fromLatin1(object_name));
    button->setMinimumHeight(36);
    return button;
}

void fix_about_button(QPushButton* button, int width)
{
    button->setFixedSize(width, 36);
    button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QLabel* muted_label(QWidget* parent, const char* object_name = "settingsValueMuted")
{
    auto* label = new QLabel(parent);
    label->setObjectName(QString::fromLatin1(object_name));
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

} // namespace

// ---- SettingsRow -------------------------------------------------------------------------------

SettingsRow::SettingsRow(QLabel* label, QWidget* control, bool last, int gap, bool top_border,
                         std::optional<int> label_width, QWidget* parent)
    : QFrame(parent), _label(label), _control(control), _gap(gap > 0 ? gap : 16)
{
    setObjectName(QStringLiteral("settingsRow"));
    setProperty("last", last);
    setProperty("topBorder", top_border);
    _grid = new QGridLayout(this);
    _grid->setContentsMargins(0, top_border ? 10 : 0, 0, 0);
    _grid->setVerticalSpacing(0);
    _label->setParent(this);
    _control->setParent(this);
    _label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    if (label_width)
        _label->setFixedWidth(*label_width);
    _apply_layout();
}

void SettingsRow::set_compact(bool compact)
{
    if (compact == _compact)
        return;
    _compact = compact;
    _apply_layout();
}

void SettingsRow::_apply_layout()
{
    _grid->removeWidget(_label);
    _grid->removeWidget(_control);
    _grid->setColumnStretch(0, 0);
    _grid->setColumnStretch(1, 0);
    if (_compact) {
        _grid->setHorizontalSpacing(0);
        _grid->setVerticalSpacing(8);
        _grid->addWidget(_label, 0, 0, Qt::AlignLeft | Qt::AlignTop);
        _grid->addWidget(_control, 1, 0, Qt::AlignLeft | Qt::AlignTop);
    } else {
        _grid->setHorizontalSpacing(_gap);
        _grid->setVerticalSpacing(0);
        _grid->setColumnStretch(0, 1);
        // Side by side, the label's line and the control share one middle.
        _grid->addWidget(_label, 0, 0, Qt::AlignLeft | Qt::AlignVCenter);
        _grid->addWidget(_control, 0, 1, Qt::AlignRight | Qt::AlignVCenter);
    }
    _grid->invalidate();
    setFixedHeight(sizeHint().height());
}

// ---- SettingsComboFrame ------------------------------------------------------------------------

SettingsComboFrame::SettingsComboFrame(QComboBox* combo, QWidget* parent) : QFrame(parent), _combo(combo)
{
    setObjectName(QStringLiteral("settingsComboFrame"));
    setProperty("focusVisible", false);
    setFocusPolicy(Qt::NoFocus);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(combo);
    setFixedSize(combo->size());
    combo->installEventFilter(this);
}

bool SettingsComboFrame::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == _combo && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) {
        setProperty("focusVisible", event->type() == QEvent::FocusIn);
        refresh_dynamic_style(this);
        update();
    }
    return QFrame::eventFilter(watched, event);
}

// ---- SettingsPage: construction ----------------------------------------------------------------

const QList<QPair<QString, QString>>& SettingsPage::LANGUAGE_OPTIONS()
{
    static const QList<QPair<QString, QString>> options = {
        {QStringLiteral("English"), QStringLiteral("en")},
        {QStringLiteral("Türkçe"), QStringLiteral("tr")},
        {QStringLiteral("Español"), QStringLiteral("es")},
        {QStringLiteral("Deutsch"), QStringLiteral("de")},
        {QStringLiteral("Français"), QStringLiteral("fr")},
        {QStringLiteral("中文"), QStringLiteral("zh")},
        {QStringLiteral("日本語"), QStringLiteral("ja")},
        {QStringLiteral("Русский"), QStringLiteral("ru")},
    };
    return options;
}

QFrame* SettingsPage::_build_section(QVBoxLayout* parent_layout, QLabel** title, int spacing)
{
    auto* section = new QFrame(content_container);
    section->setObjectName(QStringLiteral("settingsSection"));
    auto* layout = new QVBoxLayout(section);
    layout->setContentsMargins(22, 20, 22, 22);
    layout->setSpacing(spacing);
    if (title) {
        *title = new QLabel(section);
        (*title)->setObjectName(QStringLiteral("settingsSectionTitle"));
        (*title)->setTextFormat(Qt::PlainText);
        QFont font = (*title)->font();
        font.setPointSizeF(10);
        font.setWeight(QFont::DemiBold);
        font.setLetterSpacing(QFont::AbsoluteSpacing, 1.0);
        (*title)->setFont(font);
        layout->addWidget(*title);
    }
    parent_layout->addWidget(section);
    return section;
}

SettingsRow* SettingsPage::_build_setting_row(const QString& label_key, QWidget* control, bool last, int gap,
                                              bool top_border, std::optional<int> label_width)
{
    auto* label = new QLabel(label_key);
    label->setObjectName(QStringLiteral("settingsRowLabel"));
    label->setTextFormat(Qt::PlainText);
    auto* row = new SettingsRow(label, control, last, gap, top_border, label_width);
    _row_labels.insert(label_key, label);
    _row_widgets.insert(label_key, row);
    _rows << row;
    return row;
}

SettingsPage::SettingsPage(QWidget* parent) : QWidget(parent)
{
    qRegisterMetaType<OcrComponentPayload>();
    qRegisterMetaType<SemanticComponentPayload>();
    qRegisterMetaType<CacheCleanupPayload>();
    setObjectName(QStringLiteral("settingsPage"));
    setAttribute(Qt::WA_StyledBackground, true);
    setMinimumSize(420, 520);
    settings = load_settings();
    i18n = &I18n::instance();
    _init_lifeline();

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);
    scroll_area = new QScrollArea(this);
    scroll_area->setWidgetResizable(true);
    scroll_area->setFrameShape(QFrame::NoFrame);
    scroll_area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    root->addWidget(scroll_area, 1);

    auto* scroll_content = new QWidget(scroll_area);
    scroll_content->setObjectName(QStringLiteral("settingsScrollContent"));
    auto* content_layout = new QVBoxLayout(scroll_content);
    content_layout->setContentsMargins(40, 32, 40, 32);
    content_layout->setSpacing(0);
    content_layout->addStretch(1);
    auto* centring = new QHBoxLayout();
    centring->addStretch(1);
    content_container = new QWidget(scroll_content);
    content_container->setObjectName(QStringLiteral("settingsContentContainer"));
    content_container->setMinimumWidth(300);
    content_container->setMaximumWidth(760);
    content_container->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    centring->addWidget(content_container);
    centring->addStretch(1);
    content_layout->addLayout(centring);
    content_layout->addStretch(1);
    scroll_area->setWidget(scroll_content);

    auto* column = new QVBoxLayout(content_container);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(18);
    title_label = new QLabel(content_container);
    title_label->setObjectName(QStringLiteral("settingsPageTitle"));
    title_label->setTextFormat(Qt::PlainText);
    column->addWidget(title_label);

    // Appearance: the interface language.
    QFrame* appearance = _build_section(column, &appearance_title, 14);
    language_selector = new QComboBox();
    language_selector->setObjectName(QStringLiteral("settingsComboBox"));
    language_selector->setFixedSize(180, 36);
    for (const auto& [label, code] : LANGUAGE_OPTIONS())
        language_selector->addItem(label, code);
    language_selector_frame = new SettingsComboFrame(language_selector);
    appearance->layout()->addWidget(
        _build_setting_row(QStringLiteral("language"), language_selector_frame, true, 20, false, _row_label_width));
    _set_combo_data(language_selector, json::string_or(settings.value("language", json::Json()), QStringLiteral("en")));
    connect(language_selector, &QComboBox::currentIndexChanged, this, &SettingsPage::_handle_language_changed);

    // OCR component.
    ocr_section = _build_section(column, &ocr_section_title, 12);
    ocr_status_value = muted_label(ocr_section);
    ocr_error_value = muted_label(ocr_section);
    ocr_error_value->setVisible(false);
    ocr_section->layout()->addWidget(ocr_status_value);
    ocr_section->layout()->addWidget(ocr_error_value);
    ocr_button_layout = new QBoxLayout(QBoxLayout::LeftToRight);
    ocr_button_layout->setContentsMargins(0, 4, 0, 0);
    ocr_button_layout->setSpacing(8);
    ocr_install_button = make_button(ocr_section, "settingsLinkButton");
    ocr_repair_button = make_button(ocr_section, "settingsLinkButton");
    ocr_remove_button = make_button(ocr_section, "settingsResetButton");
    // Left-aligned, so that stacked buttons keep their own width.
    for (QPushButton* button : {ocr_install_button, ocr_repair_button, ocr_remove_button})
        ocr_button_layout->addWidget(button, 0, Qt::AlignLeft);
    ocr_button_layout->addStretch(1);
    static_cast<QVBoxLayout*>(ocr_section->layout())->addLayout(ocr_button_layout);
    connect(ocr_install_button, &QPushButton::clicked, this, [this] { _handle_ocr_install_clicked(false); });
    connect(ocr_repair_button, &QPushButton::clicked, this, [this] { _handle_ocr_install_clicked(true); });
    connect(ocr_remove_button, &QPushButton::clicked, this, &SettingsPage::_handle_ocr_remove_clicked);

    // Semantic models.
    QFrame* semantic = _build_section(column, nullptr, 12);
    auto* semantic_title_row = new QHBoxLayout();
    semantic_title_row->setSpacing(8);
    semantic_section_title = new QLabel(semantic);
    semantic_section_title->setObjectName(QStringLiteral("settingsSectionTitle"));
    semantic_section_title->setTextFormat(Qt::PlainText);
    semantic_section_title->setWordWrap(true);
    semantic_section_title->setMinimumWidth(0);
    semantic_section_title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Maximum);
    {
        QFont font = semantic_section_title->font();
        font.setPointSizeF(10);
        font.setWeight(QFont::DemiBold);
        font.setLetterSpacing(QFont::AbsoluteSpacing, 1.0);
        semantic_section_title->setFont(font);
    }
    semantic_beta_badge = new SemanticBetaBadge(semantic);
    semantic_title_row->addWidget(semantic_section_title, 1);
    semantic_title_row->addWidget(semantic_beta_badge, 0, Qt::AlignVCenter);
    static_cast<QVBoxLayout*>(semantic->layout())->addLayout(semantic_title_row);
    semantic_status_value = muted_label(semantic, "semanticMutedLabel");
    semantic->layout()->addWidget(semantic_status_value);
    semantic_manage_button = make_button(semantic, "settingsLinkButton");
    semantic_manage_button->setProperty("semanticPrimary", true);
    static_cast<QVBoxLayout*>(semantic->layout())->addWidget(semantic_manage_button, 0, Qt::AlignLeft);
    connect(semantic_manage_button, &QPushButton::clicked, this, &SettingsPage::_handle_semantic_manage_clicked);

    // Storage and cache clean-up.
    QFrame* storage = _build_section(column, &storage_section_title, 12);
    cache_cleanup_help = muted_label(storage);
    cache_usage_value = muted_label(storage);
    storage->layout()->addWidget(cache_cleanup_help);
    storage->layout()->addWidget(cache_usage_value);
    clear_cache_button = make_button(storage, "settingsLinkButton");
    clear_cache_button->setSizePolicy(QSizePolicy::MinimumExpanding, QSizePolicy::Fixed);
    static_cast<QVBoxLayout*>(storage->layout())->addWidget(clear_cache_button, 0, Qt::AlignLeft);
    connect(clear_cache_button, &QPushButton::clicked, this, &SettingsPage::_handle_clear_cache_clicked);

    // About.
    QFrame* about = _build_section(column, &about_title, 14);
    auto* about_layout = static_cast<QVBoxLayout*>(about->layout());
    version_value = muted_label(about);
    version_value->setWordWrap(false);
    version_value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    version_value->setSizePolicy(QSizePolicy::MinimumExpanding, QSizePolicy::Preferred);
    about_layout->addWidget(
        _build_setting_row(QStringLiteral("app_version"), version_value, false, 20, false, _row_label_width));
    about_layout->addSpacing(8);
    check_updates_button = make_button(nullptr, "settingsLinkButton");
    fix_about_button(check_updates_button, 248);
    about_layout->addWidget(
        _build_setting_row(QStringLiteral("updates"), check_updates_button, false, 20, true, _row_label_width));
    about_layout->addSpacing(10);
    links_group = new QFrame();
    links_group->setObjectName(QStringLiteral("settingsLinksGroup"));
    links_group->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    settings_link_layout = new QBoxLayout(QBoxLayout::LeftToRight, links_group);
    settings_link_layout->setContentsMargins(0, 0, 0, 0);
    settings_link_layout->setSpacing(8);
    website_button = make_button(links_group, "settingsLinkButton");
    donate_button = make_button(links_group, "settingsLinkButton");
    x_button = make_button(links_group, "settingsLinkButton");
    fix_about_button(website_button, 120);
    fix_about_button(donate_button, 120);
    fix_about_button(x_button, 132);
    settings_link_layout->addWidget(website_button);
    settings_link_layout->addWidget(donate_button);
    settings_link_layout->addWidget(x_button);
    about_layout->addWidget(_build_setting_row(QStringLiteral("links"), links_group, false, 20, true, _row_label_width));
    about_layout->addSpacing(8);
    rate_store_button = make_button(nullptr, "settingsLinkButton");
    fix_about_button(rate_store_button, 248);
    QWidget* rate_store_row = _build_setting_row(QStringLiteral("rate_velmoran_store"), rate_store_button, false, 20,
                                                 true, std::max(_row_label_width, 280));
    about_layout->addWidget(rate_store_row);
#ifdef Q_OS_WIN
    about_layout->addSpacing(8);
#else
    // The store is a Windows shop: elsewhere the row would send the user to a page of no use.
    rate_store_row->hide();
#endif
    reset_all_button = make_button(nullptr, "settingsResetButton");
    fix_about_button(reset_all_button, 248);
    about_layout->addWidget(
        _build_setting_row(QStringLiteral("reset_all_data"), reset_all_button, true, 20, true, _row_label_width));
    column->addStretch(1);

    connect(check_updates_button, &QPushButton::clicked, this, &SettingsPage::check_updates_requested);
    connect(website_button, &QPushButton::clicked, this,
            [this] { open_link_for_user(this, QUrl(QString::fromUtf8(app_info::PUBLISHER_WEBSITE))); });
    connect(donate_button, &QPushButton::clicked, this,
            [this] { open_link_for_user(this, QUrl(QString::fromUtf8(app_info::DONATE_URL))); });
    connect(x_button, &QPushButton::clicked, this,
            [this] { open_link_for_user(this, QUrl(QString::fromUtf8(app_info::PUBLISHER_X_URL))); });
    connect(rate_store_button, &QPushButton::clicked, this, [] {
        // The link rule refuses the store's own scheme, so its web page is what opens.
        if (!open_external_link(QUrl(QString::fromUtf8(app_info::MICROSOFT_STORE_REVIEW_URL))))
            open_external_link(QUrl(QString::fromUtf8(app_info::MICROSOFT_STORE_WEB_URL)));
    });
    connect(reset_all_button, &QPushButton::clicked, this, &SettingsPage::_handle_reset_all_clicked);

    connect(i18n, &I18n::language_changed, this, &SettingsPage::retranslate_ui);
    connect(this, &SettingsPage::component_status_ready, this, &SettingsPage::_apply_component_status,
            Qt::QueuedConnection);
    connect(this, &SettingsPage::cache_cleanup_finished, this, &SettingsPage::_handle_cache_cleanup_finished,
            Qt::QueuedConnection);
    connect(this, &SettingsPage::_ocr_availability_probed, this, &SettingsPage::ocr_state_changed,
            Qt::QueuedConnection);
    retranslate_ui();
}

// ---- Main window contract ----------------------------------------------------------------------

void SettingsPage::refresh()
{
    ++_refresh_calls;
    settings = load_settings();
    _set_combo_data(language_selector, json::string_or(settings.value("language", json::Json()), QStringLiteral("en")));
    _show_version();
    _render_component_statuses();
    request_component_status_refresh(false);
    _refresh_cache_usage();
}

void SettingsPage::set_update_check_busy(bool busy)
{
    _checking_updates = busy;
    check_updates_button->setEnabled(!busy);
    check_updates_button->setText(
        i18n->t(busy ? QStringLiteral("checking_for_updates") : QStringLiteral("check_for_updates")));
}

// ---- Language ----------------------------------------------------------------------------------

void SettingsPage::_set_combo_data(QComboBox* combo, const QString& value)
{
    const int index = combo->findData(value);
    if (index >= 0)
        combo->setCurrentIndex(index);
}

void SettingsPage::_handle_language_changed(int index)
{
    QString code = language_selector->itemData(index).toString();
    if (code.isEmpty())
        code = QStringLiteral("en");
    update_settings([&code](SettingsRecord& record) { record["language"] = json::to_utf8(code); });
    settings["language"] = json::to_utf8(code);
    i18n->load(code);
}

// ---- Texts -------------------------------------------------------------------------------------

QString SettingsPage::_tr(const QString& key, const QMap<QString, QString>& values) const
{
    const QString pattern = i18n->t(key);
    if (values.isEmpty() || pattern == key)
        return pattern;
    return text::format_named(pattern, values).value_or(pattern);
}

void SettingsPage::_set_section_title(QLabel* label, const QString& key)
{
    label->setText(text::upper(i18n->t(key)));
}

void SettingsPage::_show_version()
{
    const auto found = settings.find("app_version");
    version_value->setText(found != settings.end() && found->is_string()
                               ? QString::fromStdString(found->get<std::string>())
                               : i18n->t(QStringLiteral("unknown")));
}

void SettingsPage::retranslate_ui()
{
    title_label->setText(i18n->t(QStringLiteral("settings")));
    _set_section_title(appearance_title, QStringLiteral("appearance"));
    _set_section_title(ocr_section_title, QStringLiteral("ocr_settings_title"));
    _set_section_title(semantic_section_title, QStringLiteral("semantic_settings_title"));
    _set_section_title(storage_section_title, QStringLiteral("storage"));
    _set_section_title(about_title, QStringLiteral("about"));
    semantic_beta_badge->retranslate_ui();
    cache_cleanup_help->setText(i18n->t(QStringLiteral("cache_cleanup_help")));
    for (auto it = _row_labels.cbegin(); it != _row_labels.cend(); ++it)
        it.value()->setText(i18n->t(it.key()));
    language_selector->setAccessibleName(i18n->t(QStringLiteral("language")));
    website_button->setText(i18n->t(QStringLiteral("website")));
    donate_button->setText(i18n->t(QStringLiteral("donate")));
    x_button->setText(QStringLiteral("X ") + QString::fromUtf8(app_info::PUBLISHER_X_HANDLE));
    rate_store_button->setText(i18n->t(QStringLiteral("rate_velmoran_store_button")));
    reset_all_button->setText(i18n->t(QStringLiteral("reset_all")));
    clear_cache_button->setText(
        i18n->t(_cache_cleanup_running ? QStringLiteral("clearing_cache") : QStringLiteral("clear_cache")));
    check_updates_button->setText(
        i18n->t(_checking_updates ? QStringLiteral("checking_for_updates") : QStringLiteral("check_for_updates")));
    ocr_install_button->setText(i18n->t(QStringLiteral("ocr_install_button")));
    ocr_repair_button->setText(i18n->t(QStringLiteral("ocr_repair_button")));
    ocr_remove_button->setText(i18n->t(QStringLiteral("ocr_remove_button")));
    semantic_manage_button->setText(i18n->t(QStringLiteral("semantic_manage_models")));
    _show_version();
    _render_component_statuses();
    _refresh_cache_usage();
    _update_responsive_rows();
}

// ---- Layout ------------------------------------------------------------------------------------

void SettingsPage::_update_responsive_rows()
{
    // A page that was never shown has no real geometry yet; its show lays it out.
    if (!isVisible())
        return;
    int available = 0;
    for (const int candidate : {content_container->width(), scroll_area->viewport()->width() - 80})
        if (candidate > 0)
            available = std::max(available, candidate);
    if (available <= 0)
        return;
    settings_link_layout->setDirection(available < 500 ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight);
    links_group->adjustSize();
    ocr_button_layout->setDirection(available < 620 ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight);
    for (SettingsRow* row : std::as_const(_rows)) {
        row->set_compact(available < 620);
        row->setFixedHeight(row->sizeHint().height());
    }
}

void SettingsPage::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    _update_responsive_rows();
}

void SettingsPage::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    request_component_status_refresh(false);
    _update_responsive_rows();
    QTimer::singleShot(0, this, &SettingsPage::_update_responsive_rows);
}

} // namespace velmoran
