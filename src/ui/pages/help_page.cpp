#include "ui/pages/help_page.h"

#include "core/i18n.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace velmoran {

HelpPage::HelpPage(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("helpPage"));
    setAttribute(Qt::WA_StyledBackground, true);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(32, 32, 32, 32);
    layout->setSpacing(16);
    _title = new QLabel(this);
    _title->setObjectName(QStringLiteral("dialogTitle"));
    _title->setTextFormat(Qt::PlainText);
    layout->addWidget(_title);
    _donate_button = new QPushButton(this);
    _donate_button->setObjectName(QStringLiteral("dialogPrimaryButton"));
    _donate_button->setMinimumHeight(36);
    layout->addWidget(_donate_button, 0, Qt::AlignLeft);
    layout->addStretch(1);
    connect(_donate_button, &QPushButton::clicked, this, &HelpPage::donate_requested);
    connect(&I18n::instance(), &I18n::language_changed, this, &HelpPage::_retranslate_ui);
    _retranslate_ui();
}

void HelpPage::_retranslate_ui()
{
    I18n& i18n = I18n::instance();
    _title->setText(i18n.t(QStringLiteral("help")));
    _donate_button->setText(i18n.t(QStringLiteral("donate")));
}

} // namespace velmoran
