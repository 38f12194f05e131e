#include "ui/pages/settings_page.h"

#include "core/i18n.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace velmoran {

SettingsPage::SettingsPage(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("settingsPage"));
    setAttribute(Qt::WA_StyledBackground, true);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(32, 32, 32, 32);
    layout->setSpacing(16);
    _title = new QLabel(this);
    _title->setObjectName(QStringLiteral("dialogTitle"));
    _title->setTextFormat(Qt::PlainText);
    layout->addWidget(_title);
    _update_button = new QPushButton(this);
    _update_button->setObjectName(QStringLiteral("dialogPrimaryButton"));
    _update_button->setMinimumHeight(36);
    layout->addWidget(_update_button, 0, Qt::AlignLeft);
    layout->addStretch(1);
    connect(_update_button, &QPushButton::clicked, this, [this] {
        if (!_busy)
            Q_EMIT check_updates_requested();
    });
    connect(&I18n::instance(), &I18n::language_changed, this, &SettingsPage::_retranslate_ui);
    _retranslate_ui();
}

void SettingsPage::set_update_check_busy(bool busy)
{
    _busy = busy;
    _update_button->setEnabled(!busy);
    _retranslate_ui();
}

void SettingsPage::refresh()
{
    ++_refresh_count;
    _retranslate_ui();
}

void SettingsPage::_retranslate_ui()
{
    I18n& i18n = I18n::instance();
    _title->setText(i18n.t(QStringLiteral("settings")));
    _update_button->setText(
        i18n.t(_busy ? QStringLiteral("checking_for_updates") : QStringLiteral("check_for_updates")));
}

} // namespace velmoran
