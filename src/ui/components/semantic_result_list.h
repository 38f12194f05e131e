#pragma once

#include "core/semantic_navigation.h"

#include <QAbstractListModel>
#include <QHash>
#include <QListView>
#include <QMap>
#include <QSet>
#include <QRect>
#include <QFont>
#include <QStyledItemDelegate>
#include <QVariantList>
#include <QVariantMap>

#include <functional>
#include <optional>
#include <tuple>

class QTimer;

// The search window's primary results as one virtual list: a row store, a painter that lays out
// each card on demand, and a per-pixel scrolling view. No row owns a widget, so thousands of
// passages cost only their records and a cache of row heights.
namespace velmoran {

class I18n;

// Identity of a result in the search window; opaque outside the window's key function.
using SemanticResultKey = QString;
using SemanticResultKeyFunction = std::function<SemanticResultKey(const QVariantMap& result)>;

// The anchor mapping of a result: `passage_anchor`, or when that is missing or empty `anchor`;
// anything that is not a mapping is empty.
QVariantMap _anchor_value(const QVariantMap& result);
// An integer field of an anchor: a number truncated toward zero or a text holding a whole number;
// none when missing or not convertible.
std::optional<int> _optional_anchor_int(const QVariantMap& anchor, const QString& key);
PassageAnchor _passage_anchor_value(const QVariantMap& anchor);

// Merges passages of one text block that follow each other closely into one card; the input is
// never changed and every output record is a copy, in the order of the search results.
QVariantList _group_nearby_semantic_results(const QVariantList& results);

// Project name, content type, page and match kind of a result joined by " · ".
QString _semantic_result_meta(const QVariantMap& result, const I18n& i18n);

// A result opens in the viewer when it has a source and a page.
bool _semantic_result_has_page(const QVariantMap& result);
bool _semantic_result_is_note(const QVariantMap& result);
// The title a card shows: the source title, else the text for an untitled source.
QString _semantic_result_title(const QVariantMap& result, const I18n& i18n);

struct SemanticResultAction {
    QString name;
    QString label_key;
    bool primary = false;
};

struct SemanticResultRowState {
    SemanticResultKey key;
    QVariantMap result;
    bool selected = false;
    bool expanded = false;
    QString expanded_text;
    QString hover_action;
    QString pressed_action;
    // Action name to rectangle in row-local coordinates; in action order.
    QList<std::pair<QString, QRect>> action_hit_rects;
};

class _SemanticResultListModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role {
        ResultRole = Qt::UserRole + 1,
        SelectedRole = Qt::UserRole + 2,
        ExpandedRole = Qt::UserRole + 3,
        ExpandedTextRole = Qt::UserRole + 4,
        SelectionModeRole = Qt::UserRole + 5,
    };

    _SemanticResultListModel(const I18n& i18n, SemanticResultKeyFunction key_function, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    const SemanticResultRowState* state(int row) const;
    int row_for_key(const SemanticResultKey& key) const;
    std::optional<QVariantMap> result_at(int row) const;
    SemanticResultKey key_for(const QVariantMap& result) const { return _key_function(result); }

    void set_results(const QVariantList& results, const QSet<SemanticResultKey>& selected_keys = {},
                     bool select_new = false);
    void clear();
    void refresh_text();

    bool selection_mode() const { return _selection_mode; }
    void set_selection_mode(bool enabled);
    bool is_selected(int row) const;
    void set_selected(int row, bool selected);
    void set_all_selected(bool selected);
    QVariantList selected_results() const;

    bool is_expanded(int row) const;
    void set_expanded_context(int row, const QString& text);
    void collapse_context(int row);

    void remember_hit_regions(int row, const QList<std::pair<QString, QRect>>& regions);
    bool has_hit_regions(int row) const;
    QString action_at(int row, const QPoint& point) const;
    void set_pointer_action(int row, const std::optional<QString>& hover, const std::optional<QString>& pressed);
    // Clears the hover of whichever row holds one (the pointer left the rows).
    void clear_hover();
    void activate(int row, const QString& action);

    // The actions a row offers, in painting order.
    QList<SemanticResultAction> actions(int row) const;
    static QList<SemanticResultAction> actions_for(const QVariantMap& result, bool expanded);
    // The excerpt a row shows: the expanded context while expanded and known, else the passage.
    QString excerpt(int row) const;

    int revision() const { return _revision; }
    const I18n& i18n() const { return _i18n; }

Q_SIGNALS:
    void selection_changed();
    void open_requested(const QVariantMap& result);
    void open_note_requested(const QVariantMap& result);
    void context_requested(int row, qint64 row_id);
    void filter_requested(qint64 source_id, const QString& title);

private:
    bool _valid(int row) const { return row >= 0 && row < _rows.size(); }
    void _changed(int row, const QList<int>& roles = {});
    void _all_changed(const QList<int>& roles = {});

    const I18n& _i18n;
    SemanticResultKeyFunction _key_function;
    QList<SemanticResultRowState> _rows;
    QHash<SemanticResultKey, int> _row_by_key;
    bool _selection_mode = false;
    int _revision = 0;
    int _hover_row = -1;
    int _pressed_row = -1;
};

// A text broken into lines at a width: (start, length) of each line in the text, and its height.
struct SemanticWrappedText {
    QList<std::pair<int, int>> lines;
    int height = 0;
};

// Breaks texts into lines the way the cards are painted. Word widths are remembered per font for
// the whole process (GUI thread only), so measuring thousands of passages costs a shaping of each
// distinct word once, not of every text, and a later search reuses them.
class _SemanticTextWrapper {
public:
    SemanticWrappedText wrap(const QFont& font, int width, const QString& text) { return wrap(font, font.key(), width, text); }
    // `font_key` is the font's key(), for callers that measure many texts in one font.
    SemanticWrappedText wrap(const QFont& font, const QString& font_key, int width, const QString& text);
    void clear() { _short_texts.clear(); }

private:
    static QHash<QString, QHash<QString, qreal>>& _widths();
    // Titles and meta lines repeat from card to card: their breaks are kept whole.
    QHash<QString, SemanticWrappedText> _short_texts;
};

// Geometry of one card at one width, in row-local pixels.
struct SemanticResultCardLayout {
    QString mode; // "wide", "standard" or "narrow"
    int row_height = 0;
    QRect card;
    QRect title;
    QRect meta;
    QRect excerpt;
    QRect check;
    QString title_text;
    QString meta_text;
    QString excerpt_text;
    SemanticWrappedText title_lines;
    SemanticWrappedText meta_lines;
    SemanticWrappedText excerpt_lines;
    QList<SemanticResultAction> actions;
    QList<QRect> action_rects;
    QList<std::pair<QString, QRect>> hit_regions;
};

class _SemanticResultDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    static constexpr int _OUTER = 4;
    static constexpr int _INNER = 14;
    static constexpr int _ACTION_HEIGHT = 36;
    static constexpr int _ACTION_GAP = 8;
    static constexpr int _RAIL_WIDTH = 176;
    static constexpr int _SELECTION_COLUMN = 30;
    static constexpr int _CHECK_SIZE = 22;

