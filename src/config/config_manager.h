#pragma once

#include <nlohmann/json.hpp>

#include <functional>

namespace velmoran {

// The settings record mirrors config/settings.json: a string-keyed JSON object, always complete
// (merged over DEFAULT_SETTINGS) and in the file's key order.
using SettingsRecord = nlohmann::ordered_json;

// The 35 default keys in their file order, with the build-time values.
extern const SettingsRecord DEFAULT_SETTINGS;

// Never fails: a missing or unusable file yields a copy of the defaults. A value of another kind
// than its default's (text, truth value, whole number, object) is replaced by the default. Only a
// regular file is read, and never waited on (a named pipe or a device there is unusable).
SettingsRecord load_settings();

// Writes the whole record, merged over the defaults with the forced values applied, atomically.
// A file that held something unusable, a value of the wrong kind included, is first moved aside
// as settings.json.corrupt-<UTC stamp>,
// so that a damaged file is kept for the user rather than silently replaced. Throws on failure;
// the previous file is then left whole.
void save_settings(const SettingsRecord& record);

// Load, mutate and save under the settings lock, so concurrent writers never lose each other's
// change; returns the record after the change. The mutator may itself load or save. A file that
// exists but cannot be read (an I/O failure, not damage) makes the call fail rather than
// overwrite it with defaults; a failing mutator or save leaves the file as it was.
SettingsRecord update_settings(const std::function<void(SettingsRecord&)>& mutator);

// Applies the build-time values to a merged record: drops `theme`, forces the product values and
// fills a blank update-manifest address.
void apply_forced_settings(SettingsRecord& record);

} // namespace velmoran
