#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QStringList>
#include <QTimer>

#include <functional>

namespace velmoran::test {

// Answers the message boxes that open, in order, with the text of the button to click; records
// title, text and informative text of each, and, when VELMORAN_SHOTS_DIR is set and a name is
// given for that box, saves a picture of it first.
class BoxScript : public QObject {
public:
    explicit BoxScript(QStringList answers, QStringList shot_names = {})
        : _answers(std::move(answers)), _shots(std::move(shot_names))
    {
        _poll.setInterval(10);
        connect(&_poll, &QTimer::timeout, this, [this] { answer(); });
        _poll.start();
    }
    QStringList titles;
    QStringList texts;
    QStringList informative;
    int answered() const { return _next; }

private:
    void answer()
    {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible() || _next >= _answers.size())
            return;
        const QString answer = _answers.at(_next);
        const QString shot = _next < _shots.size() ? _shots.at(_next) : QString();
        ++_next;
        titles << box->windowTitle();
        texts << box->text();
        informative << box->informativeText();
        const QString dir = qEnvironmentVariable("VELMORAN_SHOTS_DIR");
        if (!dir.isEmpty() && !shot.isEmpty()) {
            QDir().mkpath(dir);
            box->grab().save(QDir(dir).filePath(shot));
        }
        for (QAbstractButton* button : box->buttons())
            if (button->text() == answer) {
                button->click();
                return;
            }
        box->close();
    }

    QStringList _answers;
    QStringList _shots;
    int _next = 0;
    QTimer _poll;
};

} // namespace velmoran::test
