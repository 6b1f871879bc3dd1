// The engine's serial queue: jobs run one at a time, in order, on one thread of its own.

#include "media/serial_executor.h"

#include <QTest>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace tamsel;

class TestSerialExecutor : public QObject {
    Q_OBJECT

private slots:
    void runsInOrderOnItsOwnThread() {
        // Jobs queued from several threads at once: each thread's jobs keep their order, and
        // never two run at the same time.
        std::vector<std::vector<int>> seen(4);
        std::atomic<int> running{0};
        bool overlapped = false;
        std::thread::id worker;
        {
            SerialExecutor queue("test-queue");
            std::vector<std::thread> producers;
            for (int p = 0; p < 4; ++p)
                producers.emplace_back([&, p] {
                    for (int i = 0; i < 500; ++i)
                        queue.async([&, p, i] {
                            overlapped |= running.fetch_add(1) != 0;
                            worker = std::this_thread::get_id();
                            seen[size_t(p)].push_back(i);
                            running.fetch_sub(1);
                        });
                });
            for (auto& t : producers)
                t.join();
            // Destroying the queue runs what is still queued.
        }
        QVERIFY(!overlapped);
        QVERIFY(worker != std::this_thread::get_id());
        for (const auto& s : seen) {
            QCOMPARE(s.size(), size_t(500));
            QVERIFY(std::is_sorted(s.begin(), s.end()));
        }
    }

    void syncWaitsAndPassesFailuresBack() {
        SerialExecutor queue("test-queue");
        int value = 0;
        queue.async([&] { value = 1; });
        queue.sync([&] { value *= 10; });
        QCOMPARE(value, 10);
        // From inside a job, sync runs inline instead of waiting for itself.
        queue.sync([&] {
            QVERIFY(queue.isCurrent());
            queue.sync([&] { value += 1; });
        });
        QCOMPARE(value, 11);
        QVERIFY(!queue.isCurrent());
        QVERIFY_THROWS_EXCEPTION(std::runtime_error,
                                 queue.sync([] { throw std::runtime_error("job failed"); }));
        // A job that throws is reported and the queue goes on.
        QTest::ignoreMessage(QtWarningMsg, "A queued job failed: job failed");
        queue.async([] { throw std::runtime_error("job failed"); });
        queue.sync([&] { value = 12; });
        QCOMPARE(value, 12);
    }
};

QTEST_GUILESS_MAIN(TestSerialExecutor)
#include "tst_serial_executor.moc"
