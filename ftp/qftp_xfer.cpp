/*
 * Averages the per-second counters over the newest four and all fifteen slots, then ages them.
 */
#include "ftp/qftp_xfer.h"

void QFTP_TXFer::ComputeSpeed() {
    _FAvgSpeed = (_X[0] + _X[1] + _X[2] + _X[3]) / 4;
    int64_t total = 0;
    for (int64_t v : _X) total += v;
    // Shifting drops the oldest count; slot 0 restarts empty for new counts.
    for (int i = 14; i >= 1; --i) _X[i] = _X[i - 1];
    _X[0] = 0;
    _FSpeed = total / 15;
}
