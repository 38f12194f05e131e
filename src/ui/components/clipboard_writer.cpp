/*
 * Puts copied text on the clipboard through one process-wide, replaceable writer, and reports a
 * refused write or a thrown std::exception as a logged false.
 */
#include "ui/components/clipboard_writer.h"

#include "core/log.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

namespace velmoran {

namespace {

const Logger clipboard_writer_log(QStringLiteral("ui.clipboard_writer"));

// Starts out empty, and an empty function means Qt's clipboard, which is why write_clipboard()
// tests the writer before calling it.
ClipboardWriter& installed_writer()
{
    static ClipboardWriter writer;
    return writer;
}

} // namespace

bool write_qt_clipboard(const QString& plain, const QString& html)
{
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard)
        return false;
    if (html.isEmpty()) {
        clipboard->setText(plain);
    } else {
        auto* data = new QMimeData;
        data->setText(plain);
        data->setHtml(html);
        // The clipboard takes ownership of the QMimeData, so it must not be deleted here.
        clipboard->setMimeData(data);
    }
    return clipboard->text() == plain;
}

bool write_clipboard(const QString& plain, const QString& html)
{
    try {
        const ClipboardWriter& writer = installed_writer();
        const bool written = writer ? writer(plain, html) : write_qt_clipboard(plain, html);
        if (!written)
            clipboard_writer_log.warning(QStringLiteral("The clipboard did not take the copied text."));
        return written;
    } catch (const std::exception& e) {
        clipboard_writer_log.exception(LogLevel::Warning, QStringLiteral("Clipboard write failed."), e);
        return false;
    }
}

void set_clipboard_writer(ClipboardWriter writer)
{
    installed_writer() = std::move(writer);
}

} // namespace velmoran
