#pragma once

#include "core/library_manager.h"
#include "core/project_manager.h"

#include <QFrame>
#include <QHash>
#include <QPoint>

#include <optional>
#include <vector>

class QBoxLayout;
class QHBoxLayout;
class QLabel;
class QMenu;
class QPushButton;
class QTimer;
class QVBoxLayout;

namespace velmoran {

// A project source as the workspace hands it to a card: the listing row plus the page's indexing
// and OCR-runtime flags (an unknown runtime counts as available).
struct SourceCardRecord {
    ProjectSourceRecord source;
    bool indexing = false;
    bool index_blocked = false;
    bool searchable = false;
    // Searchable from entries read before accents were joined: indexed anew when it may be.
    bool index_outdated = false;
    std::optional<bool> ocr_enabled;
};

// The destructive last row of a context menu: a frame with one label, raising `triggered` on a
// left release or Return, Enter or Space.
class DestructiveMenuItem : public QFrame {
    Q_OBJECT
public:
    explicit DestructiveMenuItem(const QString& text, QWidget* parent = nullptr);

Q_SIGNALS:
    void triggered();

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
};

// The one context-menu look of the workspace: own style sheet and a drop shadow.
void _apply_context_menu_style(QMenu* menu);

// One source of the active project in the workspace's card list. It only raises signals; the
// content is fixed at construction: the page replaces the card of a source whose row changed.
class SourceCard : public QFrame {
    Q_OBJECT
public:
    enum class Layout { Desktop, Compact };

    SourceCard(const SourceCardRecord& record, const QHash<QString, QString>& tag_colors = {},
               const ProjectRecord* project = nullptr, QWidget* parent = nullptr);

    // Width the status column needs in the desktop layout; 0 while compact.
    int desktop_right_column_width_hint();
    // The width the page gives every desktop card's status column (negative counts as 0).
    void set_desktop_right_column_width(std::optional<int> width);

    std::optional<Layout> layout_mode() const { return _layout; }
    qint64 source_id() const { return _source_id; }
    // True while one of the card's own event handlers or menus runs (a nested loop may be open).
    bool busy() const { return _dispatch_depth > 0; }

    // Compact squeeze of the status-row chips: each need is cut down, widest first, to a floor
    // (52 for the first chip, 56 for the others), then all are capped at max(36, available / n).
    static std::vector<int> _squeeze_chip_widths(const std::vector<int>& needs, int available);

    // The menu actions, reachable for callers that drive the card without a pointer.
    QMenu* _build_status_menu();
    void _show_context_menu(const QPoint& global_pos);

Q_SIGNALS:
    void open_requested(qint64 source_id);
    void edit_metadata_requested(qint64 source_id);
    void side_by_side_requested(qint64 source_id);
    void manage_tags_requested(qint64 source_id, const QPoint& global_pos);
    void retry_index_requested(qint64 source_id, qint64 project_source_id);
    void ocr_requested(qint64 source_id);
    void reading_status_changed(qint64 project_source_id, const QString& status);
    void remove_requested(qint64 source_id);
    // Around the nested event loop of each of the card's menus: while one runs, the page must not
    // delete the card (its handler is still on the stack).
    void popup_started();
    void popup_finished();

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    // Whether the card offers OCR: a source that needs it, or one whose last run kept pages unread.
    bool _offers_ocr() const;
    const char* _ocr_tooltip_key() const;
    QList<QWidget*> _chips() const;
    bool _chip_takes_part(QWidget* chip) const;
    int _chip_need(QWidget* chip) const;
    int _right_column_available_width() const;
    int _status_row_needed_width() const;
    // The card width below which the desktop layout would leave the title too little room.
    int _desktop_width_needed() const;
    void _update_layout_mode();
    void _apply_layout(Layout layout);
    void _place_ocr_button(bool compact);
    void _sync_chip_widths();
    void _apply_right_column_width();
    // The width the title keeps in the desktop layout: its first 30 characters and an ellipsis.
    int _desktop_title_floor() const;
    void _elide_line(QLabel* label);
    void _update_elision();
    void _refresh_metrics();
    void _open_status_menu();

    qint64 _source_id = 0;
    qint64 _project_source_id = 0;
    int _dispatch_depth = 0;
    bool _unreadable = false;
    bool _ocr_required = false;
    bool _ocr_pages_unread = false; // processed, but its last OCR run kept pages unread
    bool _index_blocked = false;
    bool _ocr_available = true;
    QHash<QString, QString> _tag_colors;
    QString _reading_status;
    QString _full_title;
    QString _full_author;
    std::optional<Layout> _layout;
    bool _status_in_bottom_row = false;
    std::optional<int> _applied_right_width;
    std::optional<int> _shared_desktop_width;
    QTimer* _metrics_timer = nullptr;

    QVBoxLayout* _outer = nullptr;
    QHBoxLayout* _content_row = nullptr;
    QWidget* _left_column = nullptr;
    QWidget* _center_column = nullptr;
    QVBoxLayout* _center_layout = nullptr;
    QLabel* _title_label = nullptr;
    QLabel* _author_label = nullptr;
    QLabel* _year_label = nullptr;
    QWidget* _right_column = nullptr;
    QVBoxLayout* _right_layout = nullptr;
    QHBoxLayout* _status_row = nullptr;
    QWidget* _compact_host = nullptr;
    QHBoxLayout* _compact_host_layout = nullptr;
    QPushButton* _status_button = nullptr;
    QPushButton* _index_badge = nullptr;
    QList<QLabel*> _special_badges;
    QLabel* _shared_badge = nullptr;
    QPushButton* _ocr_button = nullptr;
    QWidget* _tag_row = nullptr;
    QLabel* _tag_more_label = nullptr;
};

} // namespace velmoran
