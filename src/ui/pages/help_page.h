#pragma once

#include <QString>
#include <QWidget>

#include <utility>
#include <vector>

class QFrame;
class QLabel;
class QScrollArea;
class QUrl;
class QVBoxLayout;

namespace velmoran {

class I18n;

// The help page: a scrollable guide in nine blocks, rebuilt in the interface language whenever it
// changes. Every text has a built-in English text for keys no translation table holds.
class HelpPage : public QWidget {
    Q_OBJECT
public:
    static constexpr int _MAX_CONTENT_WIDTH = 1280;
    static constexpr int _MIN_CONTENT_WIDTH = 420;

    explicit HelpPage(QWidget* parent = nullptr);
    // Over another translator than the process-wide one (tests).
    explicit HelpPage(I18n& translator, QWidget* parent = nullptr);

    void retranslate_ui();

    // The maximum width last given to the inner column.
    int content_max_width() const { return _content_width; }

    // Leading asterisks and blanks removed, then white space at both ends.
    static QString _normalize_item_text(const QString& text);

Q_SIGNALS:
    void donate_requested();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    using TextPairs = std::vector<std::pair<QString, QString>>;

    QString _tt(const QString& key, const QString& fallback) const;
    void _update_content_width();
    void _clear_inner_layout();
    QFrame* _new_section_frame(const QString& object_name);
    QLabel* _make_label(const QString& text, const QString& object_name, bool rich = false);
    void _add_hero(const QString& eyebrow, const QString& title, const QString& body);
    QFrame* _add_section(const QString& eyebrow, const QString& title, const QStringList& paragraphs, bool rich);
    void _add_list_section(const QString& eyebrow, const QString& title, const TextPairs& items);
    void _add_steps_section(const QString& eyebrow, const QString& title, const QStringList& items);
    void _add_faq_section(const QString& eyebrow, const QString& title, const TextPairs& items);
    void _add_callout(QVBoxLayout* layout, const QString& text);
    void _add_link_paragraph(QVBoxLayout* layout, const QString& html);
    void _handle_link(const QString& link);
    void _handle_anchor_clicked(const QUrl& url);

    I18n& _i18n;
    QFrame* _content_pane = nullptr;
    QScrollArea* _scroll_area = nullptr;
    QWidget* _inner_shell = nullptr;
    QVBoxLayout* _inner_layout = nullptr;
    int _content_width = -1;
};

} // namespace velmoran
