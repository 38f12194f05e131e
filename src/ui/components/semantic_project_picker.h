#pragma once

#include "core/project_manager.h"
#include "core/semantic_manifest.h"

#include <QDialog>
#include <QFrame>
#include <QHash>
#include <QList>
#include <QPair>
#include <QSet>

#include <optional>
#include <vector>

class QCheckBox;
class QLabel;
class QListWidget;
class QListWidgetItem;
class QPushButton;

namespace velmoran {

class ClearableSearchField;
class I18n;

// One project of the picker. Only a project with sources can be ticked: an empty one could never
// get an index, so choosing it would leave the scope unsearchable for good.
class _SemanticProjectPickerRow : public QFrame {
    Q_OBJECT
public:
    _SemanticProjectPickerRow(const ProjectRecord& project, const I18n& i18n, bool checked, bool compatible,
                              const QString& status_text, bool current, QWidget* parent = nullptr);

    qint64 project_id = 0;
    bool compatible = false;
    QCheckBox* check = nullptr;
    QLabel* name_label = nullptr;
    QLabel* meta_label = nullptr;
    QLabel* status_label = nullptr;
    // Case-folded name, language, meta line and status, blank-separated: what the filter matches.
    QString search_text;

    // The status line, its tooltip and accessible description, and the filter's text.
    void set_status_text(const QString& status_text);

protected:
    void mousePressEvent(QMouseEvent* event) override;

private:
    QString _language;
};

// The modal choice of projects for the selected-projects scope. Lists every project once, when
// built, and leaves the window's scope alone: the window reads the result after it closes.
class _SemanticProjectPicker : public QDialog {
    Q_OBJECT
public:
    _SemanticProjectPicker(const QSet<qint64>& selected_ids, const I18n& i18n, QWidget* parent = nullptr,
                           std::optional<SemanticModelCode> model_code = std::nullopt,
                           std::optional<qint64> current_project_id = std::nullopt);

    // 286 + 72 per project up to five, within 380 ... 620.
    static int default_height(int project_count);

    // The ticked rows that can be ticked, hidden ones included.
    QSet<qint64> selected_project_ids() const;

    void _filter_projects(const QString& text);
    void _select_compatible();
    void _clear_selection();
    void _update_selection_count();

    // What a row's status is made of: the project's semantic state and the model of its usable
    // index.
    struct ProjectIndexState {
        QString state;
        std::optional<QString> usable_model;
    };
    // The row's status text: the project's semantic state, its usable index, or what choosing it
    // would prepare.
    QString _status_text(const ProjectRecord& project, const ProjectIndexState& index) const;
    // Reads every row's status off the GUI thread and fills the rows in; "checking" meanwhile.
    void _check_statuses(const std::vector<ProjectRecord>& projects);
    bool statuses_checking() const { return property("checking").toBool(); }

    const QList<QPair<QListWidgetItem*, _SemanticProjectPickerRow*>>& rows() const { return _rows; }

    // Rows keep at least their 70 pixels and grow with a status that wraps at the list's width.
    void _fit_row_heights();

    ClearableSearchField* search_field = nullptr;
    QLabel* help_label = nullptr;
    QPushButton* select_available_button = nullptr;
    QPushButton* clear_all_button = nullptr;
    QLabel* count_label = nullptr;
    QListWidget* project_list = nullptr;
    QPushButton* cancel_button = nullptr;
    QPushButton* apply_button = nullptr;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    const I18n& _i18n;
    int _fitted_width = -1;
    std::optional<SemanticModelCode> _model_code;
    std::optional<qint64> _current_project_id;
    QList<QPair<QListWidgetItem*, _SemanticProjectPickerRow*>> _rows;
    QHash<qint64, ProjectRecord> _projects;
};

} // namespace velmoran
