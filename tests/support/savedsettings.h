// The process-wide settings as in-process tests change them.
#pragma once

#include <string>

#include "tempfiles.h"

namespace orvtest {

// The settings the connection base reads, for in-process tests: stream dumps
// in a temporary directory and the default read-buffer ceiling.
// Restores the previous values when it goes.
class ConnectionSettings {
public:
    ConnectionSettings();
    ~ConnectionSettings();
    ConnectionSettings(const ConnectionSettings&) = delete;
    ConnectionSettings& operator=(const ConnectionSettings&) = delete;
    const std::string& dir() const { return _dir.path(); }

private:
    TempDir _dir;
    std::string _streamDir;
    int _readbufferMax;
};

}  // namespace orvtest
