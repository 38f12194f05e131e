#pragma once

#include <QString>

#include <stdexcept>

namespace velmoran {

// Base of every error type the system raises. The message may be shown to the user, so it is
// kept as text rather than a code.
class Error : public std::runtime_error {
public:
    explicit Error(const QString& message);
    QString message() const { return _message; }

private:
    QString _message;
};

// A file could not be read, written, renamed or removed.
class IoError : public Error {
public:
    using Error::Error;
};

} // namespace velmoran
