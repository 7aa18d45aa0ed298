// Key changes of INI files written behind the main loop. The loop queues a
// change and goes on; one writer thread gathers the changes of each file and
// rewrites it (temporary file, fsync, rename) at most once per pace interval,
// so a burst of logouts costs one rewrite, not one per logout. A crash loses
// at most the changes of the last interval.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class TQLFWriteBehind {
public:
    // Told, on the writer thread, of a file that could not be written.
    using ErrorSink = std::function<void(const std::string& file, const std::string& error)>;

    explicit TQLFWriteBehind(ErrorSink onError, std::chrono::milliseconds pace = std::chrono::seconds(1));
    ~TQLFWriteBehind();  // writes what is queued first
    TQLFWriteBehind(const TQLFWriteBehind&) = delete;
    TQLFWriteBehind& operator=(const TQLFWriteBehind&) = delete;

    // The value lands only if the section still exists when the file is
    // written: an account deleted meanwhile gets no phantom section.
    void SetKey(const std::string& file, const std::string& section, const std::string& key,
                const std::string& value);
    // The whole file's new text, as a snapshot: it replaces what is on disk,
    // and keys set after it land on top of it.
    void Replace(const std::string& file, std::string text, unsigned mode);
    // Returns once everything queued is on disk (or failed, reported). Called
    // from the thread that queues, so nothing new arrives meanwhile. Whoever
    // rewrites or reads one of these files on its own flushes first.
    void Flush();
    // While held nothing is written (a flush returns at once): someone else
    // rewrites these files. The changes wait and land on what they wrote.
    void Hold(bool on);

private:
    struct Change {
        std::string section, key, value;
    };
    // Per file: the latest value of each section and key, in the order first queued.
    struct Pending {
        bool replace = false;  // text and mode below replace the file
        std::string text;
        unsigned mode = 0600;
        std::map<std::pair<std::string, std::string>, size_t> at;  // folded names -> index in changes
        std::vector<Change> changes;
    };

    void Run();
    void Write(const std::string& file, const Pending& p);
    void WriteText(const std::string& file, const std::string& text, unsigned mode);

    const ErrorSink FOnError;
    const std::chrono::milliseconds FPace;
    std::mutex FMutex;
    std::condition_variable FWake, FDone;
    std::map<std::string, Pending> FPending;
    std::map<std::string, std::chrono::steady_clock::time_point> FLastWrite;
    bool FBusy = false;   // the writer holds changes taken out of FPending
    bool FHurry = false;  // a flush waits: no pacing
    bool FHeld = false;
    bool FStop = false;
    std::thread FThread;
};
