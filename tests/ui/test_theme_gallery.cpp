// Renders every stroke icon and the main styled controls to PNG files in the test's build folder
// (theme_gallery/), for a person to look at after a change to the theme. It checks only that the
// pictures were written and are not empty.

#include "support/temp_storage.h"
#include "ui/icons.h"
#include "ui/theme.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QTabWidget>
#include <QTest>
#include <QTextEdit>
#include <QToolButton>
#include <QVBoxLayout>

#include <memory>

using namespace velmoran;

namespace {

// The position in this array fixes the cell on the sheet, filled left to right and then down. A
// new kind added here gets its own cell, since the sheet takes its row count from the array
// length.
const char* const ICON_KINDS[] = {"settings", "help", "donate", "star", "project_import", "up", "down", "left",
                                  "right", "add", "remove", "trash", "search", "more_horizontal", "fit_width",
                                  "fit_page", "semantic_search", "close", "file", "highlight", "note", "info"};

// The folder is created on each call, which does nothing when it already exists, so any test can
// run alone and still find it. It needs a live application object, because the path starts from
// the executable's directory.
QString gallery_dir()
{
    const QString dir = QCoreApplication::applicationDirPath() + QStringLiteral("/theme_gallery");
    QDir().mkpath(dir);
    return dir;
}

// Sets the object name and dynamic properties on a widget that has not been shown yet, so the
// style sheet's #name and [property] selectors already match when the widget is first polished. A
// property set after that would need a repolish. The pointer comes back with its own type, so a
// call can be nested in an addWidget or a row.
template <typename W>
W* named(W* widget, const char* object_name, std::initializer_list<std::pair<const char*, QVariant>> props = {})
{
    widget->setObjectName(QString::fromLatin1(object_name));
    for (const auto& [key, value] : props)
        widget->setProperty(key, value);
    return widget;
}

// With the default empty name, a button can match type and property selectors but no #name rule,
// which is how the plain, secondary and danger looks are reached. The button has no parent; it
// gets its owner when the layout holding it is installed on a widget.
QPushButton* button(const QString& text, const char* object_name = "",
                    std::initializer_list<std::pair<const char*, QVariant>> props = {}, bool enabled = true)
{
    auto* b = named(new QPushButton(text), object_name, props);
    b->setEnabled(enabled);
    return b;
}

QLabel* label(const QString& text, const char* object_name, std::initializer_list<std::pair<const char*, QVariant>> props = {})
{
    return named(new QLabel(text), object_name, props);
}

// A titled section of the gallery page.
QWidget* section(const QString& title, QLayout* body)
{
    // The frame is returned without a parent, and the caller's grid takes it over. The body must
    // be a layout that has no parent yet.
    auto* frame = named(new QFrame, "dialogCard");
    auto* layout = new QVBoxLayout(frame);
    layout->addWidget(label(title, "panelTitle"));
    // Nesting the body hands it to the outer layout and gives the widgets gathered in it the frame
    // as their parent. Until this point they have no parent at all.
    layout->addLayout(body);
    return frame;
}

// Builds a loose layout from parentless widgets. It has to end up in a section or another
// installed layout, because only then do the widgets gain a parent that shows and deletes them.
QHBoxLayout* row(std::initializer_list<QWidget*> widgets)
{
    auto* layout = new QHBoxLayout;
    for (QWidget* w : widgets)
        layout->addWidget(w);
    // The stretch at the end takes the spare width, so the widgets stay together at the left
    // instead of being pulled across the row.
    layout->addStretch(1);
    return layout;
}

QWidget* toast(const char* kind)
{
    // The kind is stored as a string property for the style sheet to select on, and the same text
    // goes into the title, so each toast in the picture says which variant it is.
    auto* frame = named(new QFrame, "toastNotification", {{"kind", kind}});
    auto* layout = new QVBoxLayout(frame);
    layout->addWidget(label(QStringLiteral("Toast %1").arg(QString::fromLatin1(kind)), "toastTitle"));
    layout->addWidget(label(QStringLiteral("Body text of the notice"), "toastBody"));
    frame->setMinimumWidth(170);
    return frame;
}

QWidget* format_card(const QString& title, bool selected)
{
    // A bool property is compared as text in a selector, so true here matches [selected="true"]
    // and false does not.
    auto* card = named(new QFrame, "formatChoiceCard", {{"selected", selected}});
    auto* layout = new QVBoxLayout(card);
    layout->addWidget(label(title, "formatChoiceTitle"));
    layout->addWidget(label(QStringLiteral("Author-date style"), "formatChoiceSubtitle"));
    return card;
}

// Puts an icon box beside a text column whose last line is a row of chips. The object names are
// spread over the nested widgets, so one card brings many separate rules into the picture.
QWidget* source_card()
{
    auto* card = named(new QFrame, "sourceCard");
    auto* layout = new QHBoxLayout(card);
    auto* icon_box = named(new QFrame, "sourceIconBox");
    auto* icon_layout = new QVBoxLayout(icon_box);
    auto* glyph = named(new QLabel, "sourceIconGlyph");
    glyph->setPixmap(build_stroke_pixmap(QStringLiteral("file"), QStringLiteral("#4F4FCC"), 20, 1.7));
    icon_layout->addWidget(glyph);
    layout->addWidget(icon_box);
    auto* text = new QVBoxLayout;
    text->addWidget(label(QStringLiteral("On the Origin of Citations"), "sourceTitleLabel"));
    text->addWidget(label(QStringLiteral("A. Writer, B. Reader"), "sourceAuthorLabel"));
    text->addWidget(label(QStringLiteral("2021"), "sourceYearLabel"));
    auto* chips = new QHBoxLayout;
    chips->addWidget(button(QStringLiteral("Unread"), "statusBadgeButton", {{"status", "unread"}}));
    // This chip and the next are disabled, so what the picture shows is the state property
    // combined with the :disabled look.
    chips->addWidget(button(QStringLiteral("Indexing"), "sourceActionChipButton", {{"state", "indexing"}}, false));
    chips->addWidget(button(QStringLiteral("Paused"), "sourceActionChipButton", {{"state", "paused"}}, false));
    chips->addWidget(label(QStringLiteral("OCR"), "sourceSpecialBadge", {{"badge", "ocr"}}));
    chips->addWidget(label(QStringLiteral("Pending"), "sourceSpecialBadge", {{"badge", "pending"}}));
    chips->addWidget(label(QStringLiteral("Shared"), "sourceSpecialBadge", {{"badge", "shared"}}));
    chips->addWidget(label(QStringLiteral("+2"), "sourceTagMoreLabel"));
    text->addLayout(chips);
    // A stretch factor of 1 gives the text column the spare width, while the icon box, with factor
    // 0, keeps to the width it asks for.
    layout->addLayout(text, 1);
    return card;
}

QWidget* project_item(const QString& name, bool selected)
{
    auto* item = named(new QFrame, "projectListItemContainer", {{"selected", selected}});
    auto* layout = new QVBoxLayout(item);
    layout->addWidget(label(name, "projectItemName"));
    layout->addWidget(label(QStringLiteral("12 sources · APA 7"), "projectItemMeta"));
    layout->addWidget(label(QStringLiteral("A short description"), "projectItemDescription"));
    // Descriptions are short here, so a minimum width keeps the two items in the sidebar from
    // shrinking to their text.
    item->setMinimumWidth(200);
    return item;
}

QComboBox* combo(const char* object_name, std::initializer_list<std::pair<const char*, QVariant>> props = {})
{
    auto* c = named(new QComboBox, object_name, props);
    // The first item added to an empty combo box becomes the current one, so the closed box shows
    // "English" without a separate call.
    c->addItems({QStringLiteral("English"), QStringLiteral("Deutsch")});
    c->setMinimumWidth(160);
    return c;
}

} // namespace

