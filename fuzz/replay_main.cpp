// The driver of a fuzz target built without libFuzzer (the regression run of the tests):
// every input file once, then a fixed number of inputs made from them by small changes
// (bytes flipped, cut, repeated, the dictionary's words spliced in) from a fixed seed, so
// that a run is the same every time. Flags as libFuzzer spells them:
//   fuzz_x [-dict=FILE] [-runs=N] [-seed=S] [-max_len=N] DIR|FILE...
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

// The target linked with this driver, called once for each input with that input's bytes; its
// return value is not used.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
// Weak, so it is null when the target defines none; main calls it only when present, before the
// flags are read, and it may rewrite argc and argv.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);
// Present in sanitized builds only.
extern "C" __attribute__((weak)) void __sanitizer_set_death_callback(void (*callback)(void));

namespace {

using Bytes = std::string;

// The input being run, set before each call; while it is null, KeepInput writes nothing.
const Bytes* gCurrent = nullptr;
// Set once before the handlers are installed, so KeepInput only reads it.
std::string gCrashFile;

// A sanitizer report or a fatal signal ends the process: the input that caused it is kept
// for the test it becomes. Only calls a signal handler may make.
void KeepInput() {
    if (!gCurrent) return;
    const int fd = open(gCrashFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    // A write may take only part of the input: the loop resumes at the offset reached and gives up
    // on an error or on zero bytes written.
    for (size_t off = 0; off < gCurrent->size();) {
        const ssize_t n = write(fd, gCurrent->data() + off, gCurrent->size() - off);
        if (n <= 0) break;
        off += size_t(n);
    }
    close(fd);
    static const char kSaid[] = "replay: the input that failed is kept in ";
    (void)!write(2, kSaid, sizeof kSaid - 1);
    (void)!write(2, gCrashFile.data(), gCrashFile.size());
    (void)!write(2, "\n", 1);
}

void OnFatalSignal(int sig) {
    KeepInput();
    // With the default action back, raising the signal again ends the process by the same signal,
    // so its exit status still shows the crash.
    signal(sig, SIG_DFL);
    raise(sig);
}

Bytes ReadFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// libFuzzer's dictionary lines: name="value" or "value", with \\, \" and \xNN.
std::vector<Bytes> ReadDictionary(const std::string& path) {
    std::vector<Bytes> words;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        // The value lies between the first and the last quote: in name="a\"b", the inner quote is
        // escaped and the value becomes a"b.
        const size_t open = line.find('"'), close = line.rfind('"');
        if (line.empty() || line[0] == '#' || open == std::string::npos || close <= open) continue;
        Bytes w;
        for (size_t i = open + 1; i < close; ++i) {
            // A backslash right before the closing quote has nothing to escape and is kept as it
            // is.
            if (line[i] != '\\' || i + 1 >= close) {
                w += line[i];
            } else if (line[i + 1] == 'x' && i + 3 < close) {
                w += char(std::strtol(line.substr(i + 2, 2).c_str(), nullptr, 16));
                i += 3;
            } else {
                w += line[++i];
            }
        }
        words.push_back(w);
    }
    return words;
}

Bytes Mutate(Bytes b, std::mt19937_64& rnd, const std::vector<Bytes>& dict, size_t maxLen) {
    // Returns a value from 0 to n-1, or 0 when n is 0, so an empty input never divides by zero.
    auto pick = [&rnd](size_t n) { return n ? size_t(rnd() % n) : 0; };
    // The "\0" entry reads as an empty C string, so the insert below turns it into one NUL byte.
    static const char* const kSpecial[] = {"\r\n", "\r", "\n", "\0", "\xff\xf4\xff\xf2", "%", "/..", "\xff\xfe",
                                           "\xef\xbb\xbf", "\"", ",", "|", "*"};
    const int ops = 1 + int(rnd() % 4);
    for (int i = 0; i < ops; ++i) {
        // Ranges up to the size itself, so inserts can also append at the end.
        const size_t at = pick(b.size() + 1);
        switch (rnd() % 8) {
            case 0: if (!b.empty()) b[pick(b.size())] ^= char(1u << (rnd() % 8)); break;
            case 1: if (!b.empty()) b[pick(b.size())] = char(rnd()); break;
            case 2: b.insert(at, Bytes(1 + pick(8), char(rnd()))); break;
            // erase clamps a count that runs past the end, so 1 to 32 bytes go, or fewer near the
            // end.
            case 3: if (!b.empty()) b.erase(at, 1 + pick(std::min<size_t>(b.size(), 32))); break;
            case 4: if (!b.empty()) { const size_t from = pick(b.size()); b.insert(at, b.substr(from, 1 + pick(64))); } break;
            case 5: case 6: if (!dict.empty()) b.insert(at, dict[pick(dict.size())]); break;
            default: {
                const char* s = kSpecial[pick(std::size(kSpecial))];
                b.insert(at, *s ? Bytes(s) : Bytes(1, '\0'));
            }
        }
    }
    // The size limit is applied last, after all the changes, so no input passed on exceeds maxLen.
    if (b.size() > maxLen) b.resize(maxLen);
    return b;
}

}  // namespace

