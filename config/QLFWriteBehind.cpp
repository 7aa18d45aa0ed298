/*
 * Runs the write-behind queue for INI files. Callers queue key, section and whole-text changes per
 * file under one mutex, and a single writer thread started in the constructor takes the files that
 * are due. It applies their changes to a freshly loaded INI file outside the lock and saves the
 * result atomically. Pacing is per file: a file written less than one pace ago waits until its
 * last write plus the pace. Hold, live batches, Flush and the destructor decide which files the
 * writer takes, and FDone wakes flushers once nothing is pending and the writer is not busy.
 */
#include "config/QLFWriteBehind.h"

#include <vector>

#include "config/QLFTypesINIStorage.h"
#include "platform/file_io.h"
#include "platform/system.h"
#include "platform/text.h"

// FThread is the last member declared in the class, so every other member is built before Run
// starts reading them.
TQLFWriteBehind::TQLFWriteBehind(ErrorSink onError, std::chrono::milliseconds pace)
    : FOnError(std::move(onError)), FPace(pace), FThread([this] { Run(); }) {}

TQLFWriteBehind::~TQLFWriteBehind() {
    {
        std::lock_guard<std::mutex> lock(FMutex);
        // With FStop set, Run takes every pending file regardless of pace, hold or batches, writes
        // them and then returns, so join finishes only after the queue is on disk.
        FStop = true;
    }
    FWake.notify_all();
    FThread.join();
}

void TQLFWriteBehind::SetKey(const std::string& file, const std::string& section, const std::string& key,
                             const std::string& value) {
    bool fresh = false;
    {
        std::lock_guard<std::mutex> lock(FMutex);
        auto [pending, added] = FPending.try_emplace(file);
        Pending& p = pending->second;
        fresh = added;
        ++FReceived[file].keys;
        // Keys coalesce as the INI file finds them: case-insensitively.
        auto [it, newKey] =
            p.at.try_emplace({platform::text::ToLower(section), platform::text::ToLower(key)}, p.changes.size());
        if (newKey)
            p.changes.push_back(Change{Op::Key, section, key, value});
        else
            p.changes[it->second].value = value;
    }
    // A file already pending is on the writer's schedule: no wake-up (a system call) per key.
    if (fresh) FWake.notify_one();
}

void TQLFWriteBehind::EnsureSection(const std::string& file, const std::string& section) {
    QueueSection(file, Change{Op::Ensure, section, {}, {}});
}

void TQLFWriteBehind::EraseSection(const std::string& file, const std::string& section) {
    QueueSection(file, Change{Op::Erase, section, {}, {}});
}

void TQLFWriteBehind::RenameSection(const std::string& file, const std::string& from, const std::string& to) {
    QueueSection(file, Change{Op::Rename, from, {}, to});
}

void TQLFWriteBehind::QueueSection(const std::string& file, Change c) {
    bool fresh = false;
    {
        std::lock_guard<std::mutex> lock(FMutex);
        auto [pending, added] = FPending.try_emplace(file);
        Pending& p = pending->second;
        fresh = added;
        ++FReceived[file].sections;
        Unmerge(p, c.section, c.op == Op::Erase);
        // A rename also unmerges the target name, so a key queued for the new name after the
        // rename is not folded into one queued before it.
        if (c.op == Op::Rename) Unmerge(p, c.value, false);
        // makes is sticky: once any Ensure is queued, Write may create the file even when it is
        // missing.
        p.makes = p.makes || c.op == Op::Ensure;
        p.changes.push_back(std::move(c));
    }
    if (fresh) FWake.notify_one();
}

void TQLFWriteBehind::Unmerge(Pending& p, const std::string& section, bool drop) {
    // Folded as SetKey files them; a section's keys are next to each other in the map.
    const std::string folded = platform::text::ToLower(section);
    // The map is ordered by the (section, key) pair, so lower_bound with an empty key lands on the
    // section's first entry, and the loop stops at the first entry of another section.
    for (auto it = p.at.lower_bound({folded, std::string()}); it != p.at.end() && it->first.first == folded;) {
        if (drop) p.changes[it->second].op = Op::Dropped;
        it = p.at.erase(it);
    }
}

TQLFWriteBehind::Received TQLFWriteBehind::Count(const std::string& file) const {
    std::lock_guard<std::mutex> lock(FMutex);
    auto it = FReceived.find(file);
    // A file that was never touched yields zero counts without adding a map entry, which keeps
    // Count const.
    return it == FReceived.end() ? Received{} : it->second;
}

void TQLFWriteBehind::Replace(const std::string& file, std::string text, unsigned mode) {
    {
        std::lock_guard<std::mutex> lock(FMutex);
        ++FReceived[file].snapshots;
        Pending& p = FPending[file];
        // Resetting the Pending discards every earlier change, the coalescing map and makes. Keys
        // queued after the snapshot append to the empty changes list.
        p = Pending{};
        p.replace = true;
        p.text = std::move(text);
        p.mode = mode;
    }
    FWake.notify_one();
}

