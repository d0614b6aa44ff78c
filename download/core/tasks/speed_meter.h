// A byte-rate meter over a sliding window of 6 seconds of samples taken from a millisecond
// tick counter (injectable; GetTickCount by default). Tick differences are unsigned 32-bit,
// so the counter's wrap-around is harmless. One thread.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace download {

class CSpeedMeter {
  public:
    using TickSource = std::function<std::uint32_t()>;
    static constexpr std::uint32_t kWindowMs = 6000;

    CSpeedMeter();
    explicit CSpeedMeter(TickSource ticks) : ticks_(std::move(ticks)) {}

    // Records a running byte count; a tick of 0 means now.
    void AddSample(std::uint64_t bytes, std::uint32_t tick = 0);
    // Works out, keeps and returns the speed in bytes per second.
    std::uint32_t GetSpeed();
    // A new base (tick 0 means now), no samples, speed 0.
    void Reset(std::uint64_t bytes, std::uint32_t tick = 0);

    std::uint32_t Speed() const { return speed_; }
    std::size_t SampleCount() const { return samples_.size(); }

  private:
    struct Sample {
        std::uint64_t bytes;
        std::uint32_t tick;
    };
    std::uint32_t Now() const { return ticks_(); }

    TickSource ticks_;
    std::vector<Sample> samples_;  // oldest first; no allocation while empty
    std::uint32_t speed_ = 0;
    std::uint64_t baseBytes_ = 0;
    std::uint32_t baseTick_ = 0;
};

}  // namespace download
