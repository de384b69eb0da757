// Stall ("dropout") detector: a thread that samples the kernel thread's stack at a fixed interval
// and, when the same task has stood at the same place for the threshold, writes a report with
// its frames to the debug output. All tasks share the kernel thread, so such a task halts every
// connection at once.
//
// The kernel thread is never stopped by the detector: each sample is taken by a signal the
// kernel thread handles itself, so no lock the kernel thread holds can block the detector.
#pragma once

#include <cstdint>

#include "zp/zp_traceback.h"

// "DropOut" (threshold in ms; -1 or 0 off) and "DropOutCheck" (interval in ms; 0 off), as the
// start-up settled them (local settings file, then "ZaruVevu.INI" [Debug]). The detector reads
// the current values at every step, so a change takes effect at the next sample.
void SetStallSettings(int32_t thresholdMs, int32_t intervalMs);
int32_t StallThreshold();
int32_t StallInterval();
// Reads "DropOut" and "DropOutCheck" of [Debug] in "ZaruVevu.INI", keeping the current values
// as defaults (-1 and 50 at start).
void ReadStallSettings();

// The comparison rule. Samples of different tasks, or taken in different scheduler passes (the
// task gave up the processor in between), are no stall. Otherwise the samples are aligned on
// their outermost frames; the count difference starts the difference count, frames beyond the
// innermost one that differ add to it, and more than maxDiffs differences (0: no limit), or
// fewer than minMatches equal frames (0: no limit), are no stall.
bool IsStalledSample(const ZPStackTrace samples[2], int32_t maxDiffs, int32_t minMatches);

// Where reports go: the debug output unless replaced (null restores it).
void SetStallReportOutput(ZPOutputFn out);

// The detector's state between samples, usable without the thread.
class StallDetector {
public:
    StallDetector(int32_t maxDiffs, int32_t minMatches) : m_maxDiffs(maxDiffs), m_minMatches(minMatches) {}
    // The first sample: nothing to compare with yet.
    void Prime(const ZPStackTrace& first);
    // One step with a new sample taken `intervalMs` after the previous one. Returns true when it
    // wrote a report (the stall has lasted `thresholdMs`; the count starts again after it).
    bool Step(const ZPStackTrace& sample, int32_t intervalMs, int32_t thresholdMs);
    int64_t AccumulatedMs() const { return m_accumulated; }
    // Stalled comparisons since the last reset.
    int32_t StalledComparisons() const { return m_stalledRun; }

private:
    ZPStackTrace m_slots[2] = {};
    int m_current = 1;
    int64_t m_accumulated = 0;
    int32_t m_stalledRun = 0;
    int32_t m_maxDiffs;
    int32_t m_minMatches;
};

// Writes the report of a sample.
void WriteStallReport(const ZPStackTrace& sample);

// Starts the thread when the threshold is neither -1 nor 0 and the interval not 0, and prints
// "Dropout detector enabled: id=%u, threshold=%d, interval=%d". Once per process, unless
// stopped; false when it did not start.
bool StartStallDetector();
// The thread's routine; returns 0 when the kernel has ended, a crash report began, the task
// state report runs, or the detector was stopped.
int StallDetectorThread(void* parameter);
// Ends the thread and waits for it (program end and tests); a later start may run it again.
void StopStallDetector();
bool StallDetectorRunning();
// Reports written since the process started.
uint64_t StallReportCount();

// The task-state report (printed at a crash) runs: the detector stops sampling for good, so
// its reports cannot mix with it.
void NoteCrashStateReport(bool running);
