// The process-wide settings as in-process tests change them.
#pragma once

#include <string>

#include "AppSetting.h"
#include "tempfiles.h"

namespace orvtest {

// A copy of every process-wide setting, put back when it goes: a fixture
// that holds one may change any setting.
class SavedSettings {
public:
    SavedSettings() : _saved(*AppSetting::Instance()) {}
    ~SavedSettings() { *AppSetting::Instance() = _saved; }
    SavedSettings(const SavedSettings&) = delete;
    SavedSettings& operator=(const SavedSettings&) = delete;

private:
    AppSetting _saved;
};

// The settings the connection base reads, for in-process tests: stream dumps
// in a temporary directory and the default read-buffer ceiling.
// Restores every setting when it goes.
class ConnectionSettings {
public:
    ConnectionSettings();
    ConnectionSettings(const ConnectionSettings&) = delete;
    ConnectionSettings& operator=(const ConnectionSettings&) = delete;
    const std::string& dir() const { return _dir.path(); }

private:
    SavedSettings _saved;
    TempDir _dir;
};

}  // namespace orvtest
