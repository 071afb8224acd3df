// What the hub counts, for the metrics, as far as more than one of its files count it. All of
// the hub's series are defined in hub.cpp, in the order a scrape lists them. Counted by the
// thread doing the work.
#pragma once

#include "internal/metrics/metrics.h"

namespace tolvane::relay {

extern const metrics::Gauge kTunnels;
extern const metrics::Counter kTextPing;
extern const metrics::Counter kTextDeviceList;
extern const metrics::Counter kTextRequestDevice;
extern const metrics::Counter kTextDeviceGranted;
extern const metrics::Counter kTextDeviceDenied;
extern const metrics::Counter kTextReleaseDevice;
extern const metrics::Counter kTextDeviceReleased;
extern const metrics::Counter kTextUnknown;
extern const metrics::Counter kTextInvalid;
extern const metrics::Counter kFramesForwarded;
extern const metrics::Counter kBytesForwarded;
extern const metrics::Counter kDroppedNoTunnel;
extern const metrics::Counter kDroppedOtherEndGone;
extern const metrics::Counter kNotStoredTunnelLimit;
extern const metrics::Counter kNotStoredByteLimit;
extern const metrics::Counter kNotStoredInUse;

}  // namespace tolvane::relay