void TQLFWriteBehind::Hold(bool on) {
    {
        std::lock_guard<std::mutex> lock(FMutex);
        FHeld = on;
    }
    FWake.notify_one();
}

TQLFWriteBehind::Batch::Batch(TQLFWriteBehind& w) : FWriter(w) {
    std::lock_guard<std::mutex> lock(w.FMutex);
    ++w.FBatches;
}

TQLFWriteBehind::Batch::~Batch() {
    {
        std::lock_guard<std::mutex> lock(FWriter.FMutex);
        --FWriter.FBatches;
    }
    // The writer recomputes batching when it wakes, so the end of the last Batch releases the
    // gathered files at once.
    FWriter.FWake.notify_one();
}

void TQLFWriteBehind::Flush() {
    std::unique_lock<std::mutex> lock(FMutex);
    // While held, the writer takes nothing, so waiting here would never end.
    if (FHeld) return;
    // FHurry makes Run take every pending file regardless of pace and of live batches.
    FHurry = true;
    FWake.notify_one();
    // Waiting for !FBusy as well covers files already moved out of FPending that are still being
    // written.
    FDone.wait(lock, [this] { return FPending.empty() && !FBusy; });
    FHurry = false;
}

void TQLFWriteBehind::Run() {
    platform::BlockSignalsInThisThread();
    using Clock = std::chrono::steady_clock;
    std::unique_lock<std::mutex> lock(FMutex);
    for (;;) {
        // Take the files that are due; note when the next one falls due.
        const Clock::time_point now = Clock::now();
        Clock::time_point next = Clock::time_point::max();
        std::vector<std::pair<std::string, Pending>> due;
        // A flush or a stop overrides batching, so both always drain the queue.
        const bool batching = FBatches > 0 && !FHurry && !FStop;
        for (auto it = FPending.begin(); it != FPending.end() && (!FHeld || FStop) && !batching;) {
            auto last = FLastWrite.find(it->first);
            // A file never written before is due now; otherwise it is due at its last write plus
            // FPace. For example, a last write at t=5.0 s with a 1 s pace makes it due at 6.0 s.
            const Clock::time_point at = last == FLastWrite.end() ? now : last->second + FPace;
            if (FHurry || FStop || at <= now) {
                due.emplace_back(it->first, std::move(it->second));
                it = FPending.erase(it);
            } else {
                next = std::min(next, at);
                ++it;
            }
        }
        if (!due.empty()) {
            FBusy = true;
            // Writing outside the lock lets callers keep queuing; a change queued meanwhile starts
            // a new Pending for that file.
            lock.unlock();
            for (const auto& [file, p] : due) Write(file, p);
            lock.lock();
            FBusy = false;
            // The timestamp is taken after the write, so the pace counts from when the rewrite
            // finished.
            for (const auto& [file, p] : due) FLastWrite[file] = Clock::now();
            FDone.notify_all();
            // Looping again picks up anything queued during the write before the thread sleeps.
            continue;
        }
        FDone.notify_all();
        if (FStop) return;
        // When nothing is timed, or the writer is held or batching, only a notify can make
        // progress, so the wait has no deadline.
        if (next == Clock::time_point::max() || FHeld || batching)
            FWake.wait(lock);
        else
            FWake.wait_until(lock, next);
    }
}

void TQLFWriteBehind::Write(const std::string& file, const Pending& p) {
    // A snapshot with no later keys is written verbatim, without parsing.
    if (p.replace && p.changes.empty()) return WriteText(file, p.text, p.mode);
    // A snapshot passes an empty name, so the file is built from the queued text instead of being
    // loaded from disk.
    TQLFINIFile ini(p.replace ? "" : file);
    if (p.replace) {
        ini.LoadFromText(p.text);
    } else if (!ini.Loaded() && (!p.makes || platform::FileExists(file))) {
        if (FOnError) FOnError(file, "cannot be read");
        return;
    }
    bool changed = p.replace;
    for (const Change& c : p.changes) {
        switch (c.op) {
            case Op::Key: {
                if (!ini.SectionExists(c.section)) break;
                std::string_view old;
                // An unchanged value leaves changed false, so a queue of identical values causes
                // no rewrite.
                if (ini.ReadValue(c.section, c.key, &old) && old == c.value) break;
                ini.WriteValue(c.section, c.key, c.value);
                changed = true;
                break;
            }
            case Op::Ensure: changed = ini.EnsureSection(c.section) || changed; break;
            case Op::Erase: changed = ini.EraseSection(c.section) || changed; break;
            case Op::Rename: changed = ini.RenameSection(c.section, c.value) || changed; break;
            case Op::Dropped: break;
        }
    }
    // A snapshot keeps its given mode; otherwise the INI file's mode for new files is used.
    if (changed) WriteText(file, ini.SaveToText(), p.replace ? p.mode : ini.NewFileMode);
}

void TQLFWriteBehind::WriteText(const std::string& file, const std::string& text, unsigned mode) {
    int e = 0;
    if (!platform::WriteFileAtomic(file, text, mode, &e) && FOnError) FOnError(file, platform::FileErrorText(e));
}
