// Two sources side by side and the clipboard assistant's jump to a copied passage, in the real
// application on a real X server: the project picked in the sidebar, the card's context menu,
// the side-by-side dialog, both panes at their stored pages, the right pane closed by its own
// button, a passage dragged over and copied, and the page prompt's jump that brings the copied
// passage back into view, selected.
#include "xvfb/xvfb_app.h"
#include "xvfb/xvfb_passage.h"

#include "config/config_manager.h"
#include "core/i18n.h"
#include "core/library_manager.h"
#include "core/project_manager.h"
#include "database/db_manager.h"
#include "ui/clipboard_assistant.h"
#include "ui/components/delete_project_dialog.h"
#include "ui/components/page_number_dialog.h"
#include "ui/components/pdf_page_label.h"
#include "ui/components/pdf_viewer.h"
#include "ui/components/source_card.h"
#include "ui/components/split_pdf_viewer.h"
#include "ui/components/toast_notification.h"
#include "ui/pages/project_view.h"
#include "ui/workspace_indexing_support.h"
#include "util/text.h"

#include <QComboBox>
#include <QContextMenuEvent>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>

using namespace velmoran;
using namespace velmoran::test;

namespace {

constexpr int LONG_WAIT_MS = 60000;

// A whole sentence: one cut at the page's end would be continued from the next page.
const QString PASSAGE = QStringLiteral("Captains carried the letters between the two ports.");

QString shot(QWidget* widget, const QString& name)
{
    const QString path = xvfb::capture(widget, name);
    if (path.isEmpty())
        qWarning("No capture written for %s", qPrintable(name));
    return path;
}

QList<QStringList> pages_of(const QString& topic)
{
    QList<QStringList> pages;
    for (int i = 0; i < 3; ++i)
        pages.append({topic + QStringLiteral(", ") + QStringList{"opening", "middle", "closing"}.at(i),
                      QStringLiteral("Ledgers of grain, cloth and timber were kept in every port."),
                      QStringLiteral("Merchants wrote to partners whom they had never met.")});
    return pages;
}

SourceCard* card_of(ProjectView* view, qint64 source_id)
{
    SourceCard* card = card_for(*view, source_id);
    return card && card->isVisible() ? card : nullptr;
}

} // namespace

class TestPairsAndPassages : public QObject {
    Q_OBJECT

    MainWindow* _window = nullptr;
    qint64 _project = 0;
    LinkedPdf _harbours;
    LinkedPdf _letters;

