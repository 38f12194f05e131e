#pragma once

// The viewer opens a document on a worker and lays its pages out when the opening ends; tests
// that look at the pages wait for that first.

#include "support/test_waits.h"
#include "ui/components/pdf_viewer.h"

#include <QTest>

namespace velmoran::test {

// Loads the file and waits until the opening has ended, shown or failed (a failure's box, if
// any, has been answered by then).
inline bool open_in_viewer(PDFViewer& viewer, const QString& path, int source_id, int project_id)
{
    viewer.load_pdf(path, source_id, project_id);
    return QTest::qWaitFor([&viewer] { return !viewer.is_opening(); }, wait_limit_ms(60000));
}

} // namespace velmoran::test
