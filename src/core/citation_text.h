#pragma once

#include <QString>

namespace velmoran {

// The copied passage with the citation or note marker placed by the style's rule: glued to the
// end for "CHICAGO18NB"; before the final sentence mark (and its closing quotes and brackets) for
// "IEEE", "MLA9" and "CHICAGO18AD"; after one space otherwise. The format is only trimmed and
// upper-cased, so a label such as "MLA 9" falls under "otherwise". Never fails.
QString append_inline_citation(const QString& copied_text, const QString& inline_citation,
                               const QString& citation_format);

} // namespace velmoran
