#pragma once

#include "ui/components/metadata_form_authors.h"
#include "ui/components/metadata_form_vocabulary.h"
#include "util/json_text.h"

#include <QDialog>
#include <QHash>
#include <QLabel>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

#include <QPointer>
#include <QThread>

class QCheckBox;
class QGridLayout;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QTimer;
class QVBoxLayout;

namespace velmoran {

class AdaptiveLabel;

// One slow autofill operation (registry lookup, PDF reading) off the GUI thread. The operation
// gets the thread's interruption test as its cancel callable.
class MetadataAutofillThread : public QThread {
    Q_OBJECT

public:
    using Operation = std::function<json::Json(const std::function<bool()>& cancelled)>;
    explicit MetadataAutofillThread(Operation operation) : _operation(std::move(operation)) {}

Q_SIGNALS:
    // Emitted once at the end of the run: {"payload": mapping, "error": null or the failure text}.
    void finished_with_result(const velmoran::json::Json& result);

protected:
    void run() override;

private:
    Operation _operation;
};

// Suggests a translation of the form's title on a worker; stops on the thread's interruption.
class TitleTranslationThread : public QThread {
    Q_OBJECT

public:
    TitleTranslationThread(QString title, QString source_language, QString project_language);

Q_SIGNALS:
    // Emitted once at the end of the run: the suggestion, or an empty text for none.
    void finished_with_result(const QString& suggestion);

protected:
    void run() override;

private:
    QString _title;
    QString _source_language;
    QString _project_language;
};

// The label of one field: a name, and a star when the field is required, as rich text in two
// colours on one line. QLabel measures rich text by laying a text document out half a dozen times
// per size query, and a form queries all its labels while it is built and shown; the plain words
// in the label's font measure the same, so the label measures them and keeps the answer until its
// text or font changes. Painting stays QLabel's.
class FieldLabel : public QLabel {
    Q_OBJECT

public:
    explicit FieldLabel(QWidget* parent = nullptr);

    // Sets the label's rich text for `text`, a trailing star drawn as the required mark.
    void set_field_text(const QString& text);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void changeEvent(QEvent* event) override;

private:
    bool _measures_itself() const;
    // The size of the words alone, measured once per text and font.
    QSize _text_size() const;

    QString _name;
    bool _starred = false;
    // False for a text that rich text would not show word for word; QLabel measures it.
    bool _plain_words = false;
    mutable std::optional<QSize> _measured;
};

// Keeps a started worker of the metadata form in the module's set until its `finished` signal
// has been handled, so it outlives the dialog that started it.
void _retain_thread_until_finished(QThread* thread);
// The form's running or unhandled workers (GUI thread only).
const QSet<QThread*>& _active_metadata_threads();
// Asks every retained worker to stop and waits within one deadline of `timeout_ms` in all (a
// negative time-out counts as 0). Workers still running then stay retained and are never
// destroyed while they run.
void shutdown_metadata_form_workers(int timeout_ms = 10500);

// The modal form in which the user enters or corrects the bibliographic metadata of one source:
// the fields of the chosen source type, required ones marked and checked on Save, the record
// built from the inputs, stored for the source together with the project's title translation,
// and the source's stored citations queued for rendering again.
class MetadataFormDialog : public QDialog {
    Q_OBJECT

public:
    // One labelled input of the form.
    struct FieldRow {
        QString name;
        QWidget* container = nullptr;
        FieldLabel* label = nullptr;
        QWidget* input = nullptr;
        QLabel* error = nullptr;
        bool always_visible = false;
        bool required = false;
        QString fallback_label; // English, without stars
    };

    // The answer of the title translation step of a save: whether to go on, and the translation.
    struct TranslationDecision {
        bool proceed = true;
        std::optional<QString> translation;
    };

    // `metadata`: a proposal (mode "new") or a stored source record (mode "edit"); null for none.
    MetadataFormDialog(qint64 source_id, const json::Json& metadata = json::Json(),
                       std::optional<qint64> project_id = std::nullopt,
                       const std::optional<QString>& project_language = std::nullopt,
                       const std::optional<QString>& project_citation_format = std::nullopt,
                       const QString& mode = QStringLiteral("new"), QWidget* parent = nullptr);

