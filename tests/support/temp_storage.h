#pragma once

#include <QString>
#include <QTemporaryDir>

namespace velmoran::test {

// Points VELMORAN_HOME at a fresh temporary folder. Create it before anything calls get_paths():
// the storage root is fixed for the rest of the process at that first call.
class TemporaryStorageRoot {
public:
    TemporaryStorageRoot();
    QString path() const { return _dir.path(); }
    bool isValid() const { return _dir.isValid(); }

private:
    QTemporaryDir _dir;
};

// Lays out the storage root as a returning user's: its folders, the interface in `language`, the
// first-run steps done and the database schema in place.
void prepare_returning_user_root(const QString& language);

} // namespace velmoran::test
