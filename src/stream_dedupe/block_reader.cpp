/*
 * A background thread reads inputs one after another into reusable blocks, cuts each full block at
 * its last line end and queues it for the caller. Blocks circulate: the thread takes one from the
 * free list, fills it and queues it as ready, NextBatch lends it out, and Recycle returns it to
 * the free list. A mutex guards the lists and flags, and one condition variable carries the
 * wake-ups of both sides. The state is held by shared pointer, so that the thread may outlive the
 * reader object.
 */
#include "stream_dedupe/block_reader.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "word_input/mod_general.h"

namespace brisk::stream {

namespace {

// Whole MiB are rounded down: 3500000 bytes gives "3 MiB", while 1000 gives "1000 bytes".
std::string LimitText(std::uint64_t bytes) {
    constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
    if (bytes >= kMiB) {
        return std::to_string(bytes / kMiB) + " MiB";
    }
    return std::to_string(bytes) + " bytes";
}

}  // namespace

LineTooLongError::LineTooLongError(std::string input, std::uint64_t limit)
    : std::runtime_error("a line longer than " + LimitText(limit) +
                         ", the memory limit; give more with --memory"),
      input_(std::move(input)) {}

// A block is owned by `all` throughout, but used by one holder at a time: the free list, the
// thread filling it, the ready queue or the caller. The lists and plain flags are touched under
// the mutex once the thread runs; the two byte counters are atomic, so progress can be read
// without the lock.
struct BlockReader::State {
    std::size_t inputs = 0;
    Opener open;
    Settings settings;

    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::unique_ptr<Block>> all;
    std::vector<Block*> free;
    std::deque<Block*> ready;
    std::size_t given = 0;              // blocks out with the caller, not yet recycled
    bool done = false;                  // every input read
    std::atomic<bool> stopping{false};  // the reader is no longer wanted
    bool finished = false;              // the thread has returned
    std::exception_ptr failure;
    std::atomic<std::uint64_t> held{0};
    std::atomic<std::uint64_t> read{0};

    // Waits for a free block; null when stopping.
    Block* TakeFree() {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return stopping.load() || !free.empty(); });
        if (stopping.load()) {
            return nullptr;
        }
        Block* b = free.back();
        free.pop_back();
        return b;
    }
    // Hands the block over for good: once it is queued, the caller may read and recycle it, so the
    // thread must have finished with its bytes and fields before this call.
    void Emit(Block* b) {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            ready.push_back(b);
        }
        changed.notify_all();
    }
    // Copies the first b.size bytes, so a caller that wants none kept sets size to 0 first. The
    // new capacity is added to `held` before the old one is taken off, so the unsigned counter
    // cannot dip below zero.
    void Resize(Block& b, std::size_t capacity) {
        auto grown = std::make_unique_for_overwrite<char[]>(capacity);
        std::memcpy(grown.get(), b.storage.get(), b.size);
        held.fetch_add(capacity, std::memory_order_relaxed);
        held.fetch_sub(b.capacity, std::memory_order_relaxed);
        b.storage = std::move(grown);
        b.capacity = capacity;
    }
};

BlockReader::BlockReader(std::size_t inputs, Opener open, const Settings& settings)
    : state_(std::make_shared<State>()) {
    State& s = *state_;
    s.inputs = inputs;
    s.open = std::move(open);
    s.settings = settings;
    // Growth doubles the capacity, which must therefore not start at zero.
    s.settings.blockBytes = std::max<std::size_t>(s.settings.blockBytes, 64);
    // The thread keeps its full block while it waits for a second one to take the cut-off rest.
    // With a single block that wait would never end.
    s.settings.blocks = std::max<std::size_t>(s.settings.blocks, 2);
    AddBlocks(s.settings.blocks);
    thread_ = std::thread([state = state_] { Loop(state); });
}

BlockReader::~BlockReader() {
    bool finished;
    {
        const std::lock_guard<std::mutex> lock(state_->mutex);
        // The flag is set under the mutex so that the thread cannot miss it between testing its
        // wait condition and going to sleep.
        state_->stopping = true;
        finished = state_->finished;
    }
    state_->changed.notify_all();
    // A reader that is still at work may wait in a read of a pipe that never
    // ends: it is left to end on its own, with the state it shares.
    if (finished) {
        thread_.join();
    } else {
        thread_.detach();
    }
}

