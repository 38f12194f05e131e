#pragma once

#include "ui/components/pdf_viewer.h"
#include "ui/pdf_viewer_interface.h"

#include <QComboBox>
#include <QFrame>
#include <QList>
#include <QPointer>
#include <QRect>
#include <QSet>
#include <QString>

#include <optional>
#include <tuple>

class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QShortcut;
class QSplitter;
class QTimer;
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

// One find match in the split view's combined order.
struct SplitPdfMatch {
    PDFViewer* viewer = nullptr;
    int pane_order = 0;
    int page_index = 0;
    // Rank among the matches of the same pane on the same page.
    int local_ordinal = 0;
    text_selection::PageFractionRect rect;

    std::tuple<int, int, int> sort_key() const { return {page_index, pane_order, local_ordinal}; }
    bool operator==(const SplitPdfMatch&) const = default;
};

// One pane's find matches, with its place (0 left, 1 right).
struct SplitPaneMatches {
    PDFViewer* viewer = nullptr;
    int pane_order = 0;
    QList<PdfFindMatch> matches;
};
// The combined match list of the panes in scope, page by page, the left pane first on each page;
// within one page of one pane, that pane's own order.
QList<SplitPdfMatch> combine_split_matches(const QList<SplitPaneMatches>& panes);

// Where the shared annotation menu opens: its right edge at the button's, below it, or above it
// when the menu would pass the bottom of `available`, and kept inside `available` when given.
QPoint shared_menu_position(const QRect& button_global, const QSize& menu_size, const std::optional<QRect>& available);

// The viewer page: two viewers side by side under one shared tools bar, or the left one alone.
// The shared bar finds in both documents at once and steps through their merged matches; its
// highlight, note and options buttons act on one pane. Closing the left pane while the right one
// shows a document moves that document to the left.
class SplitPDFViewer : public SplitPdfViewerInterface {
    Q_OBJECT
public:
    explicit SplitPDFViewer(QWidget* parent = nullptr);

    void load_pdf(const QString& file_path, int source_id, int project_id);
    // Rethrows a failure of the right pane's load, after hiding it again.
    void open_second_viewer(const QString& file_path, int source_id, int project_id);
    void close_second_viewer();
    PDFViewer* get_viewer_for_source(qint64 source_id) const override;
    PDFViewer* get_active_viewer() const;
    bool has_primary_pdf() const;
    std::optional<int> get_source_id() const;
    void show_open_first_tooltip();
    void cleanup();
    void refresh_theme();

    PDFViewer* primary_viewer = nullptr;
    PDFViewer* secondary_viewer = nullptr;
    QFrame* primary_pane = nullptr;
    QFrame* secondary_pane = nullptr;
    QPushButton* primary_close_button = nullptr;
    QPushButton* secondary_close_button = nullptr;
    PdfSharedToolsBar* shared_tools = nullptr;
    QSplitter* splitter = nullptr;
    QShortcut* cancel_shared_note_shortcut = nullptr;

Q_SIGNALS:
    void index_refresh_requested(int source_id, int link_id);
    void close_requested();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    friend class ::TestSplitPdfViewer;

    QList<PDFViewer*> _panes_in_scope() const;
    void _start_shared_query();
    void _handle_pane_search_report(PDFViewer* pane, int generation, bool searching);
    void _rebuild_combined_matches();
    void _update_shared_search_status(bool searching);
    void _jump_shared_match(int step);
    void _activate_combined_match(int position);
    void _handle_pane_selection(PDFViewer* pane, bool available);
    void _update_shared_highlight_button();
    void _shared_highlight();
    void _toggle_shared_note(bool enabled);
    void _end_shared_note(PDFViewer* pane);
    void _show_shared_options_menu();
    void _promote_secondary_pane();
    void _leave_split_layout();
    void _reset_shared_state();
    void _equalize_split();
    void _relayout_panes();
    void _set_active_viewer(PDFViewer* viewer);

    QPointer<PDFViewer> _active_viewer;
    QPointer<PDFViewer> _selection_owner;
    QList<SplitPdfMatch> _combined_matches;
    int _combined_match_index = -1;
    int _search_generation = 0;
    int _activated_search_generation = -1;
    QSet<PDFViewer*> _pending_search_viewers;
    QTimer* _viewer_layout_timer = nullptr;
};

} // namespace velmoran
