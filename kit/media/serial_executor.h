#pragma once

#include <QString>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace tamsel {

// A serial queue: one thread of its own runs the jobs handed to it, one at a time, in the order
// they came. The engine's writer, encoder, camera and effect queues are each one of these.
// Jobs must not throw (one that does is reported to the log and the queue goes on).
// Destroying the executor runs the jobs still queued, then joins its thread; never destroy it
// from one of its own jobs.
class SerialExecutor {
public:
    // Starts the thread; `name` (at most 15 bytes are kept) shows in debuggers and `top -H`.
    explicit SerialExecutor(const QString& name);
    ~SerialExecutor();
    SerialExecutor(const SerialExecutor&) = delete;
    SerialExecutor& operator=(const SerialExecutor&) = delete;

    // Queues `job` and returns at once. Any thread.
    void async(std::function<void()> job);
    // Runs `job` on the executor after everything queued before it and returns when it has
    // run; an exception it throws comes out here. From the executor's own thread the job runs
    // at once, inline. Any thread.
    void sync(const std::function<void()>& job);
    // True on the executor's own thread.
    bool isCurrent() const;

private:
    void run();

    std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_jobs; // guarded by m_lock
    bool m_stopping = false;                  // guarded by m_lock
    std::thread m_thread;
};

} // namespace tamsel
