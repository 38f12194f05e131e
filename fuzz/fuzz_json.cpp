// The one JSON reader, and the writer over whatever it accepts: every accepted value writes and
// reads back as itself in each output form.

#include "fuzz_support.h"

#include "util/errors.h"
#include "util/json_text.h"

using namespace velmoran;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    json::Json value;
    try {
        value = json::parse(bytes);
    } catch (const Error&) {
        return 0;
    }
    for (const json::DumpOptions& options :
         {json::DumpOptions::standard(), json::DumpOptions::compact(true), json::DumpOptions::compact(false),
          json::DumpOptions::pretty(2, false), json::DumpOptions::pretty(0, true)}) {
        const QByteArray written = json::dump_bytes(value, options);
        FUZZ_CHECK(json::parse(written) == value);
    }
    json::DumpOptions sorted = json::DumpOptions::standard();
    sorted.sort_keys = true;
    json::dump_bytes(value, sorted);
    return 0;
}
