/*
 * Declares the widget card for a result, a lightweight proxy with a card-like interface for rows
 * of the virtual list, and the small classes the proxy is made of. The card keeps its own record
 * and uses Qt signals. The proxy keeps a key and a guarded pointer to the list model, and its
 * check, text and button objects refer back to it for their answers. Those objects are not
 * QObjects, so a small callback list takes the place of signals there.
 */
#pragma once

#include "core/semantic_navigation.h"
#include "ui/components/semantic_result_list.h"

#include <QFrame>
#include <QPointer>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>

class QCheckBox;
class QGridLayout;
class QLabel;
class QPushButton;
class QWidget;

namespace velmoran {

class I18n;

// A result shown as real widgets: the broader results below the virtual list.
class SemanticResultCard : public QFrame {
    Q_OBJECT
public:
    // The translator is kept by reference and has to outlive the card. A given project_id or a
    // non-empty model_code replaces the value from the record.
    SemanticResultCard(const QVariantMap& result, const I18n& i18n, QWidget* parent = nullptr,
                       std::optional<qint64> project_id = std::nullopt, const QString& model_code = {});

    void retranslate_ui();
    void set_expanded_context(const QString& text);
    void set_layout_mode(const QString& mode);
    // A compact request is a preference: the card still turns wide when its width allows it.
    void set_compact(bool compact) { set_layout_mode(compact ? QStringLiteral("narrow") : QStringLiteral("standard")); }
    void set_selection_mode(bool enabled);

    QList<QPushButton*> action_buttons() const;
    QString layout_mode() const { return _layout_mode; }
    int wide_action_width() const { return _wide_action_width; }
    bool context_expanded() const { return _context_expanded; }

    // Read again on each retranslation and click. The passage shown in the excerpt was copied at
    // construction, so replacing this map later does not change it.
    QVariantMap result;
    qint64 project_id = 0;
    QString model_code;

    QWidget* content_panel = nullptr;
    QWidget* action_panel = nullptr;
    QCheckBox* selected = nullptr;
    QLabel* title_label = nullptr;
    QLabel* meta_label = nullptr;
    QLabel* excerpt = nullptr;
    // At most one of the two opening buttons exists, and filter_button may be null too;
    // action_buttons() returns just those present.
    QPushButton* open_button = nullptr;
    QPushButton* open_note_button = nullptr;
    QPushButton* copy_button = nullptr;
    QPushButton* context_button = nullptr;
    QPushButton* filter_button = nullptr;

Q_SIGNALS:
    void open_requested(const velmoran::SemanticOpenTarget& target);
    void open_note_requested(const QVariantMap& result);
    // The receiver answers by calling set_expanded_context; until then the card stays collapsed.
    void context_requested(qint64 row_id);
    void filter_requested(qint64 source_id, const QString& title);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void _update_action_metrics();
    void _sync_width_layout();
    void _place_panels();
    void _reflow_actions();
    void _toggle_context();
    void _open_pdf_result();
    void _copy_passage();
    void _filter_source();
    void _selection_toggled(bool checked);

    const I18n& _i18n;
    QString _passage;
    bool _context_expanded = false;
    // The arrangement now in use. It can differ from the requested one below, because the card's
    // width takes part in the choice.
    QString _layout_mode = QStringLiteral("standard");
    QString _requested_layout_mode = QStringLiteral("standard");
    // Starts at the upper limit of the measured range and is replaced when the constructor first
    // sets the button texts.
    int _wide_action_width = 176;
    QGridLayout* _grid = nullptr;
    QGridLayout* _actions_layout = nullptr;
};

// A signal for plain objects: callbacks run in connection order, those connected at emission time.
template <typename... Args>
class _CompatSignal {
public:
    // There is no way to disconnect, so whatever a callback captures has to stay valid as long as
    // this object may emit.
    void connect(std::function<void(Args...)> callback) { _callbacks.append(std::move(callback)); }
    // The name compiles only where Qt's emit keyword macro is switched off; otherwise the macro
    // would erase it. Qt signals are therefore raised with Q_EMIT.
    void emit(Args... args) const
    {
        // Working on a copy keeps the loop valid when a callback connects another one. QList
        // shares its data, so the copy costs little until then.
        const auto callbacks = _callbacks;
        for (const auto& callback : callbacks)
            callback(args...);
    }
    int connection_count() const { return static_cast<int>(_callbacks.size()); }

private:
    QList<std::function<void(Args...)>> _callbacks;
};

class _VirtualResultProxy;

// The selection check of a virtual row, answered by the list model.
class _VirtualCheckState {
public:
    explicit _VirtualCheckState(_VirtualResultProxy& proxy) : _proxy(proxy) {}
    bool isChecked() const;
    void setChecked(bool checked);
    bool isHidden() const;
    void setVisible(bool visible);
    // Accepted without effect, since focusPolicy() is derived from the selection mode.
    void setFocusPolicy(Qt::FocusPolicy) {}
    Qt::FocusPolicy focusPolicy() const;
    QString objectName() const { return QStringLiteral("semanticResultSelect"); }
    // The same minimum size as the real check box on the widget card.
    int minimumWidth() const { return 36; }
    int minimumHeight() const { return 36; }
    QString accessibleName() const;
    // Has no effect: setChecked still emits toggled on a change.
    bool blockSignals(bool) { return false; }

