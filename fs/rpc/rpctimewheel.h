// The one-second time wheel of calls in flight: 300 slots, one per second of
// time-out, each a doubly linked list in order of insertion. Starting,
// finishing and expiring a call are constant-time.
#pragma once

#include <cstdint>

#include "fs/rpc/rpcworkarea.h"

namespace quor {
namespace fs {

// Threading: owned by the RPC thread; no lock.
class CallTimeWheel {
 public:
  static constexpr int Slots = 300;  // MaxTimeout

  CallTimeWheel() = default;
  CallTimeWheel(const CallTimeWheel &) = delete;
  CallTimeWheel &operator=(const CallTimeWheel &) = delete;

  // Appends `wa` to the slot of `timeoutEra`. REQUIRES: not in the wheel.
  void Insert(RpcWorkArea *wa, uint64_t timeoutEra) {
    wa->timeoutEra_ = timeoutEra;
    int s = int(timeoutEra % Slots);
    wa->runningNext_ = nullptr;
    wa->runningPrev_ = tail_[s];
    if (tail_[s]) {
      tail_[s]->runningNext_ = wa;
    } else {
      head_[s] = wa;
    }
    tail_[s] = wa;
    wa->wasRemembered_ = true;
  }

  // Takes `wa` out of the wheel; nothing when it is not in it.
  void Remove(RpcWorkArea *wa) {
    if (!wa->wasRemembered_) return;
    int s = int(wa->timeoutEra_ % Slots);
    if (wa->runningPrev_) {
      wa->runningPrev_->runningNext_ = wa->runningNext_;
    } else {
      head_[s] = wa->runningNext_;
    }
    if (wa->runningNext_) {
      wa->runningNext_->runningPrev_ = wa->runningPrev_;
    } else {
      tail_[s] = wa->runningPrev_;
    }
    wa->runningNext_ = wa->runningPrev_ = nullptr;
    wa->wasRemembered_ = false;
  }

  // Takes out every entry of era's slot whose deadline has come and hands it
  // to expire(wa). The whole slot is looked at, not only its head: a call with
  // a short time-out may sit behind one due a full turn later. expire may
  // remove other entries (they are then not handed out).
  template <class F>
  void Expire(uint64_t era, F expire) {
    int s = int(era % Slots);
    for (;;) {
      RpcWorkArea *w = head_[s];
      while (w && w->timeoutEra_ > era) w = w->runningNext_;
      if (!w) return;
      Remove(w);
      expire(w);
    }
  }

 private:
  RpcWorkArea *head_[Slots] = {};
  RpcWorkArea *tail_[Slots] = {};
};

}  // namespace fs
}  // namespace quor
