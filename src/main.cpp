#include <unistd.h>

#include <cstdlib>
#include <string>

#include "AppSetting.h"
#include "CommonLog.h"
#include "KXRedisTool.h"
#include "LogWriter.h"
#include "Orvanta.h"
#include "backtrace.h"

namespace {

void runRow(int index) {
    AppSetting* setting = AppSetting::Instance();
    setting->typeIndex = index;
    ChildProcessState row = setting->childProcessState[index];
    orv::Orvanta service(row.websocketPort, row.rtpPort, row.infoPort, row.appPort, row.rtmpPort, row.rtpPortSend,
                         row.name);
    service.start();
}

// Starts one child process per mode row that is not running. Nothing calls it.
[[maybe_unused]] int startChild() {
    AppSetting* setting = AppSetting::Instance();
    for (int i = 0; i < 3; ++i) {
        ChildProcessState& row = setting->childProcessState[i];
        if (row.status != 0) continue;
        int pid = fork();
        if (pid == -1) {
            loge("error: create child process failed!");
            return 1;
        }
        if (pid == 0) {
            orv::StartLogWriters();
            if (!orv::setLogfile(row.name)) exit(1);
            logi("Child start: " << row.name << " " << getpid());
            runRow(i);
            exit(0);
        }
        orv::pidIndexMap()[pid] = i;
        row.status = 1;
        logi("Child start: " << row.name << " " << pid);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    orv::Log::setCurrentLevel(orv::LogDebug);
    // Log lines are written off the loop, so that a reader that stops taking
    // them stops neither the service nor its end.
    orv::StartLogWriters();
    orv::installSignalHandlers(uv_default_loop());
    if (argc != 2) {
        loge("error: param error!");
        return 1;
    }
    AppSetting* setting = AppSetting::Instance();
    if (setting->Load(argv[1]) == 0) {
        loge("error: cannot load settings file " << argv[1]);
        return 1;
    }
    if (setting->CheckValues() != 0) return 1;
    redisParam = {setting->redisIp, setting->redisPort};
    if (!orv::setLogfile("main")) return 1;
    logi("[Orvanta] " << __DATE__ << " " << __TIME__);

    const int playbackRow = 2;
    logi("Child start: " << setting->childProcessState[playbackRow].name);
    runRow(playbackRow);
    exit(0);
}
