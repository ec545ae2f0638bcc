// The real binary as a GoogleTest fixture for player tests: linked to a fake
// upstream command server, with a monitoring client on its info port.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "fakeupstream.h"
#include "orvtest.h"
#include "webplayer.h"

namespace orvtest {

// The real binary (Playback row) on settings of its own, linked to a fake
// upstream command server, with a monitoring client on its info port. Tear-
// down ends it with SIGTERM and fails on any sanitizer report.
class PlayerServiceTest : public ::testing::Test {
protected:
    // The upstream server answers every command with success unless a test says otherwise.
    PlayerServiceTest() { upstream.answerWith(0); }
    // extra: more settings by "section:key", set after the defaults.
    void start(const std::string& h7Timeout = "5", const std::map<std::string, std::string>& extra = {});
    void TearDown() override;

    TempDir dir;
    FakeUpstream upstream;
    int webPort = 0;
    int appPort = 0;
    int rtpPort = 0;
    int infoPort = 0;
    std::unique_ptr<Process> service;
    InfoClient info;
};

}  // namespace orvtest
