// Speed meter: one counter per second over the last 15 seconds.
#pragma once

#include <cstdint>

class QFTP_TXFer {
public:
    void Increase(int64_t count) { _X[0] += count; }
    void ComputeSpeed();
    int64_t Speed() const { return _FSpeed; }        // over 15 s
    int64_t AvgSpeed() const { return _FAvgSpeed; }  // over 4 s

private:
    int64_t _X[15] = {};
    int64_t _FSpeed = 0;
    int64_t _FAvgSpeed = 0;
};
