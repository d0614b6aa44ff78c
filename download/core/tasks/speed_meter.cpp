/*
 * Keeps a running byte count, stamped with ticks, as a vector of samples and turns it into bytes
 * per second. AddSample appends a sample and drops those older than the window. GetSpeed divides
 * the gain by the time between the oldest and newest sample; with a single sample it measures
 * against the base that the last clear or Reset left. Clearing the samples moves the newest one
 * into the base, so the next sample is still measured from somewhere.
 */
#include "download/core/tasks/speed_meter.h"

#include "platform/win32.h"

namespace download {

CSpeedMeter::CSpeedMeter() : ticks_([] { return static_cast<std::uint32_t>(GetTickCount()); }) {}

void CSpeedMeter::AddSample(std::uint64_t bytes, std::uint32_t tick) {
    // Because 0 stands for now, a real tick of exactly 0 is also taken as the current time.
    if (tick == 0) {
        tick = Now();
    }
    if (!samples_.empty()) {
        // A gap longer than the window since the newest sample makes every sample stale. The
        // newest becomes the base so that the next sample alone still yields a rate.
        if (tick - samples_.back().tick > kWindowMs) {
            baseBytes_ = samples_.back().bytes;
            baseTick_ = samples_.back().tick;
            samples_.clear();
        } else if (tick - samples_.front().tick > kWindowMs) {
            auto keep = samples_.begin();
            // This stops at the first sample at most kWindowMs old. With tick 10000 and samples at
            // 3000 and 4000, the first (7000 old) goes and the second (exactly 6000 old) stays.
            while (keep != samples_.end() && tick - keep->tick >= kWindowMs + 1) {
                ++keep;
            }
            samples_.erase(samples_.begin(), keep);
        }
    }
    samples_.push_back({bytes, tick});
}

std::uint32_t CSpeedMeter::GetSpeed() {
    // The same staleness test is applied against the current time, so an idle transfer reads 0
    // without a new sample.
    if (!samples_.empty() && Now() - samples_.back().tick > kWindowMs) {
        baseBytes_ = samples_.back().bytes;
        baseTick_ = samples_.back().tick;
        samples_.clear();
        speed_ = 0;
    }
    std::uint32_t speed = 0;
    if (samples_.size() >= 2) {
        const Sample& oldest = samples_.front();
        const Sample& newest = samples_.back();
        const std::uint32_t span = newest.tick - oldest.tick;
        // A zero span or a falling count gives 0. For example, 1000 bytes at tick 0 and 31000 at
        // tick 3000 give 30000*1000/3000 = 10000.
        if (span != 0 && newest.bytes >= oldest.bytes) {
            speed = static_cast<std::uint32_t>((newest.bytes - oldest.bytes) * 1000 / span);
        }
    } else if (samples_.size() == 1) {
        const Sample& only = samples_.front();
        if (only.bytes >= baseBytes_) {
            // In 64 bits: a 32-bit product would wrap above 4 MiB.
            const std::uint64_t gained = only.bytes - baseBytes_;
            speed = static_cast<std::uint32_t>(gained);
            const std::uint32_t span = only.tick - baseTick_;
            // A span of 0, or one above 0x7FFFFFFF (the base lies after the sample), leaves the
            // raw gain as the speed.
            if (span != 0 && span <= 0x7FFFFFFFu) {
                speed = static_cast<std::uint32_t>(gained * 1000 / span);
            }
        }
    }
    speed_ = speed;
    return speed_;
}

void CSpeedMeter::Reset(std::uint64_t bytes, std::uint32_t tick) {
    baseBytes_ = bytes;
    baseTick_ = tick == 0 ? Now() : tick;
    speed_ = 0;
    samples_.clear();
}

}  // namespace download
