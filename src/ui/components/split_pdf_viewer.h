#pragma once

#include <QComboBox>
#include <QFrame>
#include <QString>

#include <optional>

class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class TestSplitPdfViewer;

namespace velmoran {

class ClearableSearchField;
class I18n;

// The panes that the split view's shared find searches.
enum class SplitPdfSearchScope { BOTH, LEFT, RIGHT };
QString split_pdf_search_scope_to_string(SplitPdfSearchScope scope);
std::optional<SplitPdfSearchScope> split_pdf_search_scope_from_string(const QString& value);

// The shared tools bar's two layouts.
enum class SharedToolbarMode { WIDE, COMPACT };
QString shared_toolbar_mode_to_string(SharedToolbarMode mode);

// The text of `key`, or `fallback` when the translator has none (returns the key itself).
QString _localized_or(const I18n& translator, const QString& key, const QString& fallback);

// A combo box that a wheel turn changes only while its list is open; over the closed box the
// wheel goes on to the parent, so scrolling past the bar never changes the choice by accident.
class _WheelSafeComboBox : public QComboBox {
    Q_OBJECT
public:
    using QComboBox::QComboBox;

protected:
    void wheelEvent(QWheelEvent* event) override;
};

// The bar above the two panes of the split view: scope, find field, find status, Previous and
// Next, and the shared highlight, note and annotation-options buttons. It holds no find or
// annotation logic: it shows the state the split view hands it and emits one signal per user
// action. It switches between a wide and a compact layout by its own width.
class PdfSharedToolsBar : public QFrame {
    Q_OBJECT
public:
    explicit PdfSharedToolsBar(QWidget* parent = nullptr);

    SplitPdfSearchScope scope() const;
    // `current` is the 1-based active match (0 for none); `document_label` names the pane and page
    // of the active match.
    void set_search_state(int current, int total, const QString& document_label, bool searching);
    // Switches the Note button without emitting note_toggled.
    void set_note_checked(bool checked);
    std::optional<SharedToolbarMode> mode() const { return _mode; }
    // What the compact row needs: the bar never holds its window at the wide row's width, or it
    // could not shrink below the threshold and leave the wide layout.
    QSize minimumSizeHint() const override;

    _WheelSafeComboBox* scope_combo = nullptr;
    ClearableSearchField* search_field = nullptr;
    QLineEdit* search_input = nullptr;
    QLabel* result_context_label = nullptr;
    QLabel* result_label = nullptr;
    QPushButton* previous_button = nullptr;
    QPushButton* next_button = nullptr;
    QPushButton* highlight_button = nullptr;
    QPushButton* note_button = nullptr;
    QPushButton* options_button = nullptr;

Q_SIGNALS:
    void query_changed(const QString& text);
    void previous_requested();
    void next_requested();
    void scope_changed(velmoran::SplitPdfSearchScope scope);
    void highlight_requested();
    void note_toggled(bool checked);
    void options_requested();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    friend class ::TestSplitPdfViewer;

    // The widest scope text plus the combo's frame and arrow, at least 88.
    int _measured_scope_width() const;
    // The width from which the wide layout is used.
    int _wide_threshold() const;
    void _apply_mode(SharedToolbarMode mode);
    void _set_context_text(const QString& text);
    void _refresh_context_elision();
    void _on_scope_index_changed(int index);
    void _retranslate();

    QHBoxLayout* _row = nullptr;
    std::optional<SharedToolbarMode> _mode;
    bool _first_resize_seen = false;
};

} // namespace velmoran
