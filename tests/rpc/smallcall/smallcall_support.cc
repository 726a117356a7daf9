// The raw-peer helpers of the transport fault tests (frames by hand, a
// watchdog, work on the RPC thread), built into this program as well.
#include "tests/rpc/faults/rawpeer_support.cc"
