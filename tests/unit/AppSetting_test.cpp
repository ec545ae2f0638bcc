/*
 * Writes INI files into a temporary directory, loads them into AppSetting, and checks the result
 * key by key. keyTable is the shared reference: each key with its default, a value of its own,
 * what that value loads as, and a reader for the member it reaches. It includes six port keys per
 * child-process row. The fixture's load captures standard error during Load so the dump can be
 * checked. Other tests cover value conversion, unloadable paths, and the problems CheckValues
 * reports for the running row.
 */
#include "AppSetting.h"

#include <gtest/gtest.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "CommonLog.h"
#include "orvtest.h"

namespace {

using Reader = std::function<std::string(const AppSetting&)>;

std::string text(int value) { return std::to_string(value); }

// One settings key: its default, a value of its own and what that value loads as.
struct KeyCase {
    std::string key;
    std::string defaultValue;
    std::string fileValue;
    std::string loaded;
    // Reads the member as text so that string and integer keys alike compare against the table's
    // strings.
    Reader read;
};

Reader rowField(int row, int ChildProcessState::*field) {
    // Binds a row index and an int member of ChildProcessState, so one helper reads any port of
    // any row.
    return [row, field](const AppSetting& s) { return text(s.childProcessState[row].*field); };
}

std::vector<KeyCase> keyTable() {
    // "0x50" loading as 80 and "010" as 8 show that the integer read accepts hexadecimal and octal
    // prefixes; "no" for savetalk.enable loads as 0.
    std::vector<KeyCase> table = {
        {"base:redis.ip", "", "10.0.0.1", "10.0.0.1", [](const AppSetting& s) { return s.redisIp; }},
        {"base:redis.port", "-1", "6380", "6380", [](const AppSetting& s) { return text(s.redisPort); }},
        {"base:redis.password", AppSetting::kDefaultRedisPassword, "s3cret", "s3cret",
         [](const AppSetting& s) { return s.redisPassword; }},
        {"base:h7.ip", "", "10.0.0.2", "10.0.0.2", [](const AppSetting& s) { return s.h7Ip; }},
        {"base:h7.port", "-1", "0x50", "80", [](const AppSetting& s) { return text(s.h7Port); }},
        {"base:h7.timeout", "5", "010", "8", [](const AppSetting& s) { return text(s.h7timeout); }},
        {"base:rtp.ip", "", "10.0.0.3", "10.0.0.3", [](const AppSetting& s) { return s.rtpIpSend; }},
        {"base:info.bind", "0.0.0.0", "127.0.0.1", "127.0.0.1", [](const AppSetting& s) { return s.infoBind; }},
        {"setting:savetalk.enable", "1", "no", "0", [](const AppSetting& s) { return text(s.holdTalkWeb); }},
        {"setting:savetalk.path", "/tmp/kxtalk/", "/srv/talk/", "/srv/talk/",
         [](const AppSetting& s) { return s.holdTalkWebPath; }},
        {"setting:log.level", "0", "3", "3", [](const AppSetting& s) { return text(s.logLevel); }},
        {"setting:log.maxtime", "60", "61", "61", [](const AppSetting& s) { return text(s.logMaxTime); }},
        {"setting:log.maxsize", "100", "101", "101", [](const AppSetting& s) { return text(s.logMaxSize); }},
        {"setting:log.dir", "log", "/srv/log", "/srv/log", [](const AppSetting& s) { return s.logDir; }},
        {"setting:log.holdtime", "168", "169", "169", [](const AppSetting& s) { return text(s.logHoldTime); }},
        {"setting:stream.dir", "/tmp/kx/data/", "/srv/data/", "/srv/data/",
         [](const AppSetting& s) { return s.streamDir; }},
        {"setting:buffer.read.max", "1024000", "2048", "2048",
         [](const AppSetting& s) { return text(s.readbufferMax); }},
        {"setting:play.version", "1", "2", "2", [](const AppSetting& s) { return text(s.playVersion); }},
    };
    const char* const modes[3] = {"realstream", "talkback", "playback"};
    const char* const sendKeys[3] = {"base:rtp.port.realtime", "base:rtp.port.talkback", "base:rtp.port.playback"};
    for (int row = 0; row < 3; ++row) {
        std::string prefix = std::string("base:") + modes[row] + ".port.";
        // Ports are 7000 + 10 × row plus 1 to 6, so row 2, playback, uses 7021 to 7026 and no two
        // keys in the table share a value.
        int base = 7000 + row * 10;
        table.push_back({prefix + "rtp", "-1", text(base + 1), text(base + 1),
                         rowField(row, &ChildProcessState::rtpPort)});
        table.push_back({prefix + "web", "-1", text(base + 2), text(base + 2),
                         rowField(row, &ChildProcessState::websocketPort)});
        table.push_back({prefix + "info", "-1", text(base + 3), text(base + 3),
                         rowField(row, &ChildProcessState::infoPort)});
        table.push_back({prefix + "app", "-1", text(base + 4), text(base + 4),
                         rowField(row, &ChildProcessState::appPort)});
        // rtmp is the only per-row port whose default is not -1.
        table.push_back({prefix + "rtmp", "1935", text(base + 5), text(base + 5),
                         rowField(row, &ChildProcessState::rtmpPort)});
        // Each row's send port lives under base:rtp.port.<mode>, not under the row's own prefix.
        table.push_back({sendKeys[row], "-1", text(base + 6), text(base + 6),
                         rowField(row, &ChildProcessState::rtpPortSend)});
    }
    return table;
}

// An INI file of the given "section:key" = value lines, grouped by section.
std::string iniText(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string base = "[base]\n";
    std::string setting = "[setting]\n";
    for (const auto& entry : entries) {
        // Text before the first colon picks the section, compared without case so upper-cased keys
        // still land in [base]. Anything else goes to [setting], and both headers are always
        // written.
        size_t colon = entry.first.find(':');
        std::string line = entry.first.substr(colon + 1) + " = " + entry.second + "\n";
        (strncasecmp(entry.first.c_str(), "base:", 5) == 0 ? base : setting) += line;
    }
    return base + setting;
}

class AppSettingTest : public ::testing::Test {
protected:
    // Loads the text into a fresh settings object; the dump on standard error is kept in dump.
    AppSetting load(const std::string& ini) {
        std::string path = dir.file("settings.ini");
        orvtest::writeFile(path, ini);
        AppSetting setting;
        orvtest::CaptureFd err(STDERR_FILENO);
        // Load's return is kept for the tests: 1 when the file loaded, 0 for an absent file or a
        // directory.
        loaded = setting.Load(path);
        dump = err.text();
        return setting;
    }

