#pragma once

#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

namespace velmoran::test {

// A committed golden table under tests/data, e.g. "util/text_golden.json"; aborts the test run
// when it cannot be read, since every row would fail anyway.
nlohmann::ordered_json read_golden_table(const QString& relative_path);

QString json_str(const nlohmann::ordered_json& value);
QStringList json_str_list(const nlohmann::ordered_json& value);

} // namespace velmoran::test