    // The metadata record built from the current inputs.
    json::Json metadata_values() const;
    // The code of the selected entry; else the entry whose label or code is the typed text; else
    // the first type.
    QString current_source_type() const;

    // ---- Used by the autofill and the title translation row
    void _set_notice(const QString& message, bool error);
    // The trimmed file path of the dialog's source; empty when the source is missing.
    QString _source_file_path() const;
    void _update_visible_fields();
    // Shows or hides the title translation row and sets its label.
    virtual void _update_translation_row_visibility();
    // Whether a save goes on, and with which translation of the project's title.
    virtual TranslationDecision _resolve_project_title_translation(const json::Json& record);
    bool _validate();
    void _save();
    // Asks once per dialog whether the source sits in a container (journal, proceedings, …).
    void _ask_container_question();
    // The question's text for the current state, with its confidence.
    QString _container_question_text() const;

    // ---- Access for the autofill and tests
    const FieldRow& field_row(const QString& name) const { return _field_rows.at(_row_index.value(name)); }
    const QList<FieldRow>& field_rows() const { return _field_rows; }
    QWidget* focus_target(const QString& name) const;
    // The rows in form order as they stand in the layout (hidden ones included), and the
    // advanced heading as "advanced_citation_details".
    QStringList form_order() const;
    QLineEdit* line_input(const QString& name) const;
    NoWheelComboBox* source_type_menu() const { return _source_type_menu; }
    NoWheelComboBox* language_menu() const { return _language_menu; }
    NoWheelComboBox* thesis_type_menu() const { return _thesis_type_menu; }
    NoWheelComboBox* publication_status_menu() const { return _publication_status_menu; }
    NoWheelComboBox* conference_kind_menu() const { return _conference_kind_menu; }
    AuthorListWidget* authors_list() const { return _authors; }
    AuthorListWidget* editors_list() const { return _editors; }
    AuthorListWidget* translators_list() const { return _translators; }
    QCheckBox* volume_box() const { return _volume_box; }
    QCheckBox* issue_box() const { return _issue_box; }
    QCheckBox* pages_box() const { return _pages_box; }
    QWidget* container_details_block() const { return _container_block; }
    QLabel* notice_label() const { return _notice; }
    QLabel* advanced_heading() const { return _advanced_heading; }
    QScrollArea* scroll_area() const { return _scroll; }
    QPushButton* save_button() const { return _save_button; }
    QPushButton* cancel_button() const { return _cancel_button; }
    QPushButton* autofill_doi_button() const { return _autofill_doi_button; }
    QPushButton* autofill_system_button() const { return _autofill_system_button; }
    QPushButton* reset_button() const { return _reset_button; }
    QLineEdit* title_translation_input() const { return _title_translation_input; }
    QPushButton* auto_translate_button() const { return _auto_translate_button; }
    bool container_question_asked() const { return _container_question_asked; }

    qint64 source_id() const { return _source_id; }
    std::optional<qint64> project_id() const { return _project_id; }
    const QString& project_language() const { return _project_language; }
    const QString& project_style() const { return _project_style; }
    const QString& mode() const { return _mode; }
    const json::Json& initial_snapshot() const { return _initial_snapshot; }

    // ---- Autofill
    void _autofill_from_doi();
    void _autofill_from_system();
    void _reset_form_values();
    void _handle_doi_autofill_finished(const json::Json& result);
    void _handle_system_autofill_finished(const json::Json& result);
    void _start_metadata_autofill(MetadataAutofillThread::Operation operation,
                                  void (MetadataFormDialog::*handler)(const json::Json&));
    void _cleanup_metadata_autofill_thread(QThread* thread);
    void _apply_metadata_to_form(const json::Json& metadata, bool clear_existing = true);
    static json::Json _merge_missing_fields(const json::Json& primary, const json::Json& secondary);
    QStringList _missing_journal_biblio_fields(const json::Json& metadata) const;
    static json::Json _collect_system_autofill_payload(const QString& file_path, const QString& doi_hint,
                                                       const std::function<bool()>& cancelled);
    static json::Json _extract_metadata_from_file(const QString& file_path, const std::function<bool()>& cancelled = {});
    void _update_autofill_layout();
    QThread* running_autofill() const { return _autofill_worker; }
    // Whether the button row is stacked; none before the first arrangement.
    std::optional<bool> autofill_stacked() const { return _autofill_stacked; }
    void done(int result) override;

