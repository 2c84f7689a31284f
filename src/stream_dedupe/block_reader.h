// The reading stage: a thread of its own reads the inputs in order, through
// their byte sources (byte_source.h), into a fixed set of reused blocks of
// whole lines, while the workers cut and hash the blocks read before. A
// pipe is thus drained as fast as it delivers, as long as a block is free.
//
// A block holds whole lines of one input: the bytes after its last line end
// go to the start of the next block of that input, and the last block of an
// input also holds its last line when that has no line end. A line longer
// than a block grows its block (and only it) up to Settings::maxLine bytes;
// a longer line stops the run with LineTooLongError as soon as it passes
// that, however long the line goes on. A grown block is given back to the
// ordinary size once it is recycled.
//
// Positions: every byte of the inputs has a position, its offset in the
// inputs read one after the other, so that a line's position (of its first
// byte) grows with the line order and no two lines share one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "byte_source/byte_source.h"
#include "stream_dedupe/line_ends.h"

namespace brisk::stream {

// A line longer than the memory limit lets the run hold.
class LineTooLongError : public std::runtime_error {
  public:
    LineTooLongError(std::string input, std::uint64_t limit);
    const std::string& input() const noexcept { return input_; }

  private:
    std::string input_;
};

// How each input is cut: a fixed terminator, or per input from its first LF
// (DetectTerminator).
// Any and Nul: --eol=any and -z (line_ends.h).
enum class Eol : std::uint8_t { Auto, Lf, CrLf, Any, Nul };

struct Block {
    std::unique_ptr<char[]> storage;
    std::size_t capacity = 0;
    std::size_t size = 0;    // the bytes to cut: whole lines, and the last line of an input
    std::uint64_t base = 0;  // the position of storage[0]
    std::uint32_t input = 0;
    Terminator terminator = Terminator::Lf;
    bool lastOfInput = false;  // a last piece without line end is a line too

    const char* data() const noexcept { return storage.get(); }
};

class BlockReader {
  public:
    using Opener = std::function<std::unique_ptr<input::ByteSource>(std::size_t input)>;

    struct Settings {
        std::size_t blockBytes = std::size_t{1} << 20;
        std::size_t blocks = 4;     // in circulation, at least 2
        std::uint64_t maxLine = 0;  // 0: no bound but memory
        Eol eol = Eol::Auto;
    };

    // Starts the thread at once; inputs are opened one at a time, when the
    // reader comes to them (a FIFO's open waits for its writer).
    BlockReader(std::size_t inputs, Opener open, const Settings& settings);
    ~BlockReader();
    BlockReader(const BlockReader&) = delete;
    BlockReader& operator=(const BlockReader&) = delete;

    // Appends to `batch` the blocks read, in order: waits for one, then up
    // to `gather` more for `most` to be ready (a slow pipe gives a block at
    // a time: a batch of a few blocks would cost its workers more in
    // hand-overs than in work), and takes those that are ready, up to
    // `most`. False at the end of the inputs. Rethrows what stopped the
    // reader (ReadError, LineTooLongError, std::bad_alloc). `most` must
    // leave the reader a block to fill: at most the blocks in circulation
    // less one.
    bool NextBatch(std::vector<Block*>& batch, std::size_t most,
                   std::chrono::milliseconds gather = std::chrono::milliseconds(0));
    // Gives a block back for reading.
    void Recycle(Block* block);
    // Puts n more blocks in circulation (the caller's batches grow).
    void AddBlocks(std::size_t n);

    // The bytes of every block in circulation.
    std::uint64_t HeldBytes() const;
    // The bytes read so far, and those the inputs are known to hold in all
    // (0 when some input's size is unknown): for progress.
    std::uint64_t BytesRead() const;

  private:
    struct State;
    static void Loop(const std::shared_ptr<State>& state);

    std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace brisk::stream
