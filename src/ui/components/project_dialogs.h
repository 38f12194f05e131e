#pragma once

#include <QDialog>
#include <QFrame>
#include <QList>
#include <QPair>
#include <QString>

class QComboBox;
class QGridLayout;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QSpacerItem;
class QVBoxLayout;

namespace velmoran {

// The frame shared by the project dialogs: a modal white dialog with an optional title row,
// closed as cancelled by Escape. A subclass names the key its placement is remembered under.
class BaseProjectDialog : public QDialog {
    Q_OBJECT
public:
    BaseProjectDialog(const QString& title, QWidget* parent = nullptr, bool show_custom_header = true,
                      const QString& placement_key = {});

    QVBoxLayout* root_layout() const { return _root_layout; }
    QLabel* title_label() const { return _title_label; }

protected:
    void showEvent(QShowEvent* event) override;
    // The space between the title row and the body.
    void set_header_spacing(int px);
    // Runs before the shared show handling; the style dialogs fit themselves here.
    virtual void before_show() {}
    // A right-aligned row of buttons, 36 px high and 10 px apart.
    QHBoxLayout* add_button_row(const QList<QPushButton*>& buttons);

    QVBoxLayout* _root_layout = nullptr;
    QLabel* _title_label = nullptr;
    QSpacerItem* _header_spacer = nullptr;
};

// A selectable card naming one citation style. Click, Return, Enter and Space choose it; the
// key never reaches the dialog, so Enter on a card cannot press the default button.
class FormatChoiceCard : public QFrame {
    Q_OBJECT
public:
    FormatChoiceCard(const QString& title, const QString& subtitle, QWidget* parent = nullptr);

    int recommended_height() const;
    void set_selected(bool selected);
    bool is_selected() const;

Q_SIGNALS:
    void selected();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    QLabel* _title = nullptr;
    QLabel* _subtitle = nullptr;
};

using FormatCards = QList<QPair<QString, FormatChoiceCard*>>;

// Three cards over two, the second row centred under the first.
void _arrange_format_cards(QGridLayout* grid, const FormatCards& cards);

struct NewProjectValues {
    QString name;
    QString description;
    QString citation_format;
    QString project_language;
};

class NewProjectDialog : public BaseProjectDialog {
    Q_OBJECT
public:
    explicit NewProjectDialog(QWidget* parent = nullptr);

    NewProjectValues values() const;

    QLineEdit* name_edit() const { return _name_edit; }
    QLabel* name_label() const { return _name_label; }
    QPlainTextEdit* description_edit() const { return _description_edit; }
    QComboBox* language_combo() const { return _language_combo; }
    const FormatCards& cards() const { return _cards; }
    QPushButton* create_button() const { return _create_button; }
    QPushButton* cancel_button() const { return _cancel_button; }
    bool name_marked() const { return _name_marked; }

protected:
    void before_show() override;
    void showEvent(QShowEvent* event) override;

private:
    void _select_format(const QString& code);
    void _submit();
    void _set_name_marked(bool marked);
    void _fit_content();

    QLabel* _name_label = nullptr;
    QLineEdit* _name_edit = nullptr;
    QPlainTextEdit* _description_edit = nullptr;
    QComboBox* _language_combo = nullptr;
    FormatCards _cards;
    QString _selected_format = QStringLiteral("APA7");
    QPushButton* _cancel_button = nullptr;
    QPushButton* _create_button = nullptr;
    bool _name_marked = false;
};

class RenameProjectDialog : public BaseProjectDialog {
    Q_OBJECT
public:
    explicit RenameProjectDialog(const QString& current_name, QWidget* parent = nullptr);

    QString value() const;
    QLineEdit* name_edit() const { return _name_edit; }
    QPushButton* save_button() const { return _save_button; }

private:
    void _submit();

    QLineEdit* _name_edit = nullptr;
    QPushButton* _save_button = nullptr;
};

class EditProjectDescriptionDialog : public BaseProjectDialog {
    Q_OBJECT
public:
    explicit EditProjectDescriptionDialog(const QString& current_description, QWidget* parent = nullptr);

    QString value() const;
    QPlainTextEdit* description_edit() const { return _description_edit; }
    QPushButton* save_button() const { return _save_button; }

private:
    QPlainTextEdit* _description_edit = nullptr;
    QPushButton* _save_button = nullptr;
};

class ChangeFormatDialog : public BaseProjectDialog {
    Q_OBJECT
public:
    explicit ChangeFormatDialog(const QString& current_format, QWidget* parent = nullptr);

    QString selected_format() const { return _selected_format; }
    QString current_format() const { return _current_format; }
    const FormatCards& cards() const { return _cards; }
    QLabel* current_value_label() const { return _current_value; }
    QLabel* warning_label() const { return _warning; }
    QPushButton* apply_button() const { return _apply_button; }

protected:
    void before_show() override;

private:
    void _select_format(const QString& code);
    void _fit_warning();
    void _fit_content();

    QString _current_format;
    QString _selected_format;
    FormatCards _cards;
    QLabel* _current_value = nullptr;
    QLabel* _warning = nullptr;
    QPushButton* _cancel_button = nullptr;
    QPushButton* _apply_button = nullptr;
};

} // namespace velmoran
