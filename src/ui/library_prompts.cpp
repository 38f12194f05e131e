/*
 * Builds the modal message boxes that ask or tell the user about duplicates, losses and locked
 * files. Each function fills a box on the stack, styles it, and blocks in exec() until it is
 * closed, so they belong on the GUI thread. The two that ask return true only for a click on their
 * confirming button. install_library_prompts registers two of them as callbacks for the library
 * code.
 */
#include "ui/library_prompts.h"

#include "core/i18n.h"
#include "core/library_manager.h"
#include "core/log.h"
#include "core/popup_theme_hook.h"
#include "util/text.h"

#include <QMessageBox>
#include <QPushButton>

namespace velmoran {

namespace {

const Logger library_prompts_log(QStringLiteral("ui.library_prompts"));



// A box whose styling fails is shown unstyled.
void style_popup(QMessageBox* box)
{
    // Styling is optional, so a failure is logged at debug level and must not stop the question
    // from being asked.
    try {
        apply_popup_theme_hook(box);
    } catch (const std::exception& failure) {
        library_prompts_log.exception(LogLevel::Debug, QStringLiteral("Popup styling failed; the box is shown unstyled"), failure);
    }
}

} // namespace

namespace {

// Both duplicate boxes name the stored title in plain text: it comes from the PDF.
void prepare_duplicate_box(QMessageBox& box, QMessageBox::Icon icon, const QString& message_key,
                           const QString& display_title)
{
    box.setIcon(icon);
    box.setWindowTitle(tr_key(QStringLiteral("duplicate_pdf_title")));
    box.setTextFormat(Qt::PlainText);
    const QString pattern = tr_key(message_key);
    // If the title cannot be filled in, the raw pattern is shown in place of an empty box.
    box.setText(text::format_named(pattern, {{QStringLiteral("title"), display_title}}).value_or(pattern));
}

} // namespace

bool ask_add_duplicate_pdf(QWidget* parent, const QString& display_title)
{
    QMessageBox box(parent);
    prepare_duplicate_box(box, QMessageBox::Question, QStringLiteral("duplicate_pdf_message"), display_title);
    QPushButton* add = box.addButton(tr_key(QStringLiteral("duplicate_pdf_add")), QMessageBox::AcceptRole);
    QPushButton* cancel = box.addButton(tr_key(QStringLiteral("duplicate_pdf_cancel")), QMessageBox::RejectRole);
    // Enter, Escape and closing the window all lead to cancel, so a duplicate is added only by a
    // deliberate choice.
    box.setDefaultButton(cancel);
    box.setEscapeButton(cancel);
    style_popup(&box);
    box.exec();
    // For custom buttons the return value of exec() is not a usable answer, so the clicked button
    // is compared instead.
    return box.clickedButton() == add;
}

void tell_duplicate_in_project(QWidget* parent, const QString& display_title)
{
    QMessageBox box(parent);
    prepare_duplicate_box(box, QMessageBox::Information, QStringLiteral("duplicate_pdf_in_project_message"),
                          display_title);
    box.setStandardButtons(QMessageBox::Ok);
    style_popup(&box);
    box.exec();
}

// The caller passes texts ready for display; only the cancel label is looked up here. As in
// ask_add_duplicate_pdf, cancel is both the default and the escape button, so nothing is lost by a
// stray key.
bool confirm_loss(QWidget* parent, const QString& title, const QString& text, const QString& detail,
                  const QString& confirm_label)
{
    QMessageBox box(parent);
    box.setIcon(QMessageBox::Warning);
    box.setWindowTitle(title);
    box.setTextFormat(Qt::PlainText);
    box.setText(text);
    box.setInformativeText(detail);
    QPushButton* confirm = box.addButton(confirm_label, QMessageBox::DestructiveRole);
    QPushButton* cancel = box.addButton(tr_key(QStringLiteral("cancel")), QMessageBox::RejectRole);
    box.setDefaultButton(cancel);
    box.setEscapeButton(cancel);
    style_popup(&box);
    box.exec();
    return box.clickedButton() == confirm;
}

void warn_locked_source_file(QWidget* parent)
{
    QMessageBox box(parent);
    box.setIcon(QMessageBox::Warning);
    box.setWindowTitle(tr_key(QStringLiteral("delete_source_title")));
    box.setTextFormat(Qt::PlainText);
    box.setText(tr_key(QStringLiteral("delete_source_removed_file_locked")));
    box.setStandardButtons(QMessageBox::Ok);
    style_popup(&box);
    box.exec();
}

void install_library_prompts()
{
    // The initialiser is positional: the duplicate question first, then the locked-file warning.
    // The other two prompts are not registered.
    set_library_prompts({&ask_add_duplicate_pdf, &warn_locked_source_file});
}

} // namespace velmoran
