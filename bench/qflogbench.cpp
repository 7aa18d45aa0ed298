// Cost of the main log with file logging on, and of a trace call with the
// trace off. Prints figures; asserts nothing.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "monitor/QLFLoggingDebug.h"
#include "monitor/QLFTypesLogging.h"

// Takes the log directory from argv[1] (default /tmp) and the number of lines to time from argv[2]
// (default 100000), so running it with no arguments times 100000 lines written under /tmp.
int main(int argc, char** argv) {
    const int lines = argc > 2 ? std::atoi(argv[2]) : 100000;
    const std::string dir = argc > 1 ? argv[1] : "/tmp";
    TQLFFiles files({"--storagepath=" + dir}, false);
    TQLFSettings settings(nullptr, dir + "/qfftpserver.ini", &files);
    settings.SetLogOptions_PathToLogFile(dir + "/bench.log");
    TQLFConsoleLog screen(1000);
    TQLFLogging log(settings, &screen, nullptr, false);
    log.FBuffered = true;  // as the server runs it; the flush is inside the timing
    // When Start fails the benchmark exits with status 1 before either timing loop runs.
    if (!log.Start()) {
        std::fprintf(stderr, "qflogbench: cannot open the log file in %s\n", dir.c_str());
        return 1;
    }
    TQLFLoggingFtpInfo client;
    client.PeerAddr = "10.0.0.7";
    client.ConnectionID = "[000042]";
    client.Logged = true;
    client.AccountName = "anna";
    using clock = std::chrono::steady_clock;
    auto t0 = clock::now();
    // Every iteration logs the same client command for the same client, so the figure measures
    // formatting and output, with no variation in the input.
    for (int i = 0; i < lines; ++i) log.LogIt(&client, QLFLogAction_FTPClient_Protocol_FromClient, false, "RETR file.bin");
    log.Flush();
    // Mean microseconds per line; for example, 100000 lines in 0.5 s give 5.000 us/line.
    double us = std::chrono::duration<double, std::micro>(clock::now() - t0).count() / lines;
    log.Stop();

    // Enough calls that a per-call cost of a few nanoseconds still adds up to a measurable total.
    const long calls = 100000000;
    auto t1 = clock::now();
    for (long i = 0; i < calls; ++i) QLFTrace("TBench.Loop()::i");
    double ns = std::chrono::duration<double, std::nano>(clock::now() - t1).count() / double(calls);
    std::printf("log       %d lines to file and screen: %.3f us/line\n", lines, us);
    std::printf("trace off %ld calls: %.2f ns/call\n", calls, ns);
    // Repeats both figures as key=value lines, each value with three decimals.
    std::printf("raw:\n  log_us_per_line=%.3f lines=%d\n  trace_off_ns_per_call=%.3f\n", us, lines, ns);
    return 0;
}
