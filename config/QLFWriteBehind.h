// Key changes of INI files written behind the main loop. The loop queues a
// change and goes on; one writer thread gathers the changes of each file and
// rewrites it (temporary file, fsync, rename) at most once per pace interval,
// so a burst of logouts costs one rewrite, not one per logout. A crash loses
// at most the changes of the last interval.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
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
    // Section changes, in order with the key changes: an account added, removed
    // or renamed costs the loop its own keys, never the whole file's text.
    // An empty section at the end unless the file has one of that name, so that
    // keys set after it land; a missing file is made for it.
    void EnsureSection(const std::string& file, const std::string& section);
    // Drops the section; keys of it queued before are dropped too, those queued
    // after it land only if something made the section again.
    void EraseSection(const std::string& file, const std::string& section);
    // Renamed where it stands, keeping its keys (a section that had the new name
    // is dropped); nothing when it is gone.
    void RenameSection(const std::string& file, const std::string& from, const std::string& to);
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

    // While one lives the writer takes nothing (a flush still does): the changes
    // queued under it reach their files together, never a part of them first.
    class Batch {
    public:
        explicit Batch(TQLFWriteBehind& w);
        ~Batch();
        Batch(const Batch&) = delete;
        Batch& operator=(const Batch&) = delete;

    private:
        TQLFWriteBehind& FWriter;
    };

    // What the writer has been given for a file since it started, so that a
    // caller can tell what its changes cost.
    struct Received {
        size_t snapshots = 0, sections = 0, keys = 0;
    };
    Received Count(const std::string& file) const;

private:
    enum class Op : uint8_t { Key, Ensure, Erase, Rename, Dropped };
    struct Change {
        Op op;
        std::string section, key, value;  // a rename: from section to value
    };
    // Per file: the changes in the order queued; a key set again takes the
    // place it was first queued in, unless its section changed in between.
    struct Pending {
        bool replace = false;  // text and mode below replace the file
        std::string text;
        unsigned mode = 0600;
        bool makes = false;  // a section is added: a missing file is made
        std::map<std::pair<std::string, std::string>, size_t> at;  // folded names -> index in changes
        std::vector<Change> changes;
    };

    void QueueSection(const std::string& file, Change c);
    // Later keys of the section are queued after a change of the section itself, never
    // folded into one before it; drop: those before it are dropped too.
    static void Unmerge(Pending& p, const std::string& section, bool drop);
    void Run();
    void Write(const std::string& file, const Pending& p);
    void WriteText(const std::string& file, const std::string& text, unsigned mode);

    const ErrorSink FOnError;
    const std::chrono::milliseconds FPace;
    mutable std::mutex FMutex;
    std::condition_variable FWake, FDone;
    std::map<std::string, Pending> FPending;
    std::map<std::string, std::chrono::steady_clock::time_point> FLastWrite;
    std::map<std::string, Received> FReceived;
    bool FBusy = false;   // the writer holds changes taken out of FPending
    bool FHurry = false;  // a flush waits: no pacing
    bool FHeld = false;
    int FBatches = 0;  // batches alive
    bool FStop = false;
    std::thread FThread;
};
