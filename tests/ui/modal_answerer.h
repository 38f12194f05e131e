#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QInputDialog>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QStringList>
#include <QTimer>

#include <functional>

namespace velmoran::test {

// Answers the modal boxes that open while a test runs, one scripted answer each, in order:
// - for a message box, the text of the button to click ("" closes it without an answer);
// - for an input dialog, "input:<text>" accepts it with that text and "cancel" rejects it;
// - for a progress dialog, "cancel" presses its cancel button;
// - for any other modal dialog, the answer goes to `other`, which returns true once handled.
// Records what each message box and input dialog showed.
class ModalAnswerer : public QObject {
public:
    explicit ModalAnswerer(QStringList answers, std::function<bool(QWidget*, const QString&)> other = {})
        : _answers(std::move(answers)), _other(std::move(other))
    {
        _poll.setInterval(10);
        connect(&_poll, &QTimer::timeout, this, [this] { answer_active(); });
        _poll.start();
    }

    QStringList texts;            // message box texts and input dialog labels
    QStringList informative;      // message box informative texts
    QStringList defaults;         // the text of each message box's default button ("" for none)
    QStringList input_values;     // the text each input dialog opened with
    int answered() const { return _next; }
    // Called with each message box right before it is answered (a picture of it, for instance).
    std::function<void(QMessageBox*)> before_answer;

private:
    void answer_active()
    {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal || !modal->isVisible() || _next >= _answers.size() || _busy)
            return;
        const QString answer = _answers.at(_next);
        if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            ++_next;
            texts << box->text();
            informative << box->informativeText();
            defaults << (box->defaultButton() ? box->defaultButton()->text() : QString());
            if (before_answer)
                before_answer(box);
            if (answer.isEmpty()) {
                box->close();
                return;
            }
            for (QAbstractButton* button : box->buttons())
                if (button->text() == answer) {
                    button->click();
                    return;
                }
            box->close();
        } else if (auto* input = qobject_cast<QInputDialog*>(modal)) {
            ++_next;
            texts << input->labelText();
            input_values << input->textValue();
            if (answer.startsWith(QLatin1String("input:"))) {
                input->setTextValue(answer.mid(6));
                input->accept();
            } else {
                input->reject();
            }
        } else if (auto* progress = qobject_cast<QProgressDialog*>(modal)) {
            if (answer == QLatin1String("cancel")) {
                ++_next;
                if (auto* button = progress->findChild<QPushButton*>())
                    button->click();
            }
        } else if (_other) {
            _busy = true;
            if (_other(modal, answer))
                ++_next;
            _busy = false;
        }
    }

    QStringList _answers;
    std::function<bool(QWidget*, const QString&)> _other;
    qsizetype _next = 0;
    bool _busy = false;
    QTimer _poll;
};

} // namespace velmoran::test
