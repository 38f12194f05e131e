#pragma once

#include <QFrame>
#include <QLabel>
#include <QList>
#include <QPair>
#include <QString>
#include <QVariant>

#include <optional>

class QVBoxLayout;

namespace velmoran {

// The text of a translation key, or the given English text when the tables have none for it.
QString _translated_or_fallback(const QString& key, const QString& fallback);

// The kind of passage a result shows: its display type, else its type, else "pdf_passage",
// trimmed and lower-cased; an unknown kind counts as "pdf_passage".
QString _search_result_kind(const QString& display_type, const QString& type);
QString _search_result_kind_label(const QString& kind);
QString _search_result_kind_tooltip(const QString& kind);

// One clickable exact-search result. A card without a usable source id is shown disabled and
// cannot be opened.
class SearchResultCard : public QFrame {
    Q_OBJECT

public:
    SearchResultCard(const QVariant& source_id, const QVariant& page_number, QWidget* parent = nullptr);

    std::optional<qint64> source_id() const { return _source_id; }
    int page_number() const { return _page_number; }

Q_SIGNALS:
    void activated(qint64 source_id, int page_number);

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    bool _trigger();

    QVariant _raw_source_id;
    QVariant _raw_page_number;
    std::optional<qint64> _source_id;
    int _page_number = 0;
};

// The excerpt of a result card: a word-wrapped rich-text label that remembers its heights. A
// label works out its height for a width by laying its text out afresh on every call, and the
// layouts of the panel, the groups, the cards and the scroll area each ask, more than once per
// pass: with a batch of cards that repeated shaping held the window for most of a second.
class SearchResultExcerptLabel : public QLabel {
    Q_OBJECT

public:
    explicit SearchResultExcerptLabel(QWidget* parent = nullptr);

    void set_excerpt(const QString& html);

    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    // Layouts of an excerpt's text for its size, by all excerpt labels of the process.
    static qint64 text_layouts();

protected:
    void changeEvent(QEvent* event) override;

private:
    void _forget_sizes() const;

    mutable QList<QPair<int, int>> _heights; // (width, height), most recent last
    mutable std::optional<QSize> _size_hint;
    mutable std::optional<QSize> _minimum_size_hint;
};

// A group title that never widens the panel: it keeps the full title and shows it elided to
// the room it gets.
class _ElidedSearchGroupLabel : public QLabel {
    Q_OBJECT

public:
    explicit _ElidedSearchGroupLabel(const QString& full_text, QWidget* parent = nullptr);

    const QString& full_text() const { return _full_text; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void _refresh_elided_text();

    QString _full_text;
};

// The results of one source under a header with its title, author and year.
class SearchResultSourceGroup : public QFrame {
    Q_OBJECT

public:
    SearchResultSourceGroup(const QString& title, const QString& author, const QString& year,
                            QWidget* parent = nullptr);

    _ElidedSearchGroupLabel* title_label = nullptr;
    QLabel* meta_label = nullptr;
    QVBoxLayout* cards_layout = nullptr;
};

// The centred icon and text shown instead of results.
class SearchResultsEmptyState : public QWidget {
    Q_OBJECT

public:
    explicit SearchResultsEmptyState(const QString& text, QWidget* parent = nullptr);

    QLabel* icon_label = nullptr;
    QLabel* text_label = nullptr;
};

} // namespace velmoran