    _SemanticResultDelegate(QAbstractItemView* view, const I18n& i18n);

    void invalidate_layout_cache() { _heights = {}; }
    SemanticResultCardLayout _layout_for(const _SemanticResultListModel& model, int row, int width) const;

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;

    // While set, `sizeHint` answers an estimate for a row not measured yet, so a layout of thousands
    // of rows costs no text wrapping; the view measures the rows it shows.
    void _set_estimating(bool estimating) { _estimating = estimating; }
    // A height from the length of the texts alone, for a row that is not shown.
    int _estimated_height(const _SemanticResultListModel& model, int row, int width) const;
    // Measures rows first..last at a width; true when one of them is not laid out at its measured height.
    bool _measure_rows(const _SemanticResultListModel& model, int first, int last, int width) const;
    // True when every row first..last is laid out at its measured height.
    bool _laid_out_exactly(const _SemanticResultListModel& model, int first, int last) const;
    // The rows the last layout placed across list pixels top..bottom (rows follow each other with
    // no spacing); none while that layout is not known.
    std::optional<std::pair<int, int>> _laid_out_rows(const _SemanticResultListModel& model, int top,
                                                      int bottom) const;

private:
    // Heights at one width and model revision: measured (0 while unknown) and the one the view's
    // last layout used (the measured height, an estimate, or 0 when not laid out).
    struct RowHeights {
        const QAbstractItemModel* model = nullptr;
        int width = -1;
        int revision = -1;
        QList<int> measured;
        QList<int> laid_out;
        // What estimates need of the title and body fonts.
        struct Fonts {
            qreal title_advance = 1.0;
            qreal body_advance = 1.0;
            int title_height = 0;
            int title_spacing = 0;
            int body_height = 0;
            int body_spacing = 0;
        } fonts;
    };
    void _sync_heights(const _SemanticResultListModel& model, int width) const;
    int _measured_height(const _SemanticResultListModel& model, int row, int width) const;

    QAbstractItemView* _view;
    const I18n& _i18n;
    mutable RowHeights _heights;
    bool _estimating = false;
    mutable _SemanticTextWrapper _wrapper;
};

// Re-lays out its rows once the width has been still for 32 ms, so a live resize does not
// re-measure cards on every step. Rows are placed at estimated heights and measured when they come
// on screen (with a margin around it) or are scrolled to, so the first paint of thousands of
// results costs the cards it shows; replacing an estimate keeps the top row where it was.
class _SemanticResultListView : public QListView {
    Q_OBJECT
public:
    explicit _SemanticResultListView(QWidget* parent = nullptr);
    void scheduleDelayedItemsLayout() { QListView::scheduleDelayedItemsLayout(); }
    void doItemsLayout() override;
    void scrollTo(const QModelIndex& index, ScrollHint hint = EnsureVisible) override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    void paintEvent(QPaintEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void _settle_width();
    void _lay_out_rows();
    // Rows on screen, or none while nothing is laid out.
    std::optional<std::pair<int, int>> _shown_rows() const;
    void _measure_shown_rows();

    QTimer* _width_timer = nullptr;
    int _last_width = -1;
    bool _measuring = false;
    // The first shown row and its top in the viewport, as last shown: a new layout (new heights, a
    // reload of the same results) puts that row back where it was.
    std::optional<std::pair<SemanticResultKey, int>> _top_row;
};

} // namespace velmoran
