// Large player requests through the service binary: app clients that send
// a valid play request of about 960 KB (an array of 480,000 numbers inside
// it) again and again, reconnecting whenever they are closed, while a
// terminal streams a frame every 20 ms to a playing app player and another
// info client asks for an empty listing every 20 ms.
//
//   bench_largerequests [--seconds 5] [--flooders 1,4] [--service PATH]
//
// Prints, first without flooders (the reference of the same run) and then
// for each count of flooders: the player's largest gap between frames, the
// info client's slowest answer, the service's CPU time per second, and each
// figure as a ratio of the reference.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "loadgen.h"
#include "loopprobe.h"
#include "orvapp.h"
#include "orvrtp.h"
#include "tempfiles.h"

namespace {

using bench::Clock;

struct Figures {
    long largestGapMs = 0;
    long slowestAnswerMs = 0;
    double cpuPerSecond = 0;
    uint64_t requestsSent = 0;
};

// A play request for another channel with a member of 480,000 numbers.
std::string largeRequest() {
    auto fields = orvtest::playFields();
    fields["channelNumber"] = "2";
    std::string numbers = "[";
    for (int i = 0; i < 480000; ++i) numbers += i ? ",0" : "0";
    numbers += "]";
    const std::string request = orvtest::playRequest(fields);
    return orvtest::frame("{\"numbers\":" + numbers + "," + request.substr(1));
}

// Runs for `seconds` with `flooders` clients sending the large request.
Figures measure(const bench::Child& service, int flooders, int seconds) {
    Figures figures;
    orvtest::TcpClient player;
    player.connect(service.appPort);
    player.send(orvtest::frame(orvtest::playRequest()));
    orvtest::readAppMessage(player);  // the reply
    orvtest::TcpClient terminal;
    terminal.connect(service.terminalPort);

    std::atomic<bool> stop{false};
    std::thread streaming([&] {
        for (int i = 0; !stop; ++i) {
            std::vector<uint8_t> packet = orvtest::RtpPacket().number(i & 0xFFFF).type(0).body(400).bytes();
            terminal.send(std::string(packet.begin(), packet.end()));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    // Drops the frames before the measured time.
    for (int i = 0; i < 10; ++i) orvtest::readAppMessage(player);

    const std::string request = largeRequest();
    std::atomic<uint64_t> sent{0};
    std::vector<std::thread> senders;
    for (int f = 0; f < flooders; ++f) {
        senders.emplace_back([&] {
            while (!stop) {
                orvtest::TcpClient flooder;
                if (!flooder.connect(service.appPort)) continue;
                while (!stop && flooder.send(request)) ++sent;
            }
        });
    }
    orvtest::LoopProbe probe(service.infoPort);
    const double cpuBefore = bench::processCpuSeconds(service.pid);
    const auto began = Clock::now();
    auto last = Clock::now();
    while (Clock::now() - began < std::chrono::seconds(seconds)) {
        if (orvtest::readAppMessage(player, nullptr, orvtest::Millis(2000)).empty()) break;
        const auto now = Clock::now();
        figures.largestGapMs =
            std::max<long>(figures.largestGapMs, std::chrono::duration_cast<orvtest::Millis>(now - last).count());
        last = now;
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - began).count();
    figures.cpuPerSecond = (bench::processCpuSeconds(service.pid) - cpuBefore) / elapsed;
    std::vector<long> answers = probe.times();
    figures.slowestAnswerMs = answers.empty() ? -1 : answers.back();
    stop = true;
    for (auto& sender : senders) sender.join();
    streaming.join();
    figures.requestsSent = sent;
    return figures;
}

void print(const char* label, const Figures& f, const Figures& reference) {
    auto ratio = [](double value, double base) { return base > 0 ? value / base : 0.0; };
    printf("  %-12s largest gap %5ld ms (x%.2f)  slowest info answer %5ld ms (x%.2f)  service CPU %.2f s/s (x%.2f)"
           "  requests sent %llu\n",
           label, f.largestGapMs, ratio(f.largestGapMs, reference.largestGapMs), f.slowestAnswerMs,
           ratio(f.slowestAnswerMs, reference.slowestAnswerMs), f.cpuPerSecond,
           ratio(f.cpuPerSecond, reference.cpuPerSecond), static_cast<unsigned long long>(f.requestsSent));
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 5;
    std::vector<int> flooders = {1, 4};
    std::string binary = ORVANTA_BIN;
    bench::forEachOption(argc, argv, [&](const std::string& key, const char* value) {
        if (key == "--seconds") seconds = atoi(value);
        else if (key == "--flooders") flooders = bench::parseList<int>(value);
        else if (key == "--service") binary = value;
    });
    bench::raiseFileLimit();
    signal(SIGPIPE, SIG_IGN);
    orvtest::TempDir dir;
    bench::AnsweringUpstream upstream;
    bench::Child service = bench::startService(binary, 2, upstream.port(), dir.path());
    if (!orvtest::waitForPort(service.infoPort)) return 1;

    printf("largerequests: requests of %zu bytes, %d s per case\n", largeRequest().size() - 4, seconds);
    const Figures reference = measure(service, 0, seconds);
    print("no flooder", reference, reference);
    for (int count : flooders) {
        const Figures loaded = measure(service, count, seconds);
        print((std::to_string(count) + " flooders").c_str(), loaded, reference);
    }
    bench::stopChild(service);
    return 0;
}
