/*
 * Runs queued jobs one after another on a single thread. Callers append under the lock and wake
 * the loop, which takes jobs from the front; the blocking form queues a wrapper and waits for it.
 */
#include "media/serial_executor.h"

#include <QDebug>

#include <exception>
#include <pthread.h>

namespace tamsel {

SerialExecutor::SerialExecutor(const QString& name) {
    m_thread = std::thread([this] { run(); });
    pthread_setname_np(m_thread.native_handle(), name.toUtf8().left(15).constData());
}

SerialExecutor::~SerialExecutor() {
    {
        std::lock_guard lock(m_lock);
        m_stopping = true;
    }
    m_wake.notify_one();
    m_thread.join();
}

void SerialExecutor::async(std::function<void()> job) {
    {
        std::lock_guard lock(m_lock);
        m_jobs.push_back(std::move(job));
    }
    m_wake.notify_one();
}

void SerialExecutor::sync(const std::function<void()>& job) {
    // Waiting here from the executor's own thread would never end, as the queued job could not
    // start until this one returned.
    if (isCurrent()) {
        job();
        return;
    }
    std::mutex doneLock;
    std::condition_variable doneWake;
    bool done = false;
    std::exception_ptr failure;
    async([&] {
        try {
            job();
        } catch (...) {
            failure = std::current_exception();
        }
        // The lock is held through the notify because these locals live on the waiting caller's
        // stack: it cannot return and destroy them until the lock is released.
        std::lock_guard lock(doneLock);
        done = true;
        doneWake.notify_one();
    });
    std::unique_lock lock(doneLock);
    doneWake.wait(lock, [&] { return done; });
    if (failure)
        std::rethrow_exception(failure);
}

bool SerialExecutor::isCurrent() const {
    return std::this_thread::get_id() == m_thread.get_id();
}

void SerialExecutor::run() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(m_lock);
            m_wake.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
            // The queue is tested rather than the flag, so jobs left at shutdown still run before
            // the thread ends.
            if (m_jobs.empty())
                return; // stopping, and everything queued has run
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        // Runs with the lock released, so a job may queue further jobs.
        try {
            job();
        } catch (const std::exception& e) {
            qWarning() << "A queued job failed:" << e.what();
        } catch (...) {
            qWarning() << "A queued job failed";
        }
    }
}

} // namespace tamsel
