// The streamed output's writer (the -k output while the table has never
// spilled): a thread of its own writes each entered batch's new lines, which
// the workers moved to the front of their blocks, in order, while the
// workers go on with the next batches; each block goes back to the reader
// once written. A slow output thus holds the blocks back and slows the
// reading, rather than growing a queue.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "stream_dedupe/block_reader.h"
#include "word_output/line_writer.h"

namespace brisk::stream {

class StreamedOutput {
  public:
    // What is written of one block: its first `moved` bytes, then `apart`,
    // then, when `openEnd`, a line end for its last line.
    struct Piece {
        Block* block = nullptr;
        std::size_t moved = 0;
        std::string apart;
        bool openEnd = false;
    };

    StreamedOutput(LineWriter& out, BlockReader& reader);
    // Stops the thread; what was not written yet is dropped (the run failed).
    ~StreamedOutput();
    StreamedOutput(const StreamedOutput&) = delete;
    StreamedOutput& operator=(const StreamedOutput&) = delete;

    // Queues a batch's pieces, in order. Rethrows what stopped the writing
    // (an OutputError); the pieces are then given back unwritten.
    void Add(std::vector<Piece>&& pieces);
    // Waits until everything queued is written; rethrows as Add does.
    void Finish();
    // The bytes of the queued pieces' `apart`, for the memory limit.
    std::uint64_t HeldBytes() const;

  private:
    void Loop();

    LineWriter& out_;
    BlockReader& reader_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::vector<Piece>> queue_;
    std::uint64_t held_ = 0;
    bool writing_ = false;  // the thread holds a batch taken off the queue
    bool stopping_ = false;
    std::exception_ptr failure_;
    std::thread thread_;
};

}  // namespace brisk::stream
