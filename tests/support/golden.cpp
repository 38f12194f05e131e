/*
 * Loads the JSON tables of expected values that tests compare against and converts their strings
 * to Qt types; ordered_json keeps object members in file order.
 */
#include "support/golden.h"

#include <QFile>

namespace velmoran::test {

nlohmann::ordered_json read_golden_table(const QString& relative_path)
{
    QFile file(QStringLiteral(VELMORAN_TEST_DATA_DIR "/") + relative_path);
    if (!file.open(QIODevice::ReadOnly))
        qFatal("cannot read %s", qPrintable(file.fileName()));
    return nlohmann::ordered_json::parse(file.readAll().toStdString());
}

QString json_str(const nlohmann::ordered_json& value)
{
    // get() throws when the value is not a string.
    return QString::fromStdString(value.get<std::string>());
}

QStringList json_str_list(const nlohmann::ordered_json& value)
{
    QStringList out;
    for (const auto& item : value)
        out.append(json_str(item));
    return out;
}

} // namespace velmoran::test
