// A descriptor held in reserve for the open-file limit: releasing it makes
// room for one accept, so a listener can take a connection off its queue
// (to serve it or to turn it away) instead of finding it readable forever.
#pragma once

namespace platform {

class SpareDescriptor {
public:
    SpareDescriptor() { Restore(); }
    ~SpareDescriptor() { Release(); }
    SpareDescriptor(const SpareDescriptor&) = delete;
    SpareDescriptor& operator=(const SpareDescriptor&) = delete;

    void Release();
    // Takes a descriptor back when one is free; false while none is.
    bool Restore();
    bool Held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

}  // namespace platform
