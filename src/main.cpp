#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "AppSetting.h"
#include "CommonLog.h"
#include "KXRedisTool.h"
#include "LogWriter.h"
#include "Orvanta.h"
#include "backtrace.h"

namespace {

// The mode row that the process runs.
const int kPlaybackRow = 2;

std::string shownSetting(const SettingValue& value) {
    std::string text = value.quoted ? orv::LogQuoted(value.text) : orv::LogText(value.text);
    return value.absent ? text + " (not set)" : text;
}

// One error line per value that cannot be right; false when there was one.
bool settingsAreRight(const AppSetting& setting) {
    std::vector<SettingProblem> problems = setting.CheckValues(kPlaybackRow);
    for (const SettingProblem& problem : problems) {
        std::string because;
        if (problem.because) because = " (" + problem.because->key + " = " + shownSetting(*problem.because) + ")";
        loge("Setting " << problem.value.key << " = " << shownSetting(problem.value) << " " << problem.fault
                        << because);
    }
    return problems.empty();
}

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
    if (!settingsAreRight(*setting)) return 1;
    redisParam = {setting->redisIp, setting->redisPort};
    if (!orv::setLogfile("main")) return 1;
    logi("[Orvanta] " << __DATE__ << " " << __TIME__);

    logi("Child start: " << setting->childProcessState[kPlaybackRow].name);
    runRow(kPlaybackRow);
    exit(0);
}
