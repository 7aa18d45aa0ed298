// Name lookups on a worker thread; each result is posted back to the
// requesting endpoint on the loop's thread as (msgId, handle, error).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/event_loop.h"

namespace platform {

struct LookupResult {
    int error = 0;                   // Windows socket code, 0 on success
    std::vector<std::string> names;  // addresses of a forward lookup, or the host name
};

class Resolver {
public:
    explicit Resolver(EventLoop& loop);
    ~Resolver();
    Resolver(const Resolver&) = delete;
    Resolver& operator=(const Resolver&) = delete;

    // Returns the lookup handle (never 0).
    unsigned StartForward(const std::string& host, uint64_t endpoint, uint32_t msgId);
    unsigned StartReverse(const std::string& addr, uint64_t endpoint, uint32_t msgId);
    // Forgets the request: its result is dropped.
    void Cancel(unsigned handle);
    // Takes the finished result of a handle (once).
    bool Take(unsigned handle, LookupResult* out);

    struct Shared;  // lives as long as the worker that uses it

private:
    unsigned Start(const std::string& text, bool reverse, uint64_t endpoint, uint32_t msgId);
    std::shared_ptr<Shared> shared_;
};

}  // namespace platform
