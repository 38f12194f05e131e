#pragma once

#include <QMessageBox>
#include <QString>

#include <exception>

class QWidget;

// Shared by the settings page's translation units; not part of the page's interface.
namespace velmoran::settings_page_internal {

// A failure's text as the page shows it: our own errors' message, anything else its what().
QString failure_text(const std::exception& e);

// A modal box over the page, themed, its message as plain text, with one OK button.
void show_box(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& message);

} // namespace velmoran::settings_page_internal
