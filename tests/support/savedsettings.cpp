/*
 * Redirects stream dumps to a temporary directory and sets the read-buffer ceiling.
 */
#include "savedsettings.h"

namespace orvtest {

ConnectionSettings::ConnectionSettings() {
    AppSetting::Instance()->streamDir = _dir.path() + "/data/";
    AppSetting::Instance()->readbufferMax = 1024000;
}

}  // namespace orvtest