void BlockReader::Loop(const std::shared_ptr<State>& state) {
    State& s = *state;
    try {
        std::uint64_t position = 0;
        for (std::size_t i = 0; i < s.inputs; ++i) {
            const std::unique_ptr<input::ByteSource> source = s.open(i);
            bool known = s.settings.eol != Eol::Auto;
            // Under Auto this starts as Lf, and stays so for an input in which no LF is found.
            Terminator t = s.settings.eol == Eol::CrLf  ? Terminator::CrLf
                           : s.settings.eol == Eol::Any ? Terminator::Any
                           : s.settings.eol == Eol::Nul ? Terminator::Nul
                                                        : Terminator::Lf;
            Block* b = s.TakeFree();
            // Null means that the destructor has begun. It detaches a thread that has not set
            // `finished`, so this return need not set it.
            if (b == nullptr) {
                return;
            }
            // Recycle leaves the old size in a block of ordinary capacity.
            b->size = 0;
            b->base = position;
            // Where the search for the first LF goes on.
            std::size_t detectFrom = 0;
            for (;;) {
                if (b->size == b->capacity) {
                    // One line fills the block: it grows, up to the longest
                    // line the run may hold.
                    const std::uint64_t most = s.settings.maxLine;
                    if (most != 0 && b->size > most) {
                        throw LineTooLongError(source->Name(), most);
                    }
                    // There must be room before the read, since a result of 0 is taken as the end
                    // of the input. With a limit of 100 and a full block of 64, doubling gives
                    // 128, cut to the limit plus a CR LF, so a line of exactly 100 bytes still
                    // fits with its end.
                    std::size_t next = b->capacity * 2;
                    if (most != 0) {
                        next = static_cast<std::size_t>(
                            std::min<std::uint64_t>(next, most + TerminatorSize(Terminator::CrLf)));
                        next = std::max(next, b->capacity + 1);
                    }
                    s.Resize(*b, next);
                }
                const std::size_t got =
                    source->Read(b->storage.get() + b->size, b->capacity - b->size);
                if (s.stopping.load()) {
                    return;
                }
                s.read.fetch_add(got, std::memory_order_relaxed);
                if (got == 0) {
                    // The check above sees only full blocks. This one catches an overlong single
                    // line without an end in a block that still had room.
                    if (s.settings.maxLine != 0 && b->size > s.settings.maxLine &&
                        EndOfLastLine(b->data(), b->size, t) == 0) {
                        throw LineTooLongError(source->Name(), s.settings.maxLine);
                    }
                    b->terminator = t;
                    b->input = static_cast<std::uint32_t>(i);
                    b->lastOfInput = true;
                    position = b->base + b->size;
                    if (b->size > 0) {
                        s.Emit(b);
                    } else {
                        const std::lock_guard<std::mutex> lock(s.mutex);
                        // Nothing is left when the input was empty or its last full block ended
                        // exactly on a line end; no block of that input then carries lastOfInput.
                        // No notification is needed, as only this thread waits for free blocks.
                        s.free.push_back(b);
                    }
                    break;
                }
                b->size += got;
                if (!known) {
                    // The first LF decides; a CR before it may be the last
                    // byte of the bytes before.
                    const std::size_t from = detectFrom > 0 ? detectFrom - 1 : 0;
                    if (DetectTerminator({b->data() + from, b->size - from}, t)) {
                        known = true;
                    } else {
                        detectFrom = b->size;
                    }
                }
                // Short reads accumulate: a block is handed on only when it is full or its input
                // ends.
                if (b->size < b->capacity) {
                    continue;
                }
                // With 64 bytes read and the last LF at index 49, the cut is 50: the block keeps
                // 50 bytes, and the other 14 open the next block, whose base is 50 higher.
                const std::size_t cut = known ? EndOfLastLine(b->data(), b->size, t) : 0;
                if (cut == 0) {
                    continue;  // one line so far: the block grows
                }
                // The next block is taken before this one is emitted, because the rest must be
                // copied out while this thread still holds the bytes.
                Block* next = s.TakeFree();
                if (next == nullptr) {
                    return;
                }
                const std::size_t rest = b->size - cut;
                // Only a grown block can leave so much. From blocks of 64, one grown to 256 and
                // cut at 140 leaves 116 bytes, so the next is resized to 117; the extra byte keeps
                // it from counting as full at once.
                if (next->capacity < rest + 1) {
                    next->size = 0;
                    s.Resize(*next, std::max(rest + 1, s.settings.blockBytes));
                }
                std::memcpy(next->storage.get(), b->data() + cut, rest);
                next->size = rest;
                next->base = b->base + cut;
                b->size = cut;
                b->terminator = t;
                b->input = static_cast<std::uint32_t>(i);
                b->lastOfInput = false;
                s.Emit(b);
                b = next;
                detectFrom = b->size;
            }
        }
        {
            const std::lock_guard<std::mutex> lock(s.mutex);
            s.done = true;
            s.finished = true;
        }
        s.changed.notify_all();
    } catch (...) {
        {
            const std::lock_guard<std::mutex> lock(s.mutex);
            // An exception leaving the thread function would end the process, so it is stored for
            // NextBatch to rethrow in the caller's thread.
            s.failure = std::current_exception();
            s.finished = true;
        }
        s.changed.notify_all();
    }
}