// Qt Test runs the private slots in the order they are declared, with initTestCase first. Each
// later slot writes its own pictures and shares nothing with the others but the theme set on the
// application and the output folder.
class TestThemeGallery : public QObject {
    Q_OBJECT

private:
    // Held as a member so that the storage root lasts through all test slots rather than ending
    // with initTestCase.
    std::unique_ptr<test::TemporaryStorageRoot> _root;

private Q_SLOTS:
    void initTestCase()
    {
        // The storage root is made before the theme is applied, so anything the theme does with
        // storage happens while the root is in place. Keep this order.
        _root = std::make_unique<test::TemporaryStorageRoot>();
        ThemeManager::apply_theme(*qApp);
    }

    // Draws one cell per icon plus an extra bottom row for the trash icon. With 22 kinds and 6
    // columns the sheet is 720 by 600 pixels.
    void icons_sheet()
    {
        // The offsets inside a cell depend on this size. The largest enlargement is 18 * 4 = 72
        // pixels from x = 8, ending at 80, just short of the small icons at x = 84. The caption
        // takes y = 84 to 108, below everything else.
        const int cell = 120;
        const int columns = 6;
        const int count = static_cast<int>(std::size(ICON_KINDS));
        // Rounds up to whole rows and adds one for the trash icon: (22 + 5) / 6 = 4, plus 1, gives
        // 5. The icons then fill rows 0 to 3.
        const int rows = (count + columns - 1) / columns + 1;
        QImage sheet(columns * cell, rows * cell, QImage::Format_ARGB32);
        // A new QImage holds undefined pixels, so it must be filled before anything is drawn on
        // it.
        sheet.fill(QColor(QStringLiteral("#F5F6FA")));
        QPainter painter(&sheet);
        painter.setPen(QColor(QStringLiteral("#1A1D2E")));
        for (int i = 0; i < count; ++i) {
            const QString kind = QString::fromLatin1(ICON_KINDS[i]);
            // The kind project_import is drawn at 18 pixels and the rest at 16, so the enlarged
            // squares are 72 or 64 pixels wide.
            const int size = kind == QLatin1String("project_import") ? 18 : 16;
            // The remainder gives the column and the quotient the row. Index 13, more_horizontal,
            // lands in column 1 of row 2, with its origin at (120, 240).
            const QPoint origin((i % columns) * cell, (i / columns) * cell);
            const QPixmap big = build_stroke_pixmap(kind, QStringLiteral("#1A1D2E"), size);
            // Enlarged four times without smoothing, to see the pixels; then the real sizes.
            painter.fillRect(QRect(origin + QPoint(8, 8), QSize(size * 4, size * 4)), Qt::white);
            // The target rectangle is four times the icon's size, so the painter does the scaling.
            // Turning on the smooth transform hint would blur the pixels this view is meant to
            // show.
            painter.drawPixmap(QRect(origin + QPoint(8, 8), QSize(size * 4, size * 4)), big);
            painter.drawPixmap(origin + QPoint(84, 8), build_stroke_pixmap(kind, QStringLiteral("#4B5EC7"), size));
            // Starting at y = 32 clears the icon above it, which ends at 8 + 18 = 26 at the
            // latest.
            painter.drawPixmap(origin + QPoint(84, 32), build_stroke_pixmap(kind, QStringLiteral("#6B7280"), 24, 1.8));
            painter.drawText(QRect(origin + QPoint(4, 84), QSize(cell - 8, 24)), Qt::AlignCenter, kind);
        }
        // The trash heading icon at the sizes it scales to.
        const QPoint trash_origin(0, (rows - 1) * cell);
        int x = 8;
        // Each step moves x by the icon's size plus a gap of 16, giving x = 8, 44 and 84. The last
        // icon ends at 124, past the first cell, which is why the caption below is two cells wide.
        for (int size : {20, 24, 40}) {
            painter.drawPixmap(trash_origin + QPoint(x, 8),
                               build_stroke_pixmap(QStringLiteral("trash"), QStringLiteral("#DC2626"), size, 1.8));
            x += size + 16;
        }
        painter.drawText(QRect(trash_origin + QPoint(4, 84), QSize(2 * cell, 24)), Qt::AlignLeft,
                         QStringLiteral("trash at 20, 24, 40"));
        // Painting has to end before the image is saved, so that the painter no longer holds it.
        painter.end();
        const QString path = gallery_dir() + QStringLiteral("/icons.png");
        QVERIFY(sheet.save(path));
        // The size is read from disk, in bytes, so this tests the file that was written and not
        // the image in memory.
        QVERIFY(QFileInfo(path).size() > 2000);
    }

