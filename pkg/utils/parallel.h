#pragma once

// How corvid runs work beside the calling thread: the one place that starts
// threads for a gathering, and what happens when none can be had.

#include <functional>
#include <span>

namespace corvid::utils {

// Runs every job and returns when all have finished. jobs[0] runs on the
// calling thread, each other job on a thread of its own, started before
// jobs[0] runs; a job for which no thread can be had runs on the calling
// thread after jobs[0], in order, as do the jobs after it. What a job throws
// is thrown here once every job has finished; the jobs that would have run
// after it on the calling thread do not run.
void RunAll(std::span<const std::function<void()>> jobs);

}  // namespace corvid::utils