bool BlockReader::NextBatch(std::vector<Block*>& batch, std::size_t most,
                            std::chrono::milliseconds gather) {
    State& s = *state_;
    std::unique_lock<std::mutex> lock(s.mutex);
    s.changed.wait(lock, [&] { return s.failure || !s.ready.empty() || s.done; });
    if (gather.count() > 0 && !s.failure && !s.done) {
        // The blocks held by the caller cannot be filled, and the reader
        // keeps one to fill: never wait for more than the others give.
        const std::size_t reachable = std::min(most, s.all.size() - s.given - 1);
        s.changed.wait_for(lock, gather,
                           [&] { return s.failure || s.done || s.ready.size() >= reachable; });
    }
    // A failure takes precedence over blocks still queued, which are then not delivered, and later
    // calls throw it again.
    if (s.failure) {
        std::rethrow_exception(s.failure);
    }
    if (s.ready.empty()) {
        return false;
    }
    // The limit covers the whole batch, including blocks it held on entry.
    while (!s.ready.empty() && batch.size() < most) {
        batch.push_back(s.ready.front());
        s.ready.pop_front();
        ++s.given;
    }
    return true;
}

void BlockReader::Recycle(Block* block) {
    State& s = *state_;
    if (block->capacity != s.settings.blockBytes) {
        block->size = 0;
        // The grown storage is released before the new one is allocated, so the two never coexist.
        // Capacity is 0 in between, which keeps block and counter in agreement if the allocation
        // throws.
        block->storage.reset();
        s.held.fetch_sub(block->capacity, std::memory_order_relaxed);
        block->capacity = 0;
        block->storage = std::make_unique_for_overwrite<char[]>(s.settings.blockBytes);
        block->capacity = s.settings.blockBytes;
        s.held.fetch_add(block->capacity, std::memory_order_relaxed);
    }
    {
        const std::lock_guard<std::mutex> lock(s.mutex);
        s.free.push_back(block);
        --s.given;
    }
    s.changed.notify_all();
}

void BlockReader::AddBlocks(std::size_t n) {
    State& s = *state_;
    // Storage is allocated before the lock is taken, so the reading thread is not held up and a
    // failed allocation leaves the circulation unchanged.
    std::vector<std::unique_ptr<Block>> added;
    added.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        auto b = std::make_unique<Block>();
        b->storage = std::make_unique_for_overwrite<char[]>(s.settings.blockBytes);
        b->capacity = s.settings.blockBytes;
        added.push_back(std::move(b));
    }
    {
        const std::lock_guard<std::mutex> lock(s.mutex);
        s.all.reserve(s.all.size() + n);
        for (std::unique_ptr<Block>& b : added) {
            s.held.fetch_add(b->capacity, std::memory_order_relaxed);
            // The pointer stays valid when `all` reallocates, since only the owning pointers move,
            // not the blocks.
            s.free.push_back(b.get());
            s.all.push_back(std::move(b));
        }
    }
    s.changed.notify_all();
}

std::uint64_t BlockReader::HeldBytes() const {
    return state_->held.load(std::memory_order_relaxed);
}

std::uint64_t BlockReader::BytesRead() const {
    return state_->read.load(std::memory_order_relaxed);
}

}  // namespace brisk::stream
