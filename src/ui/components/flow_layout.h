#pragma once

#include <QLayout>
#include <QList>

#include <optional>

namespace velmoran {

// Places widgets left to right and wraps them into further rows when the width runs out; its
// height follows its width.
class FlowLayout : public QLayout {
    Q_OBJECT
public:
    explicit FlowLayout(QWidget* parent = nullptr, int margin = 0, std::optional<int> spacing = std::nullopt,
                        int h_spacing = 8, int v_spacing = 8);
    ~FlowLayout() override;

    void addItem(QLayoutItem* item) override;
    int count() const override;
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    Qt::Orientations expandingDirections() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;
    void setGeometry(const QRect& rect) override;
    QSize sizeHint() const override;
    QSize minimumSize() const override;

    int horizontal_spacing() const { return _h_spacing; }
    int vertical_spacing() const { return _v_spacing; }

private:
    int _do_layout(const QRect& rect, bool test_only) const;

    QList<QLayoutItem*> _items;
    int _h_spacing;
    int _v_spacing;
};

} // namespace velmoran
