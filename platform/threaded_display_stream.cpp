#include "platform/frame_source.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <cerrno>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace kolvo::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Longest single wait of the idle stream; a stop wakes it at once anyway.
constexpr int kIdlePollMs = 1000;

// Shared by the owner and the stream's thread, so that a stream dropped from
// inside its own handler stays valid until the thread is done with it.
struct StreamState
{
    std::unique_ptr<FrameSource> source;
    FrameHandler handler;
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> running{false};
    int wakeFd = -1;

    ~StreamState()
    {
        if (wakeFd >= 0)
            ::close(wakeFd);
    }

    void wake()
    {
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wakeFd, &one, sizeof(one));
    }

    void clearWake()
    {
        std::uint64_t value = 0;
        [[maybe_unused]] ssize_t n = ::read(wakeFd, &value, sizeof(value));
    }

    // Waits for the source, the stop request or the time-out; true when the
    // source's descriptor is readable.
    bool waitFor(bool watchSource, int timeoutMs)
    {
        pollfd fds[2] = {{wakeFd, POLLIN, 0}, {source->pollFd(), POLLIN, 0}};
        const nfds_t count = (watchSource && fds[1].fd >= 0) ? 2 : 1;
        int rc;
        do {
            rc = ::poll(fds, count, timeoutMs);
        } while (rc < 0 && errno == EINTR);
        if (rc > 0 && (fds[0].revents & POLLIN))
            clearWake();
        return rc > 0 && count == 2 && fds[1].revents != 0;
    }

    // false when the display went away. lastDelivery is when the handler
    // was last called, so calls stay kMinFrameIntervalMs apart however long
    // a grab takes.
    bool deliver(bool whole, Clock::time_point &lastDelivery)
    {
        std::vector<QRect> changed;
        const DisplaySurface *surface = nullptr;
        if (!source->grab(whole, changed, surface))
            return false;
        if (changed.empty() || stopRequested.load())
            return true;
        lastDelivery = Clock::now();
        handler(FrameStatus::Complete, surface, changed);
        return true;
    }

    void run(std::promise<bool> started)
    {
        if (!source->open()) {
            source->close();
            started.set_value(false);
            return;
        }
        running = true;
        started.set_value(true);

        auto lastDelivery = Clock::now();
        bool lost = !deliver(true, lastDelivery);
        bool pending = false;
        while (!lost && !stopRequested.load()) {
            const FrameSource::News news = source->drain();
            if (news == FrameSource::News::Lost) {
                lost = true;
                break;
            }
            pending = pending || news == FrameSource::News::Changed;
            if (!pending) {
                waitFor(true, kIdlePollMs);
                continue;
            }
            const auto due = lastDelivery + std::chrono::milliseconds(kMinFrameIntervalMs);
            const auto now = Clock::now();
            if (now < due) {
                // Changes arriving meanwhile are gathered by the source.
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - now);
                waitFor(false, static_cast<int>(left.count()) + 1);
                continue;
            }
            pending = false;
            lost = !deliver(false, lastDelivery);
        }
        source->close();
        if (lost && !stopRequested.load())
            handler(FrameStatus::Stopped, nullptr, {});
        running = false;
    }
};

class ThreadedDisplayStream final : public DisplayStream
{
public:
    ThreadedDisplayStream(std::unique_ptr<FrameSource> source, FrameHandler handler)
        : fState(std::make_shared<StreamState>())
    {
        fState->source = std::move(source);
        fState->handler = std::move(handler);
    }

    ~ThreadedDisplayStream() override
    {
        stop();
        // Dropped from inside its own handler: the thread ends by itself and
        // keeps the shared state alive until then.
        if (fThread.joinable())
            fThread.detach();
    }

    bool start() override
    {
        std::lock_guard<std::mutex> lock(fMutex);
        if (fStarted || !fState->handler)
            return false;
        fStarted = true;
        fState->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (fState->wakeFd < 0)
            return false;
        std::promise<bool> started;
        std::future<bool> result = started.get_future();
        auto state = fState;
        fThread = std::thread([state, p = std::move(started)]() mutable { state->run(std::move(p)); });
        fThreadId = fThread.get_id();
        if (!result.get()) {
            fThread.join();
            return false;
        }
        return true;
    }

    void stop() override
    {
        std::unique_lock<std::mutex> lock(fMutex);
        if (!fThread.joinable() && !fJoining)
            return;
        fState->stopRequested = true;
        fState->wake();
        if (std::this_thread::get_id() == fThreadId)
            return;
        if (fJoining) {
            // Another thread is joining: return only once it is done.
            fJoined.wait(lock, [this] { return !fJoining; });
            return;
        }
        // Join without the lock, so a handler that calls stop() meanwhile
        // cannot deadlock against us.
        fJoining = true;
        std::thread thread = std::move(fThread);
        lock.unlock();
        thread.join();
        lock.lock();
        fJoining = false;
        fJoined.notify_all();
    }

    bool isRunning() const override { return fState->running.load(); }

private:
    std::shared_ptr<StreamState> fState;
    std::thread fThread;
    std::thread::id fThreadId;
    std::mutex fMutex;
    std::condition_variable fJoined;
    bool fJoining = false;
    bool fStarted = false;
};

} // namespace

std::unique_ptr<DisplayStream> makeThreadedDisplayStream(std::unique_ptr<FrameSource> source,
                                                         FrameHandler handler)
{
    return std::make_unique<ThreadedDisplayStream>(std::move(source), std::move(handler));
}

} // namespace kolvo::platform
