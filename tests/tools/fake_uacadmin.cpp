// Stands in for qfftpserver-uacadmin in tests, copied into a folder of its
// own. Each run N (from 1) records its arguments, one a line, in run-N there,
// then answers as line N of "script" says (the last line serves any later
// run): "CODE SLEEP_MS ANSWER", where ANSWER ("-" for none) is written to the
// --output-file before it exits with CODE.
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return 99;
    const std::string exe = self;
    const std::string dir = exe.substr(0, exe.rfind('/') + 1);

    int run = 1;
    while (access((dir + "run-" + std::to_string(run)).c_str(), F_OK) == 0) ++run;
    std::string output;
    {
        std::ofstream rec(dir + "run-" + std::to_string(run));
        for (int i = 1; i < argc; ++i) {
            const std::string a = argv[i];
            rec << a << "\n";
            if (a.rfind("--output-file=", 0) == 0) output = a.substr(14);
        }
    }

    std::ifstream script(dir + "script");
    std::vector<std::string> lines;
    for (std::string line; std::getline(script, line);) lines.push_back(line);
    if (lines.empty()) return 98;
    std::istringstream in(lines[std::min<size_t>(run, lines.size()) - 1]);
    int code = 0, sleepMs = 0;
    in >> code >> sleepMs;
    std::string answer;
    std::getline(in >> std::ws, answer);
    std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs));
    if (answer != "-" && !output.empty()) std::ofstream(output) << answer << "\n";
    return code;
}
