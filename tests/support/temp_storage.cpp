#include "support/temp_storage.h"

namespace velmoran::test {

TemporaryStorageRoot::TemporaryStorageRoot()
{
    qputenv("VELMORAN_HOME", _dir.path().toLocal8Bit());
}

} // namespace velmoran::test