    _CompatSignal<bool> toggled;

private:
    _VirtualResultProxy& _proxy;
};

// The title, meta line or excerpt of a virtual row.
class _VirtualTextState {
public:
    _VirtualTextState(_VirtualResultProxy& proxy, QString kind) : _proxy(proxy), _kind(std::move(kind)) {}
    QString text() const;
    Qt::TextFormat textFormat() const { return Qt::PlainText; }

private:
    _VirtualResultProxy& _proxy;
    QString _kind;
};

// One painted action button of a virtual row.
class _VirtualButtonState {
public:
    // The action name selects the label in text() and is passed to the model by click().
    _VirtualButtonState(_VirtualResultProxy& proxy, QString action) : _proxy(proxy), _action(std::move(action)) {}
    QString text() const;
    void click();
    QString action() const { return _action; }

private:
    _VirtualResultProxy& _proxy;
    QString _action;
};

// Stands in for a widget card of a primary result, so code written against a card's attributes
// works on a row of the virtual list. It holds no record: everything is read from the model.
class _VirtualResultProxy {
public:
    _VirtualResultProxy(_SemanticResultListModel* model, SemanticResultKey key, const I18n& i18n, qint64 project_id,
                        QString model_code);
    // The members hold references to the proxy that contains them, so a copy's members would still
    // point at the original.
    _VirtualResultProxy(const _VirtualResultProxy&) = delete;
    _VirtualResultProxy& operator=(const _VirtualResultProxy&) = delete;

    int row() const;
    QVariantMap result() const;
    QList<_VirtualButtonState*> action_buttons();

    // Nothing to refresh, because texts are looked up in the translator when they are read.
    void retranslate_ui() {}
    void set_selection_mode(bool enabled);
    // Only remembered for layout_mode(); it does not reach the model.
    void set_layout_mode(const QString& mode) { _layout_mode = mode; }
    QString layout_mode() const { return _layout_mode; }
    void set_expanded_context(const QString& text);
    void _toggle_context();

    _SemanticResultListModel* model() const { return _model; }
    const I18n& i18n() const { return _i18n; }
    const SemanticResultKey& key() const { return _key; }

    qint64 project_id = 0;
    QString model_code;
    _VirtualCheckState selected;
    _VirtualTextState title_label;
    _VirtualTextState meta_label;
    _VirtualTextState excerpt;
    _VirtualButtonState copy_button;
    _VirtualButtonState context_button;
    // Filled in by the constructor according to the record, so test these before use.
    std::optional<_VirtualButtonState> open_button;
    std::optional<_VirtualButtonState> open_note_button;
    std::optional<_VirtualButtonState> filter_button;
    _CompatSignal<qint64, QString> filter_requested;

private:
    // Becomes null when the model is destroyed, which is what the null checks in the methods rely
    // on; a proxy may therefore outlive its model.
    QPointer<_SemanticResultListModel> _model;
    SemanticResultKey _key;
    // Held by reference, so the translator must outlive the proxy.
    const I18n& _i18n;
    QString _layout_mode = QStringLiteral("standard");
};

} // namespace velmoran
