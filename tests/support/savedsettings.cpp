#include "savedsettings.h"

#include "AppSetting.h"

namespace orvtest {

ConnectionSettings::ConnectionSettings()
    : _streamDir(AppSetting::Instance()->streamDir), _readbufferMax(AppSetting::Instance()->readbufferMax) {
    AppSetting::Instance()->streamDir = _dir.path() + "/data/";
    AppSetting::Instance()->readbufferMax = 1024000;
}

ConnectionSettings::~ConnectionSettings() {
    AppSetting::Instance()->streamDir = _streamDir;
    AppSetting::Instance()->readbufferMax = _readbufferMax;
}

}  // namespace orvtest
