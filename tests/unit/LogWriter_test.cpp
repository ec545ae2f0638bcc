#include "LogWriter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "orvtest.h"

namespace {

using orvtest::Millis;

// A pipe whose reader the test drives; shrunk to one page, so that a few
// lines fill it.
class Pipe {
public:
    explicit Pipe(bool small = false) {
        if (pipe2(_ends, O_CLOEXEC) != 0) return;
        if (small) fcntl(_ends[0], F_SETPIPE_SZ, static_cast<int>(sysconf(_SC_PAGESIZE)));
    }
    ~Pipe() {
        closeReader();
        if (_ends[1] >= 0) ::close(_ends[1]);
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    int writer() const { return _ends[1]; }
    void closeReader() {
        if (_ends[0] >= 0) ::close(_ends[0]);
        _ends[0] = -1;
    }
    // Everything that arrives until the pipe stays empty for quiet.
    std::string read(Millis quiet = Millis(200)) {
        std::string text;
        char buffer[65536];
        for (;;) {
            struct pollfd ready = {_ends[0], POLLIN, 0};
            if (poll(&ready, 1, static_cast<int>(quiet.count())) <= 0) return text;
            ssize_t n = ::read(_ends[0], buffer, sizeof(buffer));
            if (n <= 0) return text;
            text.append(buffer, static_cast<size_t>(n));
        }
    }

private:
    int _ends[2] = {-1, -1};
};

std::string line(const std::string& tag, int i) { return tag + " " + std::to_string(i) + "\n"; }

std::string lines(const std::string& tag, int from, int to) {
    std::string text;
    for (int i = from; i < to; ++i) text += line(tag, i);
    return text;
}

const std::string kNoteEnd = " log lines: the log output was not read in time\n";

// The note that stands for `count` dropped lines, in the form of a warning line.
std::string noteRe(const std::string& count) {
    return orvtest::logLineRe('W', "LogWriter.cpp", "takeDroppedNote", "left out " + count) +
           orvtest::escapeRe(kNoteEnd);
}

TEST(LogWriter, WritesTheTextOfEachDescriptorInTheOrderTaken) {
    Pipe one;
    Pipe two;
    orv::LogWriter writer;
    ASSERT_EQ(writer.start(), 0);
    for (int i = 0; i < 2000; ++i) {
        EXPECT_TRUE(writer.write(i % 3 ? one.writer() : two.writer(), line(i % 3 ? "one" : "two", i)));
    }
    EXPECT_TRUE(writer.drain(5000));
    EXPECT_TRUE(writer.idle());
    std::string expectedOne;
    std::string expectedTwo;
    for (int i = 0; i < 2000; ++i) (i % 3 ? expectedOne : expectedTwo) += line(i % 3 ? "one" : "two", i);
    EXPECT_EQ(one.read(), expectedOne);
    EXPECT_EQ(two.read(), expectedTwo);
}

// A reader that stops: what is taken stays below the ceiling; past it every
// line is dropped until the writer has caught up, and then one note counts
// them where they would have been.
TEST(LogWriter, LinesPastTheCeilingAreDroppedUntilTheWriterCatchesUpAndThenCounted) {
    Pipe out(true);
    orv::LogWriter writer(10000);
    ASSERT_EQ(writer.start(), 0);
    const std::string filler(1000, 'f');
    // The page of the pipe, and the writer held in a write.
    int taken = 0;
    while (writer.write(out.writer(), filler + line("", taken))) ++taken;
    const int dropped = 1 + 50;
    for (int i = 0; i < 50; ++i) EXPECT_FALSE(writer.write(out.writer(), line("late", i)));
    EXPECT_FALSE(writer.drain(100)) << "nothing is written while the reader takes nothing";

    // The reader takes the lines; some room is not enough, the writer must catch up.
    std::string text = out.read();
    EXPECT_TRUE(writer.drain(5000));
    text += out.read();
    EXPECT_TRUE(writer.write(out.writer(), line("after", 0)));
    EXPECT_TRUE(writer.drain(5000));
    text += out.read();

    std::string expected;
    for (int i = 0; i < taken; ++i) expected += filler + line("", i);
    ASSERT_EQ(text.substr(0, expected.size()), expected);
    EXPECT_GE(taken, 9) << "the ceiling, 10,000 bytes, is taken";
    EXPECT_LE(static_cast<size_t>(taken) * (filler.size() + 3), 10000u + 4096u) << "held below the ceiling";
    const std::string rest = text.substr(expected.size());
    EXPECT_TRUE(std::regex_match(rest, std::regex(noteRe(std::to_string(dropped)) + "after 0\n"))) << rest;
}

// The end of the process: the note first, then every line whatever the
// ceiling, and a drain that gives up at its time whatever the reader does.
TEST(LogWriter, AtTheEndEveryLineIsTakenAfterTheNoteAndTheDrainKeepsItsTime) {
    Pipe out(true);
    orv::LogWriter writer(5000);
    ASSERT_EQ(writer.start(), 0);
    int taken = 0;
    while (writer.write(out.writer(), std::string(500, 'f') + line("", taken))) ++taken;
    writer.takeEverything();
    EXPECT_TRUE(writer.write(out.writer(), lines("stop", 0, 100)));

    auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(writer.drain(300));
    const auto spent = std::chrono::steady_clock::now() - before;
    EXPECT_GE(spent, Millis(290));
    EXPECT_LT(spent, Millis(1000));

    std::string text = out.read();
    EXPECT_TRUE(writer.drain(5000));
    text += out.read();
    const size_t note = text.find(kNoteEnd);
    ASSERT_NE(note, std::string::npos) << text;
    EXPECT_NE(text.find("left out 1 log lines", text.rfind('\n', note)), std::string::npos);
    EXPECT_EQ(text.substr(note + kNoteEnd.size()), lines("stop", 0, 100));
}

// A reader that has gone: the writer thread gets EPIPE instead of a SIGPIPE
// that would end this process, and writes to that descriptor no more.
TEST(LogWriter, DescriptorWhoseReaderHasGoneIsWrittenNoMore) {
    Pipe gone;
    Pipe kept;
    orv::LogWriter writer;
    ASSERT_EQ(writer.start(), 0);
    gone.closeReader();
    for (int i = 0; i < 100; ++i) {
        writer.write(gone.writer(), line("gone", i));
        writer.write(kept.writer(), line("kept", i));
    }
    EXPECT_TRUE(writer.drain(5000));
    EXPECT_EQ(kept.read(), lines("kept", 0, 100));
}

}  // namespace
