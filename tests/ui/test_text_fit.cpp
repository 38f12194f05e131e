/*
 * Checks how label text is made to fit: the stepwise shrinking of wrapped labels, the switch to a
 * compact text or another font family, the fonts chosen for a locale, and labels that cut or elide
 * themselves. Most fitting tests use a label whose height follows from simple arithmetic, so sizes
 * and measuring order can be worked out by hand. Unless a test says otherwise, the fit keeps 2 px
 * of the label's height free and goes down in half-pixel steps to 10.5 px. Drawn sizes are whole
 * pixels, rounded half to even.
 */
#include "core/i18n.h"
#include "ui/components/adaptive_label.h"
#include "ui/components/text_fit.h"
#include "util/text.h"

#include <QApplication>
#include <QFile>
#include <QFontDatabase>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

using namespace velmoran;

namespace {

// A wrapped label whose preferred height is a plain formula of its text length, font size and
// family, so that every fitting decision can be followed. Each measurement is recorded as the
// font-size declaration of the style sheet in effect, with the family.
class MeasuredLabel : public QLabel {
public:
    MeasuredLabel()
    {
        // Word wrap and a pixel size of 13 are the starting point of the fits below; 13 is the
        // base size they expect to see measured first.
        setWordWrap(true);
        QFont base = font();
        base.setPixelSize(13);
        setFont(base);
    }

    // Height is characters times pixels times 0.1, cut to a whole number: 30 letters at 13 px need
    // 39. The width is ignored, so wrapping plays no part in the result.
    int heightForWidth(int) const override
    {
        static const QRegularExpression size(QStringLiteral("font-size: ([0-9.]+)px;"));
        const QRegularExpressionMatch match = size.match(styleSheet());
        // A dash stands for a measurement made while the style sheet declares no font size.
        const QString declared = match.hasMatch() ? match.captured(1) : QStringLiteral("-");
        measured << declared + (font().family() == QLatin1String("Narrow Test") ? QStringLiteral("/narrow") : QString());
        const double px = font().pixelSize();
        // The narrow family takes half the height, so 50 letters at 13 px need 32 instead of 65.
        const double per_char = font().family() == QLatin1String("Narrow Test") ? 0.05 : 0.1;
        return int(text().size() * px * per_char);
    }
    // Goes through the same formula, so asking for the size hint adds an entry to the record as
    // well.
    QSize sizeHint() const override { return {width(), heightForWidth(width())}; }

    // Mutable because the const measuring method above appends to it.
    mutable QStringList measured;
};

class SevenPixelLabel : public AdaptiveLabel {
public:
    using AdaptiveLabel::AdaptiveLabel;

protected:
    // A fixed width makes the character budget the same on any machine, whatever fonts are
    // installed.
    double average_character_width() const override { return 7.0; }
};

// Repeats the alphabet, so the text has an exact length and no blank at which it could be broken
// or trimmed.
QString letters(int count)
{
    QString text;
    for (int i = 0; i < count; ++i)
        text += QChar(u'a' + i % 26);
    return text;
}

} // namespace

