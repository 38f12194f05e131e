#pragma once

#include "core/project_manager.h"

#include <QDate>
#include <QFrame>
#include <QIcon>
#include <QString>
#include <QVariant>
#include <QWidget>

#include <optional>

class QLabel;

namespace velmoran {

class AdaptiveLabel;

inline constexpr int MAIN_WINDOW_DEFAULT_WIDTH = 1460;
inline constexpr int MAIN_WINDOW_DEFAULT_HEIGHT = 840;
inline constexpr int MAIN_WINDOW_MIN_WIDTH = 1024;
inline constexpr int MAIN_WINDOW_MIN_HEIGHT = 768;
inline constexpr int SIDEBAR_WIDTH = 280;

// "1 source", "0 sources", "-2 sources": only exactly one takes the singular.
QString pluralize(qint64 count, const QString& singular, const QString& plural);

// A stored timestamp for display: `today`, `yesterday`, or "05 Mar 2026" (English month names in
// every language). A text that is not an ISO date is returned as it stands; none or empty gives
// `unknown`.
QString format_project_date(const std::optional<QString>& value);
// The same against a day taken once for a whole list: reading the day looks at the time zone.
QString format_project_date(const std::optional<QString>& value, const QDate& today);
// The local day, for one pass over the project rows.
QDate project_rows_today();
// How often project_rows_today() was asked in this process.
qint64 project_rows_date_reads();

QString _source_count_text(qint64 count);
// The native name of a project language; a code outside the list upper-cased, none as English.
QString _project_language_label(const std::optional<QString>& code);
// "APA 7", "MLA 9", "IEEE" or "Chicago 18 " with the translated kind; unknown codes as APA 7.
QString _project_format_label(const QString& code);

// Any value to a positive project id: integers, decimal texts (blanks and a sign allowed) and
// floats cut toward zero. Everything else, zero and negatives give none.
std::optional<qint64> _canonical_project_id(const QVariant& value);

QIcon _build_sidebar_icon(const QString& kind, const QString& color = QStringLiteral("#6B7280"));

// A page outline with a folded corner and two text lines, for the empty project list.
class SidebarDocumentGlyph : public QWidget {
    Q_OBJECT
public:
    explicit SidebarDocumentGlyph(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

class SidebarEmptyState : public QWidget {
    Q_OBJECT
public:
    explicit SidebarEmptyState(QWidget* parent = nullptr);
    void setText(const QString& text);
    QString text() const;

private:
    QLabel* _label = nullptr;
};

// The selected row's rail: #4F46E5, no border, corners of 2 px.
class SelectionRail : public QFrame {
    Q_OBJECT
public:
    explicit SelectionRail(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

// One project in the sidebar: name, description and a meta line of sources, language, style and
// date. The record is kept as given; the main window rebuilds rows rather than updating them.
class ProjectListItemWidget : public QFrame {
    Q_OBJECT
public:
    // `today` dates the meta line; none reads the day for this row alone.
    explicit ProjectListItemWidget(ProjectRecord project, QWidget* parent = nullptr,
                                   const std::optional<QDate>& today = std::nullopt);

    const ProjectRecord project;

    void set_selected(bool selected);
    bool is_selected() const { return _selected; }
    void retranslate_ui(const std::optional<QDate>& today = std::nullopt);

    AdaptiveLabel* name_label() const { return _name; }
    AdaptiveLabel* description_label() const { return _description; }
    AdaptiveLabel* meta_label() const { return _meta; }
    QFrame* selection_rail() const { return _rail; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void _fit_height();
    void _place_rail();

    AdaptiveLabel* _name = nullptr;
    AdaptiveLabel* _description = nullptr;
    AdaptiveLabel* _meta = nullptr;
    QFrame* _rail = nullptr;
    bool _selected = false;
};

} // namespace velmoran
