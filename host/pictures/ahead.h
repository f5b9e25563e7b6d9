// Work done ahead of its use on several threads, handed over in order: item i of count is made
// by make(i) on one of the workers, at most depth items ahead of the one taken last, and next()
// gives them back as 0, 1, 2, ... So the first item is there after one make, and the rest keep
// coming at the rate the workers allow while the taker is busy with the one before. What a make
// throws is thrown again by the next() that would have given its item.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

// Workers for a machine: one per core. Pictures made on them share the one budget of
// pictures/budget.h, whatever the count: a worker whose picture needs more than is free waits.
inline unsigned ahead_workers()
{
    return std::max(1u, std::thread::hardware_concurrency());
}

template <class T>
class AheadQueue {
public:
    // With bytes_of, the items made and not yet taken hold at most about most_bytes between them:
    // no item is begun while they hold more, but the one the taker waits for.
    AheadQueue(size_t count, std::function<T(size_t)> make, unsigned workers, size_t depth,
               std::function<size_t(const T &)> bytes_of = nullptr, size_t most_bytes = 0)
        : count_(count), depth_(std::max<size_t>(depth, 1)), make_(std::move(make)), bytes_of_(std::move(bytes_of)),
          most_bytes_(most_bytes)
    {
        workers = static_cast<unsigned>(std::min<size_t>(std::max(workers, 1u), std::max<size_t>(count, 1)));
        for (unsigned w = 0; w < workers; w++)
            threads_.emplace_back([this] { work(); });
    }
    // Stops the workers: what they are making is finished and dropped, the rest is not made.
    ~AheadQueue()
    {
        {
            std::lock_guard<std::mutex> l(m_);
            stop_ = true;
        }
        cv_.notify_all();
        for (std::thread &t : threads_)
            t.join();
    }
    AheadQueue(const AheadQueue &) = delete;
    AheadQueue &operator=(const AheadQueue &) = delete;

    // The next item in order into *out, waiting for it. False once all count were taken.
    bool next(T *out)
    {
        std::unique_lock<std::mutex> l(m_);
        if (taken_ == count_)
            return false;
        cv_.wait(l, [&] { return ready_.count(taken_) != 0; });
        auto it = ready_.find(taken_);
        ready_bytes_ -= it->second.bytes;
        std::exception_ptr failed = it->second.failed;
        *out = std::move(it->second.item);
        ready_.erase(it);
        taken_++;
        l.unlock();
        cv_.notify_all();
        if (failed)
            std::rethrow_exception(failed);
        return true;
    }
    size_t taken() const
    {
        std::lock_guard<std::mutex> l(m_);
        return taken_;
    }

private:
    void work()
    {
        std::unique_lock<std::mutex> l(m_);
        for (;;) {
            cv_.wait(l, [&] {
                return stop_ || (claimed_ < count_ && claimed_ < taken_ + depth_ &&
                                 (!bytes_of_ || ready_bytes_ < most_bytes_ || claimed_ == taken_));
            });
            if (stop_)
                return;
            size_t i = claimed_++;
            l.unlock();
            Made made;
            try {
                made.item = make_(i);
            } catch (...) {
                made.failed = std::current_exception();
            }
            if (bytes_of_ && !made.failed)
                made.bytes = bytes_of_(made.item);
            l.lock();
            ready_bytes_ += made.bytes;
            ready_.emplace(i, std::move(made));
            cv_.notify_all();
        }
    }

    struct Made {
        T item{};
        std::exception_ptr failed;
        size_t bytes = 0;
    };

    const size_t count_, depth_;
    std::function<T(size_t)> make_;
    std::function<size_t(const T &)> bytes_of_;
    const size_t most_bytes_;
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::map<size_t, Made> ready_;
    size_t claimed_ = 0, taken_ = 0, ready_bytes_ = 0;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};