int main(int argc, char** argv) {
    if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
    std::vector<Bytes> corpus, dict;
    long runs = 0;
    uint64_t seed = 1;
    size_t maxLen = 4096;
    // Flags are read in order, so a repeated one overrides an earlier one and a second -dict
    // replaces the first dictionary.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("-dict=", 0) == 0) dict = ReadDictionary(a.substr(6));
        else if (a.rfind("-runs=", 0) == 0) runs = std::atol(a.c_str() + 6);
        else if (a.rfind("-seed=", 0) == 0) seed = std::strtoull(a.c_str() + 6, nullptr, 10);
        else if (a.rfind("-max_len=", 0) == 0) maxLen = size_t(std::atol(a.c_str() + 9));
        else if (a[0] == '-') std::fprintf(stderr, "replay: %s ignored\n", a.c_str());
        else if (std::filesystem::is_directory(a)) {
            std::vector<std::filesystem::path> files;
            for (const auto& e : std::filesystem::directory_iterator(a))
                if (e.is_regular_file()) files.push_back(e.path());
            // Directory order is unspecified; sorting keeps the corpus order, and so the seeded
            // changes, the same on every run.
            std::sort(files.begin(), files.end());
            for (const auto& f : files) corpus.push_back(ReadFile(f));
        } else if (std::filesystem::is_regular_file(a)) {
            corpus.push_back(ReadFile(a));
        } else {
            std::fprintf(stderr, "replay: no such input: %s\n", a.c_str());
            return 2;
        }
    }
    if (corpus.empty()) {
        std::fprintf(stderr, "replay: no inputs\n");
        return 2;
    }
    // For example, fuzz_x.crash in the temporary directory, overwritten by each failure.
    gCrashFile = std::filesystem::temp_directory_path() / (std::filesystem::path(argv[0]).filename().string() + ".crash");
    if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(KeepInput);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) signal(sig, OnFatalSignal);
    for (const Bytes& b : corpus) {
        gCurrent = &b;
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(b.data()), b.size());
    }
    std::mt19937_64 rnd(seed);
    for (long i = 0; i < runs; ++i) {
        // Each change starts from an original corpus entry, never from an earlier changed one; the
        // same seed, corpus and dictionary give the same sequence.
        const Bytes b = Mutate(corpus[size_t(rnd() % corpus.size())], rnd, dict, maxLen);
        gCurrent = &b;
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(b.data()), b.size());
    }
    // Cleared so that a failure after the last run, during exit, writes no stale input.
    gCurrent = nullptr;
    std::printf("replay: %zu inputs and %ld changed ones ran\n", corpus.size(), runs);
    return 0;
}
