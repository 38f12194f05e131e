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
class QTimer;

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

    // What the row shows and the filter matches, also for a project whose row is not built yet.
    static QString display_name(const ProjectRecord& project, const I18n& i18n);
    static QString language_code(const ProjectRecord& project);
    static QString meta_text(const ProjectRecord& project, const I18n& i18n, bool current);
    static QString make_search_text(const QString& name, const QString& language, const QString& meta,
                                    const QString& status_text);

protected:
    void mousePressEvent(QMouseEvent* event) override;

private:
    QString _language;
};

// One project of the picker as selection, filter and result see it. Its row widget is made when
// it is first needed, so these fields, not the widget, are what every action reads and writes.
struct _SemanticProjectPickerEntry {
    ProjectRecord project;
    QListWidgetItem* item = nullptr;
    _SemanticProjectPickerRow* row = nullptr;
    bool compatible = false;
    bool current = false;
    bool checked = false;
    QString name;
    QString language;
    QString meta;
    QString status_text;
    QString search_text;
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

    // Every project in listing order, built or not.
    const std::vector<_SemanticProjectPickerEntry>& entries() const { return _entries; }
    // The rows whose widgets are built, in listing order. Only the rows the first paint can show
    // are built with the dialog; the others follow in short slices on later turns of the event
    // loop (`row_slices_pending`), or at once through `build_remaining_rows`.
    QList<QPair<QListWidgetItem*, _SemanticProjectPickerRow*>> rows() const;
    bool row_slices_pending() const;
    void build_remaining_rows();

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
    std::vector<_SemanticProjectPickerEntry> _entries;
    std::size_t _next_unbuilt = 0;
    QTimer* _row_slice_timer = nullptr;

    void _build_row(std::size_t index);
    void _build_row_slice();
    // Rows scrolled or filtered into view are made before the rest.
    void _build_visible_rows();
    bool _fit_row_height(const _SemanticProjectPickerEntry& entry, int width);
    bool _relayout_rows = false;
    void _relayout_built_rows();
};

} // namespace velmoran
