#pragma once

#include "ui/responsive.h"

#include <QDialog>
#include <QFrame>
#include <QList>
#include <QPointer>
#include <QString>
#include <QVariantMap>

#include <optional>

class QAbstractButton;
class QBoxLayout;
class QCheckBox;
class QGridLayout;
class QLabel;
class QPushButton;
class QRadioButton;
class QScrollArea;
class QVBoxLayout;
class QWidget;

namespace velmoran {

// A card around one radio button or check box: a click anywhere on it emits clicked(); its
// `focusVisible` property follows the control's keyboard focus.
class _ClickableOptionCard : public QFrame {
    Q_OBJECT

public:
    explicit _ClickableOptionCard(QWidget* parent = nullptr);
    void bind_control(QAbstractButton* control);
    QAbstractButton* control() const { return _control; }

Q_SIGNALS:
    void clicked();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPointer<QAbstractButton> _control;
};

// The choices of a project report export: Markdown or plain text, and which of the five
// sections it holds. Writes nothing and remembers nothing between openings; its size follows its
// content and it switches between a two-column and a one-column layout by its width.
class ExportDialog : public QDialog {
    Q_OBJECT

public:
    static const ContentFitDialogPolicy _CONTENT_FIT;

    explicit ExportDialog(QWidget* parent = nullptr);

    // "md" or "txt".
    QString selected_format() const;
    // The five section flags, always all five keys, in report order.
    QVariantMap selected_options() const;
    void retranslate_ui();

    // Compact (one column) or wide; none before the first decision.
    std::optional<bool> compact_layout() const { return _compact; }
    void _fit_to_content();
    // Whether the content area scrolls (its content is taller than the dialog allows).
    bool verticalScrollBarVisible() const;
    // Chooses the layout mode from the content width; true when it changed.
    bool _update_option_layout(bool force = false);

    QLabel* title_label = nullptr;
    QLabel* subtitle_label = nullptr;
    QScrollArea* scroll_area = nullptr;
    QWidget* scroll_content = nullptr;
    QLabel* format_title = nullptr;
    QLabel* format_caption = nullptr;
    QLabel* include_title = nullptr;
    QLabel* include_caption = nullptr;
    QRadioButton* markdown_radio = nullptr;
    QRadioButton* text_radio = nullptr;
    QList<_ClickableOptionCard*> format_cards;
    QList<QLabel*> format_titles;
    QList<QLabel*> format_hints;
    QCheckBox* bibliography_checkbox = nullptr;
    QCheckBox* citations_checkbox = nullptr;
    QCheckBox* highlights_checkbox = nullptr;
    QCheckBox* notes_checkbox = nullptr;
    QCheckBox* project_notes_checkbox = nullptr;
    QList<_ClickableOptionCard*> option_rows;
    QList<QLabel*> option_titles;
    QList<QLabel*> option_hints;
    QGridLayout* include_grid = nullptr;
    QLabel* selection_summary = nullptr;
    QPushButton* select_all_button = nullptr;
    QPushButton* clear_all_button = nullptr;
    QPushButton* cancel_button = nullptr;
    QPushButton* export_button = nullptr;
    QWidget* footer_actions = nullptr;

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QList<QCheckBox*> _checkboxes() const;
    void _mirror_formats();
    void _mirror_sections();
    void _update_summary();
    void _set_all_sections(bool checked);
    void _update_footer_height();
    void _fit_translated_text();
    void _refresh_layout();
    void _schedule(bool& pending, void (ExportDialog::*job)());
    void _run_text_fit();
    void _run_layout_refresh();
    void _run_content_fit();

    QFrame* _header = nullptr;
    QFrame* _footer = nullptr;
    QBoxLayout* _footer_layout = nullptr;
    QVBoxLayout* _content_layout = nullptr;
    QFrame* _format_section = nullptr;
    QVBoxLayout* _format_section_layout = nullptr;
    QBoxLayout* _format_cards_layout = nullptr;
    QFrame* _include_section = nullptr;
    QVBoxLayout* _include_section_layout = nullptr;
    QBoxLayout* _include_header_layout = nullptr;
    std::optional<bool> _compact;
    bool _text_fit_pending = false;
    bool _layout_refresh_pending = false;
    bool _content_fit_pending = false;
    bool _fitting = false;
};

} // namespace velmoran