class TestTextFit : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void a_label_not_laid_out_shows_the_primary_text()
    {
        MeasuredLabel label;
        // A height of 0 stands for a label that has no layout yet. There is nothing to fit into,
        // so the 300 letters stay at the base size instead of being driven down to the smallest
        // one or replaced by the compact text.
        label.resize(200, 0);
        const FittedText fitted = fit_wrapped_label_text(&label, letters(300), QStringLiteral("short"));
        QCOMPARE(fitted.text, letters(300));
        QCOMPARE(fitted.font_px, 13.0);
        QCOMPARE(label.text(), letters(300));
        QCOMPARE(label.styleSheet(), QStringLiteral("font-size: 13px;"));
        QCOMPARE(label.minimumHeight(), 0);
    }

    void a_text_that_fits_but_not_safely_is_shrunk()
    {
        MeasuredLabel label;
        // The untidy blanks and doubled semicolon check that the label's own declarations are kept
        // but tidied when the font size is appended.
        label.setStyleSheet(QStringLiteral(" color: #374151;; "));
        label.resize(200, 40);
        // 30 characters at 13 px: 39 px, inside 40 but not inside 40 - 2.
        const FittedText fitted = fit_wrapped_label_text(&label, letters(30));
        QCOMPARE(fitted.font_px, 12.5);
        // 13 px needs 39 of the 38 allowed. The next step, 12.5, is drawn at 12 and needs 36,
        // which fits; the third entry is a further measurement at the size already chosen.
        QCOMPARE(label.measured, (QStringList{"13", "12", "12"}));
        QCOMPARE(label.styleSheet(), QStringLiteral("color: #374151; font-size: 12px;"));
        QCOMPARE(label.font().pixelSize(), 12);
        // The minimum height keeps what the label needs.
        QCOMPARE(label.minimumHeight(), 36);

        // Fitting again starts from the remembered base, not from the last result.
        label.measured.clear();
        // Twenty letters need 26 px at size 13. Had the fit started from the previous result, the
        // label could shrink from one text to the next and never grow back.
        fit_wrapped_label_text(&label, letters(20));
        QCOMPARE(label.measured.first(), QStringLiteral("13"));
        QCOMPARE(label.styleSheet(), QStringLiteral("color: #374151; font-size: 13px;"));
    }

    void the_fitted_size_wins_over_the_application_sheet()
    {
        // The theme sizes labels by object name; the fitted size must still be the one drawn.
        const QString before = qApp->styleSheet();
        // An id selector in the application sheet is a strong rule; setting the label's font alone
        // would not override it. Hence the size is written into the label's own style sheet.
        qApp->setStyleSheet(QStringLiteral("QLabel#fitTarget { font-size: 24px; }"));
        QLabel label;
        label.setObjectName(QStringLiteral("fitTarget"));
        label.setWordWrap(true);
        label.ensurePolished();
        // Confirms that the application rule has taken effect before the fit has to beat it.
        QCOMPARE(label.font().pixelSize(), 24);
        label.resize(400, 22);
        const FittedText fitted = fit_wrapped_label_text(&label, QStringLiteral("Welcome"), std::nullopt, 10.0);
        label.ensurePolished();
        QVERIFY2(fitted.font_px < 24.0, qPrintable(QString::number(fitted.font_px)));
        QCOMPARE(label.font().pixelSize(), int(text::round_half_even(fitted.font_px)));
        // 22 px of height less the default margin of 2.
        QVERIFY(label.heightForWidth(400) <= 20);
        qApp->setStyleSheet(before);
    }

    void the_safety_margin_is_rounded_half_to_even()
    {
        MeasuredLabel label;
        label.resize(200, 39);
        // A margin of 0.5 rounds to 0, so the 39 px text fits a height of 39. Rounded up to 1 it
        // would have been shrunk.
        QCOMPARE(fit_wrapped_label_text(&label, letters(30), std::nullopt, 10.5, true, 0.5).font_px, 13.0);
        // A margin of 1.5 rounds to 2 and leaves 37 px, so the text goes to 12.5, drawn at 12 and
        // 36 px high.
        QCOMPARE(fit_wrapped_label_text(&label, letters(30), std::nullopt, 10.5, true, 1.5).font_px, 12.5);
    }

    void the_compact_text_comes_after_every_size_of_the_primary()
    {
        MeasuredLabel label;
        label.resize(200, 40);
        // The primary still needs 100 px at the smallest size, so all six sizes fail before the
        // compact text starts over at 13, where it needs 26.
        const FittedText fitted = fit_wrapped_label_text(&label, letters(100), letters(20));
        QCOMPARE(fitted.text, letters(20));
        QCOMPARE(fitted.font_px, 13.0);
        // The steps 13, 12.5, 12, 11.5, 11 and 10.5 are drawn at 13, 12, 12, 12, 11 and 10; the
        // last 13 belongs to the compact text.
        QCOMPARE(label.measured.mid(0, 7),
                 (QStringList{"13", "12", "12", "12", "11", "10", "13"}));
    }

    void a_risky_primary_gives_way_to_the_compact_text_when_preferred()
    {
        MeasuredLabel label;
        label.resize(200, 40);
        // The final true asks for the compact text as soon as the primary fits only without the
        // margin. The primary needs 39 of the 38 px allowed, the compact text 26.
        const FittedText fitted =
            fit_wrapped_label_text(&label, letters(30), letters(20), 10.5, true, 2.0, true);
        QCOMPARE(fitted.text, letters(20));
        QCOMPARE(fitted.font_px, 13.0);

        // A compact text that fits only without the margin is shrunk before the primary is.
        MeasuredLabel second;
        second.resize(200, 40);
        // At 13 px the primary needs 52 and the compact text 39, so neither fits safely. The
        // compact text reaches 36 at the first step down.
        const FittedText shrunk = fit_wrapped_label_text(&second, letters(40), letters(30), 10.5, true, 2.0, true);
        QCOMPARE(shrunk.text, letters(30));
        QCOMPARE(shrunk.font_px, 12.5);
    }

    void a_compact_text_equal_to_the_primary_is_not_tried_again()
    {
        MeasuredLabel label;
        label.resize(200, 40);
        const FittedText fitted = fit_wrapped_label_text(&label, letters(100), letters(100));
        // Base, five smaller sizes, then the last resort: no second pass over the same text.
        QCOMPARE(label.measured.mid(0, 6), (QStringList{"13", "12", "12", "12", "11", "10"}));
        QCOMPARE(label.measured.count(QStringLiteral("13")), 1);
        // Nothing fits, so the smallest size is used although the text is still too tall. The
        // result reports 10.5 while the sheet holds the drawn 10.
        QCOMPARE(fitted.font_px, 10.5);
        QCOMPARE(label.styleSheet(), QStringLiteral("font-size: 10px;"));
    }

    void the_smallest_size_data()
    {
        QTest::addColumn<double>("base");
        QTest::addColumn<double>("min_font");
        QTest::addColumn<QStringList>("tried");
        QTest::addColumn<double>("fitted_px");
        // A half-pixel step is drawn at the whole pixel it rounds to (half to even).
        QTest::newRow("12 down to 11.5") << 12.0 << 11.5 << QStringList{"12", "12"} << 11.5;
        // A requested minimum of 6 is raised to 8: the steps 9, 8.5 and 8 are drawn at 9, 8 and 8.
        QTest::newRow("never below 8") << 9.0 << 6.0 << QStringList{"9", "8", "8"} << 8.0;
        // With a base already under the minimum there is no step to take, and the base is kept
        // rather than enlarged.
        QTest::newRow("a base below the smallest") << 7.0 << 6.0 << QStringList{"7"} << 7.0;
    }

    void the_smallest_size()
    {
        QFETCH(double, base);
        QFETCH(double, min_font);
        QFETCH(QStringList, tried);
        QFETCH(double, fitted_px);
        MeasuredLabel label;
        label.resize(200, 10);
        // 200 letters never fit into 10 px, so each row runs down to its smallest size. The last
        // argument replaces the label's own 13 px as base, and with the fifth argument false the
        // minimum height is left at 0.
        const FittedText fitted =
            fit_wrapped_label_text(&label, letters(200), std::nullopt, min_font, false, 2.0, false, {}, base);
        QCOMPARE(label.measured, tried);
        QCOMPARE(fitted.font_px, fitted_px);
        QCOMPARE(label.minimumHeight(), 0);
    }

    void fall_back_families_are_tried_in_order()
    {
        MeasuredLabel label;
        label.resize(200, 40);
        // The blank family name has to be skipped and the repeated one does no harm. In the
        // label's own font 50 letters need 50 px even at the smallest size, so the fit moves on to
        // the narrow family, starting from 13 px again.
        const FittedText fitted = fit_wrapped_label_text(&label, letters(50), std::nullopt, 10.5, true, 2.0, false,
                                                         {QStringLiteral(" "), QStringLiteral("Narrow Test"),
                                                          QStringLiteral("Narrow Test")});
        QCOMPARE(fitted.font_px, 13.0);
        // QFont returns the family that was asked for, so the test needs no installed font of this
        // name.
        QCOMPARE(label.font().family(), QStringLiteral("Narrow Test"));
        QCOMPARE(label.measured.last(), QStringLiteral("13/narrow"));
    }

    void locale_font_families_data()
    {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QStringList>("families");
        const QStringList common{"Segoe UI", "Tahoma", "Arial"};
        QTest::newRow("zh_TW") << "zh_TW" << QStringList{"Microsoft YaHei UI", "Microsoft YaHei", "SimSun"} + common;
        // Blanks around the locale and its letter case do not matter, and the row below shows that
        // a region after a hyphen is accepted too.
        QTest::newRow("ja") << " JA " << QStringList{"Yu Gothic UI", "Meiryo UI", "MS UI Gothic"} + common;
        // Russian has the same three families as the common list, but with Arial ahead of Tahoma.
        QTest::newRow("ru-RU") << "ru-RU" << QStringList{"Segoe UI", "Arial", "Tahoma"};
        QTest::newRow("de") << "de" << common;
        QTest::newRow("empty") << "" << common;
    }

    void locale_font_families()
    {
        QFETCH(QString, locale);
        QFETCH(QStringList, families);
        QCOMPARE(resolve_locale_font_fallbacks(locale), families);
    }

    void the_application_font_takes_the_first_installed_family()
    {
        const QFont before = QApplication::font();
        const std::optional<QString> chosen = apply_locale_application_font(qApp, QStringLiteral("ru"));
        // Which fonts exist depends on the machine, so both outcomes are valid: a chosen family
        // must be installed and in use, and without one the application font must be unchanged.
        if (chosen) {
            QVERIFY(QFontDatabase::families().contains(*chosen));
            QCOMPARE(QApplication::font().family(), *chosen);
        } else {
            QCOMPARE(QApplication::font(), before);
        }
        QVERIFY(!apply_locale_application_font(nullptr, QStringLiteral("ru")));
    }

    void text_variants()
    {
        QTemporaryDir dir;
        QFile table(dir.filePath(QStringLiteral("en.json")));
        QVERIFY(table.open(QIODevice::WriteOnly));
        table.write("{\"greeting\": \"Hello, {name}\", \"greeting_compact\": \"Hi {name}\", "
                    "\"farewell\": \"Goodbye {name} from {place}\"}");
        // Closing writes the buffered text to disk before the table is loaded from it.
        table.close();
        I18n i18n(dir.path());
        i18n.load(QStringLiteral("en"));

        auto [primary, compact] = resolve_i18n_text_variants(i18n, QStringLiteral("greeting"),
                                                             text::Placeholders{{QStringLiteral("name"), QStringLiteral("Ada")}});
        QCOMPARE(primary, QStringLiteral("Hello, Ada"));
        QCOMPARE(compact.value_or(QString()), QStringLiteral("Hi Ada"));

        // One placeholder has no value, so the text comes back as the bare template; even the name
        // that was supplied is not filled in. The key has no compact entry, so the second result
        // is empty.
        auto [unfilled, none] = resolve_i18n_text_variants(i18n, QStringLiteral("farewell"),
                                                           text::Placeholders{{QStringLiteral("name"), QStringLiteral("Ada")}});
        QCOMPARE(unfilled, QStringLiteral("Goodbye {name} from {place}"));
        QVERIFY(!none);

        auto [templated, templated_compact] = resolve_i18n_text_variants(i18n, QStringLiteral("greeting"));
        QCOMPARE(templated, QStringLiteral("Hello, {name}"));
        QCOMPARE(templated_compact.value_or(QString()), QStringLiteral("Hi {name}"));
    }

    void a_multi_line_adaptive_label_cuts_to_its_budget()
    {
        // 200 px at 7 px a character: 28 a line, a budget of 61 for two lines.
        QString text = letters(57) + QStringLiteral(" ") + letters(4);
        QCOMPARE(text.size(), 62);
        SevenPixelLabel label(QString(), 2);
        label.resize(200, 40);
        label.setText(text);
        // The text is one character over the budget of 61. Three dots leave room for 58, which is
        // the 57 letters and the blank, and the blank is not kept in front of the dots.
        QCOMPARE(label.text(), letters(57) + QStringLiteral("..."));
        QCOMPARE(label.toolTip(), text);
        QCOMPARE(label.full_text(), text);
        QVERIFY(label.wordWrap());

        // Exactly 61 characters are still shown whole, and the tooltip left by the longer text is
        // cleared.
        label.setText(letters(61));
        QCOMPARE(label.text(), letters(61));
        QVERIFY(label.toolTip().isEmpty());
    }

    void a_one_line_adaptive_label_elides()
    {
        AdaptiveLabel label(QStringLiteral("Short title"));
        label.resize(400, 20);
        label.show();
        QVERIFY(QTest::qWaitForWindowExposed(&label));
        // Sets the same text again now that the label is shown at its real width; it must neither
        // be cut nor gain a tooltip.
        label.setText(QStringLiteral("Short title"));
        QCOMPARE(label.text(), QStringLiteral("Short title"));
        QVERIFY(label.toolTip().isEmpty());
        QCOMPARE(label.textFormat(), Qt::PlainText);
        QCOMPARE(label.textInteractionFlags(), Qt::NoTextInteraction);

        const QString markup = QStringLiteral("<b>Bold</b> ") + QString(200, QLatin1Char('x'));
        label.setText(markup);
        QVERIFY(label.text().startsWith(QStringLiteral("<b>Bold</b>")));
        // One line ends in the single ellipsis character, unlike the three dots of the multi-line
        // label.
        QVERIFY(label.text().endsWith(QChar(0x2026)));
        // The tooltip shows the markup as text.
        QVERIFY(label.toolTip().contains(QStringLiteral("&lt;b&gt;Bold&lt;/b&gt;")));

        // A wider label shows the whole text again, one pass after the resize.
        label.resize(4000, 20);
        QTRY_COMPARE(label.text(), markup);
        QVERIFY(label.toolTip().isEmpty());
    }
};

QTEST_MAIN(TestTextFit)
#include "test_text_fit.moc"