    // Lays out titled sections on a two-column grid. Rows 0, 1 and 4 span both columns, while rows
    // 2, 3 and 5 hold two sections each. The page lives on the stack and, once a section is in the
    // grid, owns everything in it.
    void controls_page()
    {
        QWidget page;
        page.setObjectName(QStringLiteral("mainShellPage"));
        // Asks for the style to paint the page's own background, so that the sections sit on the
        // themed colour.
        page.setAttribute(Qt::WA_StyledBackground, true);
        auto* grid = new QGridLayout(&page);
        grid->setSpacing(12);

        grid->addWidget(section(QStringLiteral("Push buttons"),
                                row({button(QStringLiteral("Primary")),
                                     button(QStringLiteral("Secondary"), "", {{"secondary", true}}),
                                     [] {
                                         // The lambda is called on the spot, since button() has no
                                         // argument for the checked state. setCheckable must come
                                         // first, because setChecked has no effect on a button
                                         // that is not checkable.
                                         auto* b = button(QStringLiteral("Checked"), "", {{"secondary", true}});
                                         b->setCheckable(true);
                                         b->setChecked(true);
                                         return b;
                                     }(),
                                     button(QStringLiteral("Disabled"), "", {}, false),
                                     button(QStringLiteral("Disabled secondary"), "", {{"secondary", true}}, false),
                                     button(QStringLiteral("Danger"), "", {{"danger", true}}),
                                     button(QStringLiteral("Danger off"), "", {{"danger", true}}, false)})),
                        0, 0, 1, 2);
        grid->addWidget(
            section(QStringLiteral("Dialog buttons"),
                    row({button(QStringLiteral("Save"), "dialogPrimaryButton"),
                         button(QStringLiteral("Save"), "dialogPrimaryButton", {}, false),
                         button(QStringLiteral("Cancel"), "secondaryButton"),
                         button(QStringLiteral("Continue"), "", {{"semanticBetaAction", "primary"}}),
                         button(QStringLiteral("Not now"), "", {{"semanticBetaAction", "secondary"}}),
                         [] {
                             auto* b = button(QString(), "authorActionButton");
                             b->setIcon(build_stroke_icon(QStringLiteral("up"), QStringLiteral("#6B7280")));
                             return b;
                         }(),
                         button(QStringLiteral("Close"), "dialogCloseButton")})),
            1, 0, 1, 2);

        auto* inputs = new QVBoxLayout;
        auto* plain = new QLineEdit;
        plain->setPlaceholderText(QStringLiteral("Placeholder"));
        inputs->addWidget(plain);
        // Setting the property by hand shows the keyboard ring without real focus. Just one widget
        // can hold focus at a time, so a single picture could not otherwise show several focused
        // controls.
        inputs->addWidget(named(new QLineEdit(QStringLiteral("Keyboard focus ring")), "", {{"focusVisible", true}}));
        inputs->addWidget(named(new QLineEdit(QStringLiteral("Dialog input")), "dialogLineEdit"));
        inputs->addWidget(named(new QLineEdit(QStringLiteral("Invalid dialog input")), "dialogLineEdit", {{"invalid", true}}));
        // The property sits on the frame around the icon, line edit and clear button, so it is the
        // frame that can be styled as the field.
        auto* search = named(new QFrame, "", {{"clearableSearchField", true}});
        auto* search_layout = new QHBoxLayout(search);
        auto* search_icon = new QLabel;
        search_icon->setPixmap(build_stroke_pixmap(QStringLiteral("search"), QStringLiteral("#6B7280")));
        search_layout->addWidget(search_icon);
        search_layout->addWidget(new QLineEdit(QStringLiteral("clearable search")));
        auto* clear = named(new QToolButton, "clearableSearchClearButton");
        clear->setIcon(build_stroke_icon(QStringLiteral("close"), QStringLiteral("#6B7280"), 16, 1.8));
        search_layout->addWidget(clear);
        inputs->addWidget(search);
        grid->addWidget(section(QStringLiteral("Inputs"), inputs), 2, 0);

        auto* combos = new QVBoxLayout;
        combos->addWidget(combo(""));
        combos->addWidget(combo("statusFilter"));
        combos->addWidget(combo("settingsComboBox"));
        // Has the same object name as the box above and differs in the property alone, so the two
        // can be compared directly.
        combos->addWidget(combo("settingsComboBox", {{"focusVisible", true}}));
        combos->addWidget(combo("metadataComboBox"));
        grid->addWidget(section(QStringLiteral("Combo boxes"), combos), 2, 1);

        auto* checks = new QVBoxLayout;
        auto* unchecked = new QCheckBox(QStringLiteral("Unchecked"));
        auto* checked = new QCheckBox(QStringLiteral("Checked"));
        checked->setChecked(true);
        auto* radio_off = new QRadioButton(QStringLiteral("Radio off"));
        auto* radio_on = new QRadioButton(QStringLiteral("Radio on"));
        radio_on->setChecked(true);
        auto* danger_check = named(new QCheckBox(QStringLiteral("Delete confirmation")), "deleteProjectConfirmCheckbox");
        danger_check->setChecked(true);
        checks->addLayout(row({unchecked, checked, danger_check}));
        // Radio buttons with the same parent exclude each other. This pair gets its own widget, so
        // checking one affects no radio button elsewhere on the page.
        auto* radios = new QWidget;
        auto* radio_layout = new QHBoxLayout(radios);
        radio_layout->addWidget(radio_off);
        radio_layout->addWidget(radio_on);
        checks->addWidget(radios);
        // Acts as the ancestor that rules scoped to #exportDialog need. It starts without a
        // parent, and when the section's layout gives it one its window flags are reset, so it is
        // drawn inside the page and not as a window.
        auto* export_dialog = named(new QDialog(nullptr, Qt::Widget), "exportDialog");
        auto* export_layout = new QHBoxLayout(export_dialog);
        auto* export_check = new QCheckBox;
        export_check->setChecked(true);
        auto* export_radio_on = new QRadioButton;
        export_radio_on->setChecked(true);
        // Gives the two export radio buttons a common parent of their own, which keeps them one
        // exclusive group.
        auto* export_radio_group = new QWidget;
        auto* export_radio_layout = new QHBoxLayout(export_radio_group);
        export_radio_layout->addWidget(new QRadioButton);
        export_radio_layout->addWidget(export_radio_on);
        export_layout->addWidget(new QCheckBox);
        export_layout->addWidget(export_check);
        export_layout->addWidget(export_radio_group);
        export_layout->addWidget(format_card(QStringLiteral("APA 7"), true));
        export_layout->addWidget(named(new QPushButton(QStringLiteral("Select all")), "exportInlineAction"));
        export_layout->addWidget(button(QStringLiteral("Back"), "", {{"secondary", true}}));
        checks->addWidget(export_dialog);
        grid->addWidget(section(QStringLiteral("Check boxes, radios, export dialog"), checks), 3, 0);

        auto* misc = new QVBoxLayout;
        auto* tabs = new QTabWidget;
        tabs->addTab(new QWidget, QStringLiteral("History"));
        tabs->addTab(new QWidget, QStringLiteral("Bibliography"));
        // The pages are empty, so the height limit leaves little more than the tab bar in the
        // picture.
        tabs->setMaximumHeight(70);
        misc->addWidget(tabs);
        auto* side_tabs = named(new QTabWidget, "projectSideTabs");
        side_tabs->addTab(new QWidget, QStringLiteral("Citations"));
        side_tabs->addTab(new QWidget, QStringLiteral("Notes"));
        side_tabs->setMaximumHeight(70);
        misc->addWidget(side_tabs);
        auto* progress = new QProgressBar;
        // The default range is 0 to 100, so the bar is filled to 60 percent.
        progress->setValue(60);
        progress->setTextVisible(false);
        misc->addWidget(progress);
        auto* list = new QListWidget;
        list->addItems({QStringLiteral("First item"), QStringLiteral("Selected item"), QStringLiteral("Third item")});
        // Rows count from zero, so this selects the second entry, the one labelled "Selected
        // item".
        list->setCurrentRow(1);
        list->setMaximumHeight(120);
        misc->addWidget(list);
        grid->addWidget(section(QStringLiteral("Tabs, progress, list"), misc), 3, 1);

        grid->addWidget(section(QStringLiteral("Toasts"),
                                row({toast("info"), toast("success"), toast("warning"), toast("error")})),
                        4, 0, 1, 2);

        auto* sidebar = named(new QFrame, "sidebar");
        auto* sidebar_layout = new QVBoxLayout(sidebar);
        sidebar_layout->addWidget(label(QStringLiteral("Projects"), "sidebarSectionLabel"));
        sidebar_layout->addWidget(button(QStringLiteral("+ New project"), "sidebarNewProjectButton"));
        sidebar_layout->addWidget(project_item(QStringLiteral("Thesis"), true));
        sidebar_layout->addWidget(project_item(QStringLiteral("Seminar paper"), false));
        auto* nav = button(QStringLiteral("Settings"), "sidebarNavButton");
        nav->setIcon(build_stroke_icon(QStringLiteral("settings"), QStringLiteral("#6B7280"), 18, 1.5));
        sidebar_layout->addWidget(nav);
        // Drawn next to an unselected button of the same name, so the effect of the selected
        // property stands out.
        auto* nav_selected = button(QStringLiteral("Help"), "sidebarNavButton", {{"selected", true}});
        nav_selected->setIcon(build_stroke_icon(QStringLiteral("help"), QStringLiteral("#6B7280"), 18, 1.5));
        sidebar_layout->addWidget(nav_selected);
        grid->addWidget(section(QStringLiteral("Sidebar"), row({sidebar})), 5, 0);

        auto* workspace = new QVBoxLayout;
        workspace->addWidget(source_card());
        // The first result dot is a label and the next two are frames, all under one object name.
        // Of the three indicator dots, the first has the active property and the other two leave
        // it unset.
        workspace->addLayout(row({format_card(QStringLiteral("APA 7th"), false), format_card(QStringLiteral("MLA 9th"), true),
                                  label(QString(), "searchResultDot", {{"type", "pdf_text"}}),
                                  named(new QFrame, "searchResultDot", {{"type", "highlight"}}),
                                  named(new QFrame, "searchResultDot", {{"type", "note"}}),
                                  named(new QFrame, "dotIndicator", {{"active", true}}), named(new QFrame, "dotIndicator"),
                                  named(new QFrame, "dotIndicator")}));
        workspace->addLayout(row({button(QStringLiteral("Copy"), "citationCardActionButton"),
                                  button(QStringLiteral("Copied"), "citationCardActionButton", {{"success", true}}),
                                  button(QStringLiteral("Delete"), "citationCardDeleteButton"),
                                  label(QStringLiteral("Ready"), "semanticModelStatusBadge", {{"statusKind", "ready"}}),
                                  label(QStringLiteral("Working"), "semanticModelStatusBadge", {{"statusKind", "working"}}),
                                  label(QStringLiteral("Warning"), "semanticModelStatusBadge", {{"statusKind", "warning"}}),
                                  label(QStringLiteral("Error"), "semanticModelStatusBadge", {{"statusKind", "error"}}),
                                  label(QStringLiteral("Other"), "semanticModelStatusBadge", {{"statusKind", "other"}}),
                                  label(QStringLiteral("BETA"), "semanticBetaBadge")}));
        grid->addWidget(section(QStringLiteral("Workspace"), workspace), 5, 1);

        // This is a request: if the grid's minimum size is larger, the page grows to that instead.
        page.resize(1280, 900);
        page.show();
        // Waiting for exposure and then draining the event queue lets layout and polishing settle,
        // so the grab shows the finished page.
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        QCoreApplication::processEvents();
        const QString path = gallery_dir() + QStringLiteral("/controls.png");
        QVERIFY(page.grab().save(path));
        QVERIFY(QFileInfo(path).size() > 20000);
    }

