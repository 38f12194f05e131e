/*
 * Keeps each message twice: as UTF-8 for what(), as QString for message().
 */
#include "util/errors.h"

namespace velmoran {

Error::Error(const QString& message) : std::runtime_error(message.toStdString()), _message(message) {}

} // namespace velmoran
