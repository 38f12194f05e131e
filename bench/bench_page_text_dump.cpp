// Every page's text of many PDFs, as one line per page, so that two builds can be compared page by
// page over a population of real files.
//
//   bench_page_text_dump LIST OUT     for each path in LIST (one a line; "-" reads standard input),
//                                     one line per page to OUT:
//                                       path TAB page TAB state TAB sha1-of-text TAB bytes of text
//                                     state is "read", "stopped" (the page's budget stopped the
//                                     reading) or "unread"; a file that does not open gives one
//                                     line with page "-" and state "open-failed"
//   bench_page_text_dump page FILE N  the text of page N (1-based) of FILE, to read a difference
//
// The time budget of a page is raised to 120 s so that a busy machine does not stop a page that
// an idle one reads: a stop then means the page itself is costly. The memory budget stays as
// shipped. Compare two dumps with `diff` (the lines are in the order of LIST).

#include "pdf/page_budget.h"
#include "pdf/pdf_document.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QTextStream>

#include <chrono>
#include <cstdio>
#include <cstring>

using velmoran::pdf::PdfDocument;

namespace {

QString file_line(const QString& path, const QString& page, const QString& state, const QByteArray& text)
{
    const QByteArray hash = QCryptographicHash::hash(text, QCryptographicHash::Sha1).toHex();
    return QStringLiteral("%1\t%2\t%3\t%4\t%5\n").arg(path, page, state, QString::fromLatin1(hash)).arg(text.size());
}

void dump_file(const QString& path, QTextStream& out)
{
    try {
        const PdfDocument document = PdfDocument::open(path);
        for (int i = 0; i < document.page_count(); ++i) {
            const auto result = document.page_text(i);
            const QString state = result.read ? QStringLiteral("read")
                                  : result.stopped ? QStringLiteral("stopped")
                                                   : QStringLiteral("unread");
            out << file_line(path, QString::number(i + 1), state, result.text.toUtf8());
        }
    } catch (const std::exception& failure) {
        out << file_line(path, QStringLiteral("-"), QStringLiteral("open-failed"), QByteArray(failure.what()));
    }
    out.flush();
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    velmoran::pdf::set_page_time_budget(std::chrono::seconds(120));
    if (argc == 4 && std::strcmp(argv[1], "page") == 0) {
        const PdfDocument document = PdfDocument::open(QString::fromLocal8Bit(argv[2]));
        const auto result = document.page_text(QByteArray(argv[3]).toInt() - 1);
        std::fputs(result.text.toUtf8().constData(), stdout);
        if (!result.read)
            std::fprintf(stderr, "not read in full: %s\n", qPrintable(result.failure));
        return 0;
    }
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s LIST OUT | %s page FILE N\n", argv[0], argv[0]);
        return 2;
    }
    QFile list;
    const bool opened = std::strcmp(argv[1], "-") == 0 ? list.open(stdin, QIODevice::ReadOnly)
                                                      : (list.setFileName(QString::fromLocal8Bit(argv[1])),
                                                         list.open(QIODevice::ReadOnly));
    QFile output(QString::fromLocal8Bit(argv[2]));
    if (!opened || !output.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        std::fprintf(stderr, "cannot open %s or %s\n", argv[1], argv[2]);
        return 2;
    }
    QTextStream out(&output);
    while (!list.atEnd()) {
        const QString path = QString::fromUtf8(list.readLine()).trimmed();
        if (!path.isEmpty())
            dump_file(path, out);
    }
    return 0;
}
