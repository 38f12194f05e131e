// The registry answer parsers of the metadata lookup (Crossref, OpenAlex, DataCite), each over the
// same body. An answer they cannot read is refused with an exception, which the lookup logs.

#include "fuzz_support.h"

#include "core/crossref_client.h"

#include <exception>

using namespace velmoran;

namespace {

void check_record(const json::Json& record)
{
    FUZZ_CHECK(record.is_object() && record.contains("year") && record.contains("authors"));
    const json::Json& year = record.at("year");
    FUZZ_CHECK(year.is_null() || (year.is_number_integer() && year.get<qint64>() >= 1 && year.get<qint64>() <= 9999));
    FUZZ_CHECK(record.at("authors").is_array());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray body(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const QString doi = QStringLiteral("10.1000/fuzz");
    try {
        check_record(_parse_crossref_answer(body));
    } catch (const std::exception&) {
    }
    try {
        check_record(_parse_openalex_answer(body, doi));
    } catch (const std::exception&) {
    }
    try {
        check_record(_parse_datacite_answer(body, doi));
    } catch (const std::exception&) {
    }
    return 0;
}
