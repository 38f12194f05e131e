#pragma once

// Shared pieces of the workspace tests: a project with linked sources on the real database, the
// last toast the workspace showed, the settings entry of the tag colours, and acting inside a
// modal dialog or menu while it runs.

#include "config/config_manager.h"
#include "core/citation_test_db.h"
#include "core/i18n.h"
#include "core/library_manager.h"
#include "core/project_manager.h"
#include "ui/components/toast_notification.h"
#include "ui/pages/project_view.h"

#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QTest>
#include <QTimer>

#include <functional>

namespace velmoran::test {

inline QString tr_text(const char* key)
{
    return I18n::instance().t(QString::fromLatin1(key));
}

inline qint64 make_project(const QString& name, const QString& style = QStringLiteral("APA7"),
                           const QString& language = QStringLiteral("en"))
{
    return ProjectManager::create_project(name, QString(), style, language);
}

inline ProjectRecord project_record(qint64 id)
{
    return *ProjectManager::get_project(id);
}

// A source linked to the project with the given stored tags (JSON text); returns the source id.
inline qint64 linked_source(qint64 project_id, const QString& title, const QString& tags = QStringLiteral("[]"),
                            SourceFields fields = {})
{
    fields.title = title;
    const qint64 source_id = add_source(fields);
    link_source(project_id, source_id, tags);
    return source_id;
}

struct ToastSeen {
    QString text;
    QString kind;
    int timeout_ms = -1;
};

inline ToastSeen last_toast(const ProjectView& view)
{
    ToastSeen seen;
    if (!view._toast_notification)
        return seen;
    seen.text = view._toast_notification->body_label()->text();
    seen.kind = view._toast_notification->property("kind").toString();
    if (auto* timer = view._toast_notification->findChild<QTimer*>())
        seen.timeout_ms = timer->interval();
    return seen;
}

// The stored colour map of one project, or an empty object.
inline SettingsRecord stored_tag_colors(qint64 project_id)
{
    const SettingsRecord settings = load_settings();
    const auto all = settings.find("project_tag_colors");
    if (all == settings.end() || !all->is_object())
        return SettingsRecord::object();
    const auto entry = all->find(QString::number(project_id).toStdString());
    return entry == all->end() ? SettingsRecord::object() : *entry;
}

inline void forget_tag_colors()
{
    update_settings([](SettingsRecord& settings) { settings.erase("project_tag_colors"); });
}

// Runs `body` with the active modal widget once one is shown (the next turns of the event loop),
// then closes whatever modal is still open, so a test never hangs on a dialog.
inline QPointer<QTimer> when_modal(const std::function<void(QWidget*)>& body)
{
    auto* poll = new QTimer(qApp);
    poll->setInterval(10);
    QObject::connect(poll, &QTimer::timeout, poll, [poll, body] {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal || !modal->isVisible())
            return;
        poll->stop();
        poll->deleteLater();
        body(modal);
        if (QWidget* still = QApplication::activeModalWidget(); still && still == modal)
            still->close();
    });
    poll->start();
    return poll;
}

// Runs `body` with the popup menu once one is open, then closes it unless the body triggered an
// entry. Returns the watcher, to be stopped when no menu came.
inline QPointer<QTimer> when_menu(const std::function<void(QMenu*)>& body)
{
    auto* poll = new QTimer(qApp);
    poll->setInterval(10);
    QObject::connect(poll, &QTimer::timeout, poll, [poll, body] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (!menu || !menu->isVisible())
            return;
        poll->stop();
        poll->deleteLater();
        body(menu);
        if (menu->isVisible())
            menu->close();
    });
    poll->start();
    return poll;
}

// Stops a watcher whose menu or dialog never opened, so it cannot act on a later one.
inline void stop_watching(const QPointer<QTimer>& poll)
{
    if (poll)
        delete poll.data();
}

// Chooses the menu entry with this text as a user would (highlight, then Return).
inline void choose_menu_entry(QMenu* menu, const QString& text)
{
    for (QAction* action : menu->actions()) {
        if (action->text() == text) {
            menu->setActiveAction(action);
            QTest::keyClick(menu, Qt::Key_Return);
            return;
        }
    }
}

inline QStringList menu_texts(const QMenu* menu)
{
    QStringList texts;
    for (const QAction* action : menu->actions()) {
        if (!action->isSeparator())
            texts << action->text();
    }
    return texts;
}

} // namespace velmoran::test
