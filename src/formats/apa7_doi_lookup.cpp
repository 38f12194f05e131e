/*
 * Keeps two process-wide objects, the installed DOI lookup and the answers by DOI, each behind its
 * own mutex. Nothing here runs a lookup or fills the cache by itself.
 */
#include "formats/apa7_doi_lookup.h"

namespace velmoran::formats {

namespace {

class NothingFoundLookup final : public DoiMetadataLookup {
public:
    DoiLookupAnswer fetch_metadata(const QString&) override { return {}; }
};

struct InstalledLookup {
    std::mutex lock;
    std::shared_ptr<DoiMetadataLookup> lookup = std::make_shared<NothingFoundLookup>();
};

InstalledLookup& installed_lookup()
{
    // Built on the first call, which C++ guarantees happens once even when threads race.
    static InstalledLookup installed;
    return installed;
}

} // namespace

void set_doi_metadata_lookup(std::shared_ptr<DoiMetadataLookup> lookup)
{
    // Substituted before storing, so the installed pointer is never null.
    if (!lookup)
        lookup = std::make_shared<NothingFoundLookup>();
    InstalledLookup& installed = installed_lookup();
    const std::lock_guard guard(installed.lock);
    installed.lookup = std::move(lookup);
}

std::shared_ptr<DoiMetadataLookup> doi_metadata_lookup()
{
    InstalledLookup& installed = installed_lookup();
    const std::lock_guard guard(installed.lock);
    // The returned copy shares ownership, so a lookup replaced meanwhile lives until its last
    // holder lets go.
    return installed.lookup;
}

std::optional<DoiAnswer> DoiAnswerCache::find(const QString& doi) const
{
    const std::lock_guard guard(_lock);
    const auto found = _answers.constFind(doi);
    if (found == _answers.constEnd())
        return std::nullopt;
    // Copied under the lock, as a later insert may invalidate the iterator. A kept null still
    // gives an engaged optional.
    return *found;
}

void DoiAnswerCache::store(const QString& doi, DoiAnswer answer)
{
    const std::lock_guard guard(_lock);
    _answers.insert(doi, std::move(answer));
}

qsizetype DoiAnswerCache::size() const
{
    const std::lock_guard guard(_lock);
    return _answers.size();
}

DoiAnswerCache& doi_answer_cache()
{
    static DoiAnswerCache cache;
    return cache;
}

} // namespace velmoran::formats
