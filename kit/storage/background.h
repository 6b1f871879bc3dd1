#pragma once

// Runs blocking work (file reads) on Qt's global thread pool and lets a coroutine on the calling
// thread await its result without blocking that thread's event loop.

#include <QFuture>
#include <QPromise>
#include <QRunnable>
#include <QThreadPool>

#include <QCoroFuture>

#include <memory>
#include <type_traits>

namespace tamsel {

template <typename F> auto inBackground(F&& work) -> QFuture<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto promise = std::make_shared<QPromise<R>>();
    QFuture<R> future = promise->future();
    promise->start();
    QThreadPool::globalInstance()->start([promise, work = std::forward<F>(work)]() mutable {
        if constexpr (std::is_void_v<R>) {
            work();
        } else {
            promise->addResult(work());
        }
        promise->finish();
    });
    return future;
}

} // namespace tamsel
