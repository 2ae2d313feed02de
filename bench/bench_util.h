// Shared helpers of the benchmark programs: a clock, interleaved side-by-side measurement with
// medians, and the process's private bytes.
#pragma once
#include <windows.h>
#include <psapi.h>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

namespace bench {

inline double NowSeconds() {
    static LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return static_cast<double>(now.QuadPart) / static_cast<double>(frequency.QuadPart);
}

inline double Median(std::vector<double> values) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

// Seconds one call of body takes.
inline double Time(const std::function<void()>& body) {
    const double start = NowSeconds();
    body();
    return NowSeconds() - start;
}

struct Pair {
    double measured;  // median seconds of the measured side
    double baseline;  // median seconds of the baseline side
    double Ratio() const { return baseline > 0 ? measured / baseline : 0.0; }
};

// Runs measured and baseline alternately `repetitions` times (after one warm-up of each) and
// returns both medians, so that drift of the machine hits both sides alike.
inline Pair SideBySide(int repetitions, const std::function<void()>& measured,
                       const std::function<void()>& baseline) {
    measured();
    baseline();
    std::vector<double> a, b;
    for (int i = 0; i < repetitions; ++i) {
        if (i % 2) {
            b.push_back(Time(baseline));
            a.push_back(Time(measured));
        } else {
            a.push_back(Time(measured));
            b.push_back(Time(baseline));
        }
    }
    return {Median(a), Median(b)};
}

// Runs every body in turn `repetitions` times (after one warm-up of each; the order rotates
// from one repetition to the next) and returns their medians, in the order of the bodies.
inline std::vector<double> Interleaved(int repetitions,
                                       const std::vector<std::function<void()>>& bodies) {
    const size_t n = bodies.size();
    for (const auto& body : bodies) body();
    std::vector<std::vector<double>> times(n);
    for (int i = 0; i < repetitions; ++i)
        for (size_t k = 0; k < n; ++k) {
            const size_t b = (k + static_cast<size_t>(i)) % n;
            times[b].push_back(Time(bodies[b]));
        }
    std::vector<double> medians;
    for (auto& t : times) medians.push_back(Median(t));
    return medians;
}

// One result line: "<id>  <what>: ratio R (measured M ms vs baseline B ms), goal <= G  [ok|MISSED]"
// (a goal of 0: the ratio is only shown).
inline void Report(const char* id, const char* what, const Pair& pair, double goal) {
    const double ratio = pair.Ratio();
    std::printf("%-4s %-60s ratio %6.2f  (%9.3f ms vs %9.3f ms)", id, what, ratio,
                pair.measured * 1e3, pair.baseline * 1e3);
    if (goal > 0) std::printf("  goal <= %.1f  %s", goal, ratio <= goal ? "ok" : "MISSED");
    std::printf("\n");
    std::fflush(stdout);
}

// Microseconds the first write to a newly committed page costs (the system's page fault): where
// it is dear, as in a virtual machine, a batch that meets fresh pages pays more for them than
// for its own work. Wine's heap gives freed pages back at the end of its committed memory, so
// whether a large transient block meets fresh pages depends on what lies after it.
inline double FreshPageMicroseconds() {
    constexpr size_t kPages = 1024, kPage = 4096;
    auto* block = static_cast<volatile char*>(
        VirtualAlloc(nullptr, kPages * kPage, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    if (!block) return 0.0;
    const double start = NowSeconds();
    for (size_t i = 0; i < kPages; ++i) block[i * kPage] = 1;
    const double seconds = NowSeconds() - start;
    VirtualFree(const_cast<char*>(block), 0, MEM_RELEASE);
    return seconds * 1e6 / kPages;
}

// The process's committed private memory. Wine's GetProcessMemoryInfo leaves PrivateUsage
// unset, so then the committed private regions of the address space are added up instead.
inline SIZE_T PrivateBytes() {
    PROCESS_MEMORY_COUNTERS_EX counters = {};
    counters.cb = sizeof(counters);
    GetProcessMemoryInfo(GetCurrentProcess(),
                         reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters), sizeof(counters));
    if (counters.PrivateUsage != 0) return counters.PrivateUsage;
    SIZE_T total = 0;
    MEMORY_BASIC_INFORMATION region;
    for (const BYTE* at = nullptr;
         VirtualQuery(at, &region, sizeof(region)) == sizeof(region);
         at = static_cast<const BYTE*>(region.BaseAddress) + region.RegionSize) {
        if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE) total += region.RegionSize;
        if (region.RegionSize == 0) break;
    }
    return total;
}

}  // namespace bench
