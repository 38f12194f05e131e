#pragma once

#include "ui/components/metadata_form.h"
#include "util/json_text.h"

#include <QDialog>
#include <QString>

#include <optional>

class QCheckBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QTextEdit;
class QVBoxLayout;
class QWidget;

namespace velmoran {

// The full metadata form, opened when an import found no registry record and to edit a source.
class ManualMetadataDialog : public MetadataFormDialog {
    Q_OBJECT

public:
    ManualMetadataDialog(qint64 source_id, const json::Json& metadata = json::Json(), QWidget* parent = nullptr,
                         std::optional<qint64> project_id = std::nullopt,
                         const std::optional<QString>& project_language = std::nullopt,
                         const std::optional<QString>& project_citation_format = std::nullopt,
                         const QString& mode = QStringLiteral("new"));
};

// The author list as editable text, one "Last, First" line per author. A JSON text, a list of
// objects with `last` and `first`, or null; a text that is not JSON comes back unchanged.
QString _authors_to_text(const json::Json& authors);

// A compact review of a looked-up metadata record: eleven fields the user may correct and the
// boxes that decide whether volume, issue and pages go into the citation. Confirm stores the
// record (with the project's title translation for APA 7); Edit manually opens the full form.
class MetadataConfirmDialog : public QDialog {
    Q_OBJECT

public:
    MetadataConfirmDialog(qint64 source_id, const json::Json& metadata, std::optional<qint64> project_id = std::nullopt,
                          const std::optional<QString>& project_language = std::nullopt,
                          const std::optional<QString>& project_citation_format = std::nullopt,
                          QWidget* parent = nullptr);

    // The eleven fields as a metadata record.
    json::Json metadata_values() const;
    // What Confirm stores: the proposal's own record keys (never its hints) under the eleven fields.
    json::Json _stored_record() const;
    // The record stored by Confirm; none before.
    const std::optional<json::Json>& result_metadata() const { return _result_metadata; }

    void _confirm_and_save();
    void _open_manual_editor();
    void _update_container_detail_visibility();
    void _toggle_container_field(const QString& field, bool checked);
    void _ask_container_question();
    QString _container_question_text() const;

    // ---- Access for tests
    QLabel* notice_label() const { return _notice; }
    QTextEdit* title_input() const { return _title; }
    QTextEdit* authors_input() const { return _authors; }
    QLineEdit* line_input(const QString& name) const;
    QWidget* field_row(const QString& name) const;
    QWidget* detail_row() const { return _detail_row; }
    QCheckBox* volume_box() const { return _volume_box; }
    QCheckBox* issue_box() const { return _issue_box; }
    QCheckBox* pages_box() const { return _pages_box; }
    NoWheelComboBox* source_type_menu() const { return _source_type_menu; }
    NoWheelComboBox* language_menu() const { return _language_menu; }
    QPushButton* confirm_button() const { return _confirm_button; }
    QPushButton* cancel_button() const { return _cancel_button; }
    QPushButton* edit_button() const { return _edit_button; }
    bool container_question_asked() const { return _container_question_asked; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    QString _current_source_type() const;
    QWidget* _add_field(QVBoxLayout* layout, const QString& key, QWidget* input);
    void _relayout_content();

    qint64 _source_id;
    std::optional<qint64> _project_id;
    QString _project_language;
    QString _project_style;
    json::Json _proposal;
    bool _container_question_asked = false;
    std::optional<json::Json> _result_metadata;

    QLabel* _notice = nullptr;
    QScrollArea* _scroll = nullptr;
    QWidget* _content = nullptr;
    QWidget* _detail_row = nullptr;
    QCheckBox* _volume_box = nullptr;
    QCheckBox* _issue_box = nullptr;
    QCheckBox* _pages_box = nullptr;
    QTextEdit* _title = nullptr;
    QTextEdit* _authors = nullptr;
    QHash<QString, QLineEdit*> _lines;
    QHash<QString, QWidget*> _rows;
    NoWheelComboBox* _source_type_menu = nullptr;
    NoWheelComboBox* _language_menu = nullptr;
    QPushButton* _edit_button = nullptr;
    QPushButton* _cancel_button = nullptr;
    QPushButton* _confirm_button = nullptr;
};

} // namespace velmoran
