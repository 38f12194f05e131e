#pragma once

#include <QLabel>

namespace velmoran {

// The small "beta" pill beside the semantic search entry; a left click raises `activated`.
class SemanticBetaBadge : public QLabel {
    Q_OBJECT
public:
    explicit SemanticBetaBadge(QWidget* parent = nullptr);
    void retranslate_ui();

Q_SIGNALS:
    void activated();

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
};

} // namespace velmoran