    void menu_and_tooltip()
    {
        QMenu menu;
        menu.addAction(build_stroke_icon(QStringLiteral("note"), QStringLiteral("#1A1D2E")), QStringLiteral("Add note"));
        menu.addAction(QStringLiteral("Copy citation"));
        menu.addSeparator();
        menu.addAction(QStringLiteral("Disabled entry"))->setEnabled(false);
        // The menu is never shown, so polishing and sizing are done by hand. Polishing comes
        // first, because the themed font and padding affect the size that adjustSize works out.
        menu.ensurePolished();
        menu.adjustSize();
        const QString path = gallery_dir() + QStringLiteral("/menu.png");
        QVERIFY(menu.grab().save(path));

        // The tooltip rule on a stand-in label: the toolkit's own tooltip window cannot be grabbed.
        QLabel tip(QStringLiteral("Zoom in"));
        // The selector passed in decides which widgets the returned rule applies to, here a
        // QLabel. A sheet set on the widget itself wins over the application's sheet where the two
        // conflict.
        tip.setStyleSheet(ThemeManager::tooltip_qss(QStringLiteral("QLabel")));
        tip.adjustSize();
        QVERIFY(tip.grab().save(gallery_dir() + QStringLiteral("/tooltip.png")));
    }
};

// Creates the QApplication before any slot runs, which initTestCase relies on when it uses qApp.
QTEST_MAIN(TestThemeGallery)
#include "test_theme_gallery.moc"
