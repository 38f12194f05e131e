#pragma once

#include "core/page_locator.h"
#include "pdf/pdf_document.h"

#include <QDialog>
#include <QVariant>

#include <optional>

class QLabel;
class QLineEdit;
class QPushButton;

namespace velmoran {

// Asks for the number printed on a copied page when detection is not sure of it. It offers the
// detected value, lets the user show the copied page before answering, and lets the user decline.
// Shown without modality by the clipboard assistant, so reading and copying go on meanwhile.
class PageNumberDialog : public QDialog {
    Q_OBJECT

public:
    // `pdf_page_index` is the 0-based PDF page of the copy; `suggested_page` an int, a text or
    // none (an invalid QVariant), pre-filled when it is a page label.
    explicit PageNumberDialog(int pdf_page_index, QWidget* parent = nullptr, const QVariant& suggested_page = {});

    int pdf_page_index() const { return _pdf_page_index; }
    // The input parsed as a page label; none when it is not one.
    std::optional<PageLocator> page_locator() const;
    // That label's number when it is numeric.
    std::optional<int> page_number() const;

    QLineEdit* input() const { return _input; }
    QPushButton* skip_button() const { return _skip_button; }
    QPushButton* go_button() const { return _go_button; }
    QPushButton* confirm_button() const { return _confirm_button; }

Q_SIGNALS:
    // The 0-based PDF page of the copy; the dialog stays open.
    void go_to_page_requested(int pdf_page_index);

private:
    void _confirm();

    int _pdf_page_index;
    QLabel* _message = nullptr;
    QLineEdit* _input = nullptr;
    QPushButton* _skip_button = nullptr;
    QPushButton* _go_button = nullptr;
    QPushButton* _confirm_button = nullptr;
};

// Runs the dialog modally over the application's active window. The int of a numeric answer, the
// text of any other, or none (an invalid QVariant) when declined or without an application.
QVariant _ask_user_for_page_number(int pdf_page_index, const QVariant& suggested_page = {});

// The printed page of a copy resolved synchronously on the calling (GUI) thread: detection on
// `document`, then, unless it is sure or the user declined for this file before, the modal
// prompt; the answer or the refusal is remembered in the source's profile. Gives the int of a
// numeric page, the text of any other label, or none.
QVariant detect_real_page(const pdf::PdfDocument& document, int pdf_page_index, qint64 source_id);

} // namespace velmoran