    SplitPDFViewer* split() const { return _window->split_pdf_viewer(); }

private Q_SLOTS:
    void initTestCase()
    {
        _window = xvfb::main_window();
        QVERIFY(_window);
        _window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(_window, 30000));
        _project = ProjectManager::create_project(QStringLiteral("Northern ports"), QString(), QStringLiteral("APA7"),
                                                  QStringLiteral("en"));
        const QString harbours = library_pdf(QStringLiteral("harbours.pdf"));
        make_text_pdf(harbours, pages_of(QStringLiteral("Harbours of the north")));
        _harbours = link_pdf(_project, QStringLiteral("Harbours of the north"), harbours);
        // Eight pages without any page number: the assistant cannot tell the page and asks.
        QList<QStringList> letter_pages;
        for (int i = 0; i < 8; ++i)
            letter_pages.append(pages_of(QStringLiteral("Letters across the sea")).value(i % 3));
        letter_pages[1].append(PASSAGE);
        const QString letters = library_pdf(QStringLiteral("letters.pdf"));
        make_text_pdf(letters, letter_pages);
        _letters = link_pdf(_project, QStringLiteral("Letters across the sea"), letters);
        LibraryManager::update_last_viewed_page(_harbours.link_id, 1);
        LibraryManager::update_last_viewed_page(_letters.link_id, 2);
        _window->refresh_project_list();
    }

    void the_project_is_picked_in_the_sidebar()
    {
        QListWidget* list = _window->project_list();
        QTRY_COMPARE(list->count(), 1);
        QListWidgetItem* item = list->item(0);
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(item).center());
        QTRY_COMPARE(_window->active_project_id, std::optional<qint64>(_project));
        QTRY_VERIFY_WITH_TIMEOUT(card_of(_window->project_view, _harbours.source_id)
                                     && card_of(_window->project_view, _letters.source_id),
                                 LONG_WAIT_MS);
    }

    void the_cards_menu_opens_a_pair_through_the_dialog()
    {
        SourceCard* card = card_of(_window->project_view, _harbours.source_id);
        QVERIFY(card);
        // The card's menu runs its own loop; the entry is picked from inside it.
        bool picked = false;
        QTimer menu_poll;
        menu_poll.setInterval(20);
        connect(&menu_poll, &QTimer::timeout, this, [&] {
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            if (!menu || picked)
                return;
            for (QAction* action : menu->actions())
                if (action->data().toString() == QLatin1String("open_side_by_side")) {
                    picked = true;
                    shot(menu, QStringLiteral("pairs_01_card_menu"));
                    menu->setActiveAction(action);
                    QTest::keyClick(menu, Qt::Key_Return);
                    return;
                }
        });
        menu_poll.start();

        QStringList offered;
        xvfb::ModalStep<SideBySideSourceDialog> step([&](SideBySideSourceDialog* dialog) {
            QComboBox* combo = dialog->source_combo();
            for (int i = 0; i < combo->count(); ++i)
                offered << combo->itemText(i);
            QCOMPARE(dialog->selected_source_id(), std::optional<qint64>(_letters.source_id));
            shot(dialog, QStringLiteral("pairs_02_side_by_side_dialog"));
            QTest::mouseClick(dialog->open_button(), Qt::LeftButton);
        });
        const QPoint local = card->rect().center();
        QContextMenuEvent event(QContextMenuEvent::Mouse, local, card->mapToGlobal(local));
        QApplication::sendEvent(card, &event);
        QTRY_VERIFY_WITH_TIMEOUT(step.done, LONG_WAIT_MS);
        menu_poll.stop();
        QVERIFY(picked);
        QCOMPARE(offered, QStringList{QStringLiteral("Letters across the sea")});

        QTRY_VERIFY(_window->pdf_viewer_is_current());
        PDFViewer* left = split()->primary_viewer;
        PDFViewer* right = split()->secondary_viewer;
        QCOMPARE(left->get_source_id(), std::optional<int>(int(_harbours.source_id)));
        QCOMPARE(right->get_source_id(), std::optional<int>(int(_letters.source_id)));
        QVERIFY(split()->secondary_pane->isVisible());
        QTRY_COMPARE(left->get_current_page(), 1);
        QTRY_COMPARE(right->get_current_page(), 2);
        QTRY_VERIFY_WITH_TIMEOUT(left->page_widgets[1]->has_rendered_pixmap() && right->page_widgets[2]->has_rendered_pixmap(),
                                 LONG_WAIT_MS);
        QTest::qWait(300);
        QCOMPARE(left->get_current_page(), 1);
        QCOMPARE(right->get_current_page(), 2);
        shot(_window, QStringLiteral("pairs_03_two_sources_side_by_side"));
    }

    // The passage is copied in the right pane, whose close button then promotes it to the left;
    // the prompt's jump brings the passage back from another page.
    void the_page_prompts_jump_selects_the_copied_passage()
    {
        QTest::mouseClick(split()->primary_close_button, Qt::LeftButton);
        QTRY_VERIFY(!split()->secondary_pane->isVisible());
        PDFViewer* pane = split()->primary_viewer;
        QCOMPARE(pane->get_source_id(), std::optional<int>(int(_letters.source_id)));
        // The promoted document opens anew in the left pane.
        QTRY_VERIFY_WITH_TIMEOUT(pane->has_loaded_pdf(), LONG_WAIT_MS);
        pane->scroll_to_page(1);
        PDFPageLabel* page = pane->page_widgets.value(1);
        QVERIFY(page);
        QTRY_VERIFY_WITH_TIMEOUT(page->has_rendered_pixmap() && !page->_ordered_units().isEmpty(), LONG_WAIT_MS);
        // The promoted pane brings back its own place once its re-layout runs; ask for the page
        // again until it stays in view.
        QTRY_VERIFY_WITH_TIMEOUT((pane->scroll_to_page(1), page->visibleRegion().boundingRect().height() > page->height() / 3),
                                 LONG_WAIT_MS);
        QVERIFY2(xvfb::drag_across_passage(page, PASSAGE), "the passage is not among the page's text units");
        QTRY_COMPARE(page->selected_text(), PASSAGE);
        _window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(_window, 30000));
        QTest::keyClick(page, Qt::Key_C, Qt::ControlModifier);

        ClipboardAssistant* assistant = _window->clipboard_assistant();
        const auto citations = [] {
            auto db = DatabaseManager::connect();
            return db->execute(QStringLiteral("SELECT copied_text, page_number FROM citations")).fetchall();
        };
        QTRY_VERIFY_WITH_TIMEOUT((assistant->page_number_dialog() && assistant->page_number_dialog()->isVisible())
                                     || !citations().empty(),
                                 LONG_WAIT_MS);
        if (!assistant->page_number_dialog())
            QFAIL(qPrintable(QStringLiteral("stored without asking, page %1")
                                 .arg(citations().front().value(QStringLiteral("page_number")).toString())));
        PageNumberDialog* prompt = assistant->page_number_dialog();
        // Away from the copied page, and the selection gone, before the jump.
        page->clear_selection();
        pane->scroll_to_page(0);
        QTRY_COMPARE(pane->get_current_page(), 0);
        shot(prompt, QStringLiteral("pairs_04_page_prompt"));

        QTest::mouseClick(prompt->go_button(), Qt::LeftButton);
        QTRY_COMPARE(pane->get_current_page(), 1);
        const bool selected = QTest::qWaitFor([&] { return page->has_selection(); }, 10000);
        if (!selected) {
            shot(_window, QStringLiteral("pairs_05_jump_without_selection"));
            ToastNotification* toast = _window->toast();
            QFAIL(qPrintable(QStringLiteral("no selection; toast: %1; page %2")
                                 .arg(toast && toast->isVisible() ? toast->body_label()->text() : QString())
                                 .arg(pane->get_current_page())));
        }
        // The focus selects the sentence's words; its closing stop may stay outside.
        QVERIFY2(page->selected_text().startsWith(PASSAGE.chopped(1)), qPrintable(page->selected_text()));
        // The viewer keeps trying for six seconds before it gives up; it must not give up.
        const QString not_found = I18n::instance().t(QStringLiteral("semantic_pdf_focus_failed"));
        QTest::qWait(6500);
        ToastNotification* toast = _window->toast();
        QVERIFY(!toast || !toast->isVisible() || toast->body_label()->text() != text::format_named(not_found, {{"page", "2"}}));
        QVERIFY(_window->pdf_viewer_is_current());
        QVERIFY(!_window->pending_semantic_open_target());
        shot(_window, QStringLiteral("pairs_05_jump_selected_the_passage"));
        if (assistant->page_number_dialog())
            assistant->page_number_dialog()->reject();
    }
};

int main(int argc, char** argv)
{
    TemporaryStorageRoot root;
    {
        SettingsRecord settings = load_settings();
        settings["onboarding_done"] = true;
        settings["language"] = "en";
        save_settings(settings);
    }
    xvfb::LoopbackServices loopback;
    loopback.server.route("/manifest.json",
                          [](const TestRequest&) { return TestResponse::text(R"({"latest_version": "1.0.0"})"); });
    loopback.install_before_start();
    TestPairsAndPassages test;
    return xvfb::run_in_application(test, argc, argv, &loopback);
}

#include "test_pairs_and_passages.moc"
