// The command line's check and the control switches it sends.
#include "app/QLFCommandLine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/QLFIPCTypes.h"

namespace {

// Every vector here must give an empty error. The cases run from no arguments at all to switches
// written with "-", "--" or "/" and in mixed case, such as "/STAT" beside "-Status". A value may
// itself hold "=", as in "storagepath=/a=b".
TEST(QLFCommandLine, AcceptsEveryFormTheProgramReads) {
    const std::vector<std::vector<std::string>> lines = {
        {},
        {"-p:2121", "--storagepath=/srv/ftp", "-seed-example"},
        {"-service", "-debug", "debug-log=/tmp/trace.csl", "/RemoteDebug"},
        {"storagepath=/a=b", "-storagepath=/x", "upderror=5", "/JustInstalled", "/import-via-gui"},
        {"-reload", "/STAT", "-Status", "-offline:Wait", "-exit-for-installer", "-restart"},
        {"--help"}, {"-h"}, {"--version"},
    };
    for (const auto& args : lines) {
        std::string joined;
        // The arguments are joined only to name the failing vector in the message; the trailing
        // space does not matter.
        for (const std::string& a : args) joined += a + " ";
        EXPECT_EQ(QLFCommandLineError(args), "") << joined;
    }
}

// Each bad argument comes after a valid "-p:2121", so the expected message can only come from that
// argument. The port cases cover empty, zero, 65536, a trailing letter and a sign.
TEST(QLFCommandLine, NamesWhatItCannotTake) {
    struct Case {
        std::string arg, error;
    } cases[] = {
        {"--port=21", "unknown switch \"--port=21\""},
        {"stray", "unknown switch \"stray\""},
        {"--status", "unknown switch \"--status\""},  // one dash or a slash, as every other switch
        {"-justinstalled", "unknown switch \"-justinstalled\""},
        {"-reload:now", "unknown switch \"-reload:now\""},  // only going offline takes an answer
        {"-p:", "\"-p:\": the port must be a number from 1 to 65535"},
        {"-p:0", "\"-p:0\": the port must be a number from 1 to 65535"},
        {"-p:65536", "\"-p:65536\": the port must be a number from 1 to 65535"},
        {"-p:21x", "\"-p:21x\": the port must be a number from 1 to 65535"},
        {"-p:-1", "\"-p:-1\": the port must be a number from 1 to 65535"},
        {"--storagepath=", "\"--storagepath=\" needs a value after \"=\""},
        {"-offline:later", "unknown answer in \"-offline:later\" (use now, wait or idle)"},
        {"-offline:", "unknown answer in \"-offline:\" (use now, wait or idle)"},
    };
    // The message is compared in full, so any change of wording in the program shows up here.
    for (const Case& c : cases) EXPECT_EQ(QLFCommandLineError({"-p:2121", c.arg}), c.error) << c.arg;
}

// Only control switches are returned, lower-cased and without their prefix, in a fixed order
// rather than the order given. "-exit" comes first in the input but last in the result, and
// "-p:21" is left out.
TEST(QLFCommandLine, ControlSwitchesGoOutWithTheEndingOnesLast) {
    std::vector<TQLFControlSwitch> got;
    std::string error;
    ASSERT_TRUE(QLFControlSwitchesOf({"-exit", "-offline:idle", "-status", "/CLOSE", "-p:21", "-reload"}, &got, &error));
    std::vector<std::string> names;
    for (const TQLFControlSwitch& s : got) names.push_back(s.name);
    EXPECT_EQ(names, (std::vector<std::string>{"reload", "close", "status", "offline", "exit"}));
    // Index 3 is the offline entry, so its "idle" answer must become QLFCServerStopAnswerWhenIdle.
    EXPECT_EQ(got[3].answer, QLFCServerStopAnswerWhenIdle);

    // got still holds the five entries from the call above, so an empty result here shows that the
    // call replaces the vector's contents instead of appending to them.
    ASSERT_TRUE(QLFControlSwitchesOf({"-p:21", "--storagepath=/x", "-service"}, &got, &error));
    EXPECT_TRUE(got.empty());
}

TEST(QLFCommandLine, PortSwitchTakesTheLastAndOnlyItsOwnForm) {
    std::string port;
    // Both switches are valid ports, and the later one, "2121", is the one kept.
    EXPECT_TRUE(QLFPortSwitch({"-p:21", "-p:2121"}, &port));
    EXPECT_EQ(port, "2121");
    port.clear();
    // A "-p:21" inside another argument does not count, and "-p:" carries no number. Nothing is
    // found, and port keeps the value it was cleared to.
    EXPECT_FALSE(QLFPortSwitch({"--storagepath=/x-p:21", "-p:"}, &port));
    EXPECT_EQ(port, "");
}

}  // namespace
