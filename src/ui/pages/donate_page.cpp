#include "ui/pages/donate_page.h"

#include "core/i18n.h"

#include <QLabel>
#include <QVBoxLayout>

namespace velmoran {

DonatePage::DonatePage(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("donatePage"));
    setAttribute(Qt::WA_StyledBackground, true);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(32, 32, 32, 32);
    _title = new QLabel(this);
    _title->setObjectName(QStringLiteral("dialogTitle"));
    _title->setTextFormat(Qt::PlainText);
    layout->addWidget(_title);
    layout->addStretch(1);
    connect(&I18n::instance(), &I18n::language_changed, this, &DonatePage::_retranslate_ui);
    _retranslate_ui();
}

void DonatePage::_retranslate_ui()
{
    _title->setText(I18n::instance().t(QStringLiteral("donate")));
}

} // namespace velmoran
