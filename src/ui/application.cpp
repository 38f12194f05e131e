/*
 * Keeps exceptions out of the Qt event loop and answers Qt's lookups for a few built-in texts from
 * the program's own tables. The Application constructor installs the translator, so it is in place
 * before any window can be built.
 */
#include "ui/application.h"

#include "core/error_handler.h"
#include "core/i18n.h"

#include <QTranslator>

#include <exception>

namespace velmoran {

namespace {

// The toolkit ships no tables of its own here: the texts it draws itself come from ours.
class ToolkitTextTranslator : public QTranslator {
public:
    using QTranslator::QTranslator;
    // QTranslator counts as empty until a catalogue is loaded, and installTranslator() then
    // returns false and sends no LanguageChange event. The texts here come from code, so the
    // answer is fixed.
    bool isEmpty() const override { return false; }

    QString translate(const char* context, const char* source, const char* disambiguation = nullptr,
                      int n = -1) const override
    {
        Q_UNUSED(disambiguation);
        Q_UNUSED(n);
        struct Entry {
            const char* context;
            const char* source;
            const char* key;
            bool ellipsis;
            bool mnemonic; // the toolkit's own text gives the button a keyboard shortcut
        };
        static const Entry entries[] = {{"QMessageBox", "Show Details...", "show_details", true, false},
                                        {"QMessageBox", "Hide Details...", "hide_details", true, false},
                                        {"QPlatformTheme", "OK", "ok", false, false},
                                        {"QPlatformTheme", "Cancel", "cancel", false, false},
                                        {"QPlatformTheme", "&Yes", "yes", false, true},
                                        {"QPlatformTheme", "&No", "no", false, true}};
        // A null QString means "no translation": Qt goes on to the next translator and finally to
        // the source text.
        if (!context || !source)
            return {};
        for (const Entry& entry : entries) {
            if (qstrcmp(context, entry.context) != 0 || qstrcmp(source, entry.source) != 0)
                continue;
            const QString key = QString::fromLatin1(entry.key);
            const QString text = I18n::instance().t(key);
            // A text equal to its key is taken as a missing entry, so Qt's own wording stays
            // instead of a raw key such as "show_details".
            if (text == key)
                return {};
            // "Yes" becomes "&Yes", while a text that already carries an ampersand keeps its own
            // shortcut letter.
            if (entry.mnemonic && !text.contains(u'&'))
                return u'&' + text;
            return entry.ellipsis ? text + QChar(0x2026) : text;
        }
        return {};
    }
};

} // namespace

void install_toolkit_texts(QCoreApplication& app)
{
    static const QString name = QStringLiteral("velmoranToolkitTexts");
    // The object name marks an earlier installation, so a second call adds no second translator.
    if (app.findChild<QTranslator*>(name, Qt::FindDirectChildrenOnly))
        return;
    auto* translator = new ToolkitTextTranslator(&app);
    translator->setObjectName(name);
    QCoreApplication::installTranslator(translator);
}

Application::Application(int& argc, char** argv) : QApplication(argc, argv)
{
    install_toolkit_texts(*this);
}

bool Application::notify(QObject* receiver, QEvent* event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        // current_exception() is valid only inside the handler. The event is then reported as not
        // handled.
        error_handler::global_exception_handler(std::current_exception());
    }
    return false;
}

} // namespace velmoran