    void expectRowNames(const AppSetting& setting) {
        const char* const names[3] = {"RealStream", "Talkback", "Playback"};
        for (int row = 0; row < 3; ++row) {
            ASSERT_NE(setting.childProcessState[row].name, nullptr);
            EXPECT_STREQ(setting.childProcessState[row].name, names[row]);
            EXPECT_EQ(setting.childProcessState[row].status, 0);
        }
    }

    orvtest::TempDir dir;
    int loaded = -1;
    std::string dump;
};

TEST_F(AppSettingTest, FileWithOnlyTheSectionsGivesEveryDefault) {
    AppSetting setting = load("[base]\n[setting]\n");
    ASSERT_EQ(loaded, 1);
    // An empty file must still set every default in the table, unlike a failed Load, after which
    // the members keep their constructed values.
    for (const auto& key : keyTable()) EXPECT_EQ(key.read(setting), key.defaultValue) << key.key;
    expectRowNames(setting);
}

TEST_F(AppSettingTest, EveryKeyInAnyCaseReachesItsOwnMember) {
    std::vector<std::pair<std::string, std::string>> entries;
    for (const auto& key : keyTable()) {
        std::string upper = key.key;
        std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
        entries.emplace_back(upper, key.fileValue);
    }
    std::string ini = iniText(entries);
    // The section headers are written in upper case as well.
    ini.replace(ini.find("[base]"), 6, "[BASE]");
    ini.replace(ini.find("[setting]"), 9, "[Setting]");

    AppSetting setting = load(ini);
    ASSERT_EQ(loaded, 1);
    for (const auto& key : keyTable()) EXPECT_EQ(key.read(setting), key.loaded) << key.key;
    expectRowNames(setting);
}

TEST_F(AppSettingTest, ValuesAreConvertedAsTheLibraryReadsThem) {
    const Reader port = [](const AppSetting& s) { return text(s.h7Port); };
    const Reader talk = [](const AppSetting& s) { return text(s.holdTalkWeb); };
    const Reader logDir = [](const AppSetting& s) { return s.logDir; };
    struct Case {
        const char* key;
        const char* value;
        // A reference to one of the Readers above, which outlive the table.
        const Reader& read;
        const char* expected;
    };
    // The integer read stops at the first non-digit: "12abc" gives 12, while "abc" and "" give 0.
    // For savetalk.enable, y, Yes, 1, true and T give 1, and N, no, 0, false and F give 0. Other
    // text such as "off" or "" gives 1, the same as the default.
    const Case cases[] = {
        {"base:h7.port", "0x50", port, "80"},       {"base:h7.port", "010", port, "8"},
        {"base:h7.port", "80", port, "80"},         {"base:h7.port", "-1", port, "-1"},
        {"base:h7.port", "12abc", port, "12"},      {"base:h7.port", "abc", port, "0"},
        {"base:h7.port", "", port, "0"},            {"setting:log.dir", "", logDir, ""},
        {"setting:savetalk.enable", "y", talk, "1"}, {"setting:savetalk.enable", "Yes", talk, "1"},
        {"setting:savetalk.enable", "1", talk, "1"}, {"setting:savetalk.enable", "true", talk, "1"},
        {"setting:savetalk.enable", "T", talk, "1"}, {"setting:savetalk.enable", "no", talk, "0"},
        {"setting:savetalk.enable", "N", talk, "0"}, {"setting:savetalk.enable", "0", talk, "0"},
        {"setting:savetalk.enable", "false", talk, "0"}, {"setting:savetalk.enable", "F", talk, "0"},
        {"setting:savetalk.enable", "off", talk, "1"}, {"setting:savetalk.enable", "", talk, "1"},
    };
    for (const auto& c : cases) {
        AppSetting setting = load(iniText({{c.key, c.value}}));
        ASSERT_EQ(loaded, 1);
        EXPECT_EQ(c.read(setting), c.expected) << c.key << " = \"" << c.value << "\"";
    }
}

TEST_F(AppSettingTest, DumpListsEveryEntryWithThePasswordMaskedAndValuesAsLogLinesShowThem) {
    load(iniText({{"base:h7.ip", "10.0.0.2"},
                  {"base:redis.password", "s3cret"},
                  {"setting:unknown.key", "x"},
                  {"setting:odd.key", "a\x1b[2J\rb\\x0A"}}));
    ASSERT_EQ(loaded, 1);
    // Section headers are dumped as =UNDEF and each entry as [section:key]=[value], unknown keys
    // included.
    EXPECT_NE(dump.find("[base]=UNDEF\n"), std::string::npos) << dump;
    EXPECT_NE(dump.find("[setting]=UNDEF\n"), std::string::npos) << dump;
    EXPECT_NE(dump.find("[base:h7.ip]=[10.0.0.2]\n"), std::string::npos) << dump;
    EXPECT_NE(dump.find("[setting:unknown.key]=[x]\n"), std::string::npos) << dump;
    // The password shows as eight asterisks, and its text appears nowhere in the dump.
    EXPECT_NE(dump.find("[base:redis.password]=[********]\n"), std::string::npos) << dump;
    EXPECT_EQ(dump.find("s3cret"), std::string::npos) << dump;
    // Control bytes and the backslash are written as \xHH in upper case, so ESC, CR and the
    // backslash of the literal \x0A become \x1B, \x0D and \x5C.
    EXPECT_NE(dump.find("[setting:odd.key]=[a\\x1B[2J\\x0Db\\x5Cx0A]\n"), std::string::npos) << dump;
}

TEST_F(AppSettingTest, MissingFileOrDirectoryIsNotLoaded) {
    for (const std::string& path : {dir.file("absent.ini"), dir.path()}) {
        AppSetting setting;
        EXPECT_EQ(setting.Load(path), 0) << path;
        // A failed Load leaves the object as constructed: no row names, h7timeout 0 rather than
        // the file default 5, empty logDir and playVersion 1.
        EXPECT_EQ(setting.childProcessState[2].name, nullptr) << path;
        EXPECT_EQ(setting.h7timeout, 0) << path;
        EXPECT_EQ(setting.logDir, "") << path;
        EXPECT_EQ(setting.playVersion, 1) << path;
    }
}

// A settings problem as "key = value fault (because)", the value quoted
// when it is text and marked when the key is absent.
std::string describe(const SettingValue& value) {
    // A value marked quoted is wrapped in double quotes; others, such as plain numbers and
    // defaults, are shown bare.
    std::string text = value.quoted ? "\"" + value.text + "\"" : value.text;
    return value.key + " = " + text + (value.absent ? " (not set)" : "");
}
std::string describe(const SettingProblem& problem) {
    // A related value, when the problem has one, follows in parentheses, as in the h7.port case
    // that names h7.ip.
    std::string because = problem.because ? " (" + describe(*problem.because) + ")" : "";
    return describe(problem.value) + " " + problem.fault + because;
}

// Every key of the running row is checked, each value as written: a value
// the integer read would cut or wrap, or one out of its range, is refused;
// an absent one shows its default. Rows that do not run keep any value.
TEST_F(AppSettingTest, CheckValuesRefusesWhatCannotBeRightInTheRowThatRuns) {
    // A valid playback row plus h7. Each case replaces or drops one key, so CheckValues(2) should
    // report at most that key.
    const std::vector<std::pair<std::string, std::string>> right = {
        {"base:h7.ip", "127.0.0.1"},         {"base:h7.port", "7100"},
        {"base:playback.port.rtp", "7021"},  {"base:playback.port.web", "7022"},
        {"base:playback.port.info", "7023"}, {"base:playback.port.app", "7024"},
        {"base:rtp.port.playback", "7021"},
    };
    const char* const port = "is not a port from 1 to 65535";
    const char* const seconds = "is not a whole number of seconds, 0 or more";
    const char* const level = "is not a whole number from 0 to 5";
    struct Case {
        std::string key;
        const char* value;  // null: the key is left out
        const char* shown;  // null: the value is right
        std::string fault;
    };
    // 4294972320 is 2^32 + 5024 and would wrap to 5024 in 32 bits, while 0x1BBC is 7100 and is
    // accepted. A leading zero, as in "022021" or "010", is refused and shown quoted, since the
    // integer read would take it as octal.
    const std::vector<Case> cases = {
        {"base:playback.port.web", "70000", "70000", port},
        {"base:playback.port.web", "-1", "-1", port},
        {"base:playback.port.web", "", "\"\"", port},
        {"base:playback.port.web", "22022abc", "\"22022abc\"", port},
        {"base:playback.port.web", nullptr, "-1 (not set)", port},
        {"base:playback.port.info", "0", "0", port},
        {"base:playback.port.rtp", "65536", "65536", port},
        {"base:playback.port.app", "4294972320", "4294972320", port},
        {"base:rtp.port.playback", "abc", "\"abc\"", port},
        {"base:rtp.port.playback", "70000", "70000", port},
        {"base:rtp.port.playback", "022021", "\"022021\"", port},
        // Quotes keep blanks, which the integer read skips before the octal zero.
        {"base:rtp.port.playback", "\" 022021\"", "\" 022021\"", port},
        {"base:h7.timeout", "\"\t010\"", "\"\t010\"", seconds},
        {"base:h7.timeout", "010", "\"010\"", seconds},
        {"base:rtp.port.playback", nullptr, "-1 (not set)", port},
        {"base:h7.timeout", "-5", "-5", seconds},
        {"base:h7.timeout", "abc", "\"abc\"", seconds},
        {"base:h7.timeout", "", "\"\"", seconds},
        {"base:h7.timeout", "5s", "\"5s\"", seconds},
        {"setting:log.level", "info", "\"info\"", level},
        {"setting:log.level", "6", "6", level},
        {"setting:log.level", "-1", "-1", level},
        {"setting:log.level", "", "\"\"", level},
        {"setting:buffer.read.max", "1M", "\"1M\"", "is not a whole number of bytes"},
        {"setting:buffer.read.max", "16383", "16383", "is below 16384"},
        {"base:h7.port", "7100abc", "\"7100abc\"", "is not a port from 1 to 65535 (base:h7.ip = \"127.0.0.1\")"},
        // Right: the library's integer forms, the edges, the defaults, and
        // any value in the rows that do not run.
        {"base:playback.port.web", "0x1BBC", nullptr, ""},
        {"base:playback.port.web", "65535", nullptr, ""},
        {"base:playback.port.web", "\" 7022\"", nullptr, ""},
        {"base:h7.timeout", "0", nullptr, ""},
        {"base:h7.timeout", nullptr, nullptr, ""},
        {"setting:log.level", "5", nullptr, ""},
        {"setting:log.level", nullptr, nullptr, ""},
        {"setting:buffer.read.max", "16384", nullptr, ""},
        {"base:realstream.port.web", "70000", nullptr, ""},
        {"base:talkback.port.app", "abc", nullptr, ""},
        {"base:rtp.port.realtime", "", nullptr, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key + " = " + (c.value ? c.value : "(not set)"));
        std::vector<std::pair<std::string, std::string>> entries;
        for (const auto& entry : right) {
            // Any entry for the case's key is dropped from the valid set first, so the file never
            // holds it twice.
            if (entry.first != c.key) entries.push_back(entry);
        }
        // A null value leaves the key out, which CheckValues reports with its default and "(not
        // set)".
        if (c.value) entries.emplace_back(c.key, c.value);
        AppSetting setting = load(iniText(entries));
        ASSERT_EQ(loaded, 1);
        std::vector<std::string> found;
        // Row 2 is the playback row; a wrong value must yield exactly its one problem text, and a
        // right one none.
        for (const SettingProblem& problem : setting.CheckValues(2)) found.push_back(describe(problem));
        std::vector<std::string> expected;
        if (c.shown) expected.push_back(c.key + " = " + c.shown + " " + c.fault);
        EXPECT_EQ(found, expected);
    }
}

}  // namespace