    // ---- Title translation row
    bool _translation_row_is_applicable() const;
    void _auto_translate_title();
    void _handle_auto_translate_finished(const std::optional<QString>& translated);
    void _cleanup_title_translation_thread(QThread* thread);
    QThread* running_translation() const { return _translation_thread; }

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool event(QEvent* event) override;

private:
    void _apply_size_policy(bool resize_to_default);
    void _fit_minimum_height();
    void _build();
    FieldRow& _add_row(const QString& name, const QString& fallback_label, QWidget* input, bool always_visible = false);
    // The container of the row being built, made on first use; `_add_row` takes it.
    QWidget* _row_parent();
    QLineEdit* _make_line(const QString& key_value, const char* kind = nullptr, QWidget* parent = nullptr);
    NoWheelComboBox* _make_menu(int height = 0);
    void _set_row_label(FieldRow& row, const QString& text, bool required);
    QString _label_text(const FieldRow& row, const QString& source_type, const QString& fallback) const;
    FieldRow& _row(const QString& name) { return _field_rows[_row_index.value(name)]; }

    void _select_source_type(int index, bool write_label);
    void _on_source_type_edited(const QString& text);
    void _settle_source_type();
    void _sync_container_details();
    void _on_container_box_toggled(const QString& field, bool checked);
    // A ticked detail box makes its field required: the label carries the mark while it is.
    void _label_boxed_row(FieldRow& row, bool checked);
    void _order_rows(const QList<MetadataFieldSpec>& fields);
    void _mark_row(FieldRow& row, bool invalid);
    void _clear_invalid_marks();
    bool _row_filled(const FieldRow& row) const;
    void _restore_default_notice();
    void _scroll_to_top_later();

    qint64 _source_id;
    std::optional<qint64> _project_id;
    QString _project_language;
    QString _project_style;
    QString _mode;
    json::Json _metadata;
    json::Json _details;
    QString _initial_title_translation;
    bool _container_question_asked = false;
    json::Json _initial_snapshot;
    QString _default_notice;
    bool _default_notice_is_error = false;

    QList<FieldRow> _field_rows;
    QHash<QString, int> _row_index;

    QVBoxLayout* _form_layout = nullptr;
    QWidget* _form = nullptr;
    QWidget* _pending_row = nullptr;
    QScrollArea* _scroll = nullptr;
    AdaptiveLabel* _file_label = nullptr;
    QLabel* _notice = nullptr;
    QLabel* _advanced_heading = nullptr;
    QWidget* _container_block = nullptr;
    QCheckBox* _volume_box = nullptr;
    QCheckBox* _issue_box = nullptr;
    QCheckBox* _pages_box = nullptr;
    QGridLayout* _autofill_grid = nullptr;
    QPushButton* _autofill_doi_button = nullptr;
    QPushButton* _autofill_system_button = nullptr;
    QPushButton* _reset_button = nullptr;
    QPushButton* _save_button = nullptr;
    QPushButton* _cancel_button = nullptr;
    NoWheelComboBox* _source_type_menu = nullptr;
    NoWheelComboBox* _language_menu = nullptr;
    NoWheelComboBox* _thesis_type_menu = nullptr;
    NoWheelComboBox* _publication_status_menu = nullptr;
    NoWheelComboBox* _conference_kind_menu = nullptr;
    AuthorListWidget* _authors = nullptr;
    AuthorListWidget* _editors = nullptr;
    AuthorListWidget* _translators = nullptr;
    QLineEdit* _title_translation_input = nullptr;
    QPushButton* _auto_translate_button = nullptr;
    QTimer* _type_settle_timer = nullptr;
    QPointer<QThread> _autofill_worker;
    QPointer<QThread> _translation_thread;
    bool _finishing = false;
    std::optional<bool> _autofill_stacked;
    // The minimum the size policy gives for the screen, before the rows' own needs are added.
    int _policy_minimum_height = 0;
};

} // namespace velmoran
