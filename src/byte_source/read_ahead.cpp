// ReadAhead: a producer thread fills a ring of reused buffers from the inner
// source; the caller's reads copy out of them in order.
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "byte_source/decoding.h"

namespace brisk::input {
namespace {

// Shared by the reader and the producer, so that a producer left waiting in
// a read when the reader goes away can still finish with it.
struct Ring {
    struct Buffer {
        std::unique_ptr<char[]> bytes;
        std::size_t size = 0;  // bytes filled
    };

    Ring(std::unique_ptr<ByteSource> source, std::size_t bufferBytes, std::size_t count)
        : inner(std::move(source)), capacity(bufferBytes), buffers(count) {
        for (Buffer& b : buffers) {
            b.bytes = std::make_unique<char[]>(capacity);
        }
    }

    // Fills buffers in turn until the inner source ends, fails or `stop`.
    void Produce() {
        std::size_t next = 0;
        for (;;) {
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return stop || filled < buffers.size(); });
                if (stop) {
                    break;
                }
            }
            // The buffer is the producer's alone until it is counted filled.
            Buffer& b = buffers[next];
            b.size = 0;
            bool atEnd = false;
            std::exception_ptr failure;
            try {
                while (b.size < capacity) {
                    const std::size_t n = inner->Read(b.bytes.get() + b.size, capacity - b.size);
                    if (n == 0) {
                        atEnd = true;
                        break;
                    }
                    b.size += n;
                }
            } catch (...) {
                failure = std::current_exception();
            }
            std::lock_guard lock(mutex);
            if (b.size > 0) {
                ++filled;
                next = (next + 1) % buffers.size();
            }
            if (failure || atEnd) {
                error = failure;
                ended = true;
                changed.notify_all();
                break;
            }
            changed.notify_all();
        }
        std::lock_guard lock(mutex);
        exited = true;
        changed.notify_all();
    }

    std::unique_ptr<ByteSource> inner;
    const std::size_t capacity;
    std::vector<Buffer> buffers;

    std::mutex mutex;
    std::condition_variable changed;
    std::size_t filled = 0;  // buffers ready for the reader, from its current one on
    bool ended = false;      // no buffer follows the filled ones
    bool stop = false;       // the reader is gone
    bool exited = false;     // Produce has returned
    std::exception_ptr error;
};

class ReadAheadSource final : public ByteSource {
  public:
    ReadAheadSource(std::unique_ptr<ByteSource> inner, std::size_t bufferBytes, std::size_t buffers)
        : ByteSource(inner->Name()),
          size_(inner->KnownSize()),
          ring_(std::make_shared<Ring>(std::move(inner), std::max<std::size_t>(bufferBytes, 1),
                                       std::max<std::size_t>(buffers, 2))) {
        // The producer takes no signal: the main thread handles them.
        sigset_t all;
        sigset_t before;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &before);
        try {
            producer_ = std::thread([ring = ring_] { ring->Produce(); });
        } catch (...) {
            pthread_sigmask(SIG_SETMASK, &before, nullptr);
            throw;
        }
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }

    ~ReadAheadSource() override {
        std::unique_lock lock(ring_->mutex);
        ring_->stop = true;
        ring_->changed.notify_all();
        const bool exited = ring_->exited;
        lock.unlock();
        if (exited) {
            producer_.join();
        } else {
            producer_.detach();  // it holds the ring until its read returns
        }
    }

    std::size_t Read(char* into, std::size_t size) override {
        Ring& r = *ring_;
        std::size_t given = 0;
        while (given < size) {
            if (!holding_) {
                std::unique_lock lock(r.mutex);
                if (given > 0 && r.filled == 0) {
                    break;  // give what is here rather than wait
                }
                r.changed.wait(lock, [&] { return r.filled > 0 || r.ended; });
                if (r.filled == 0) {
                    if (r.error) {
                        lock.unlock();
                        Rethrow(r.error);
                    }
                    break;
                }
                holding_ = true;
                at_ = 0;
            }
            const Ring::Buffer& b = r.buffers[current_];
            const std::size_t n = std::min(size - given, b.size - at_);
            std::memcpy(into + given, b.bytes.get() + at_, n);
            given += n;
            at_ += n;
            if (at_ == b.size) {
                std::lock_guard lock(r.mutex);
                holding_ = false;
                --r.filled;
                current_ = (current_ + 1) % r.buffers.size();
                r.changed.notify_all();
            }
        }
        return given;
    }

    std::optional<std::uint64_t> KnownSize() const noexcept override { return size_; }

  private:
    // Throws the producer's error as a copy of the reader's own: the stored
    // object stays with the ring, which either thread may free last.
    [[noreturn]] static void Rethrow(const std::exception_ptr& error) {
        try {
            std::rethrow_exception(error);
        } catch (const ReadError& e) {
            throw ReadError(e.path(), e.reason());
        }
    }

    std::optional<std::uint64_t> size_;
    std::shared_ptr<Ring> ring_;
    std::thread producer_;
    std::size_t current_ = 0;  // the buffer the reader is in
    std::size_t at_ = 0;       // its bytes given so far
    bool holding_ = false;     // current_ is counted filled and being read
};

}  // namespace

std::unique_ptr<ByteSource> ReadAhead(std::unique_ptr<ByteSource> inner, std::size_t bufferBytes,
                                      std::size_t buffers) {
    return std::make_unique<ReadAheadSource>(std::move(inner), bufferBytes, buffers);
}

}  // namespace brisk::input
