#pragma once

#include "core/library_manager.h"
#include "core/project_manager.h"

#include <QDialog>
#include <QHash>
#include <QString>

#include <optional>
#include <utility>
#include <vector>

class QBoxLayout;
class QFrame;
class QLabel;
class QListWidget;
class QListWidgetItem;
class QPushButton;
class QVBoxLayout;

namespace velmoran {

class ClearableSearchField;

// Picks a source that another project holds, to link it to the current project as well: first
// a project, then one of its sources the current project does not link yet. Side by side on wide
// windows, one step at a time with a back button on narrow ones. Reads everything once, when built.
class AddFromProjectDialog : public QDialog {
    Q_OBJECT
public:
    AddFromProjectDialog(qint64 current_project_id, QWidget* parent = nullptr);

    std::optional<qint64> selected_project_id;
    std::optional<qint64> selected_source_id;

    // NFKC, case-folded, white space collapsed and trimmed.
    static QString _filter_key(const QString& text);

    // (compact, compact footer); none before the first layout pass.
    std::optional<std::pair<bool, bool>> responsive_mode() const { return _responsive_mode; }
    QString compact_step() const { return _compact_step; }
    void _apply_responsive_layout(bool force = false);
    void _show_project_step();
    void _show_source_step();
    void _accept_if_selected();

    ClearableSearchField* project_search = nullptr;
    ClearableSearchField* source_search = nullptr;
    QListWidget* project_list = nullptr;
    QListWidget* source_list = nullptr;
    QLabel* project_empty_label = nullptr;
    QLabel* source_empty_label = nullptr;
    QFrame* project_column = nullptr;
    QFrame* source_column = nullptr;
    QPushButton* back_button = nullptr;
    QPushButton* cancel_button = nullptr;
    QPushButton* add_button = nullptr;
    QLabel* note_label = nullptr;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct ProjectEntry {
        ProjectRecord project;
        std::vector<ProjectSourceRecord> sources;
        int addable = 0;
    };

    void _load(qint64 current_project_id);
    void _build();
    void _fill_project_list();
    void _on_project_changed();
    void _on_source_changed();
    void _filter_projects(const QString& text);
    void _filter_sources(const QString& text);
    void _update_add_button();
    void _refresh_row_states(QListWidget* list);
    void _apply_row_heights();
    void _show_project_list(bool has_rows);
    void _show_source_list(const QString& empty_key);
    static QListWidgetItem* _first_visible_enabled(QListWidget* list);

    std::vector<ProjectEntry> _projects;
    QSet<qint64> _linked_source_ids;
    std::optional<std::pair<bool, bool>> _responsive_mode;
    QString _compact_step = QStringLiteral("projects");
    QBoxLayout* _workspace_layout = nullptr;
    QBoxLayout* _footer_layout = nullptr;
    QVBoxLayout* _project_column_layout = nullptr;
    QVBoxLayout* _source_column_layout = nullptr;
    QWidget* _footer_actions = nullptr;
};

} // namespace velmoran
