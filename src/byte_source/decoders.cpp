// The stream formats' decoders behind DecodingSource: ISA-L's inflate for
// gzip (over twice zlib's speed on word lists, and a stream decoder, where
// libdeflate needs the whole member in memory), libbz2, liblzma (xz's blocks
// on several threads), libzstd and liblz4's frame API.
#include <bzlib.h>
#include <isa-l/igzip_lib.h>
#include <lz4frame.h>
#include <lzma.h>
#include <sched.h>
#include <zstd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "byte_source/decoding.h"

namespace brisk::input {
namespace {

// What a decoder says of data it cannot decode.
struct Damaged {
    std::string reason;
};

class StreamDecoder {
  public:
    struct Step {
        std::size_t consumed = 0;
        std::size_t produced = 0;
    };
    virtual ~StreamDecoder() = default;
    // Decodes from [in, in + inSize) into [out, out + outSize); `last`: no
    // input follows. Never called with no input once Ended(). Throws Damaged.
    virtual Step Decode(const unsigned char* in, std::size_t inSize, char* out, std::size_t outSize,
                        bool last) = 0;
    // True when what was decoded closes a whole member (frame, stream) and
    // all its output has been given: the input may end here.
    virtual bool Ended() const noexcept = 0;
};

// The 32-bit counts of zlib-style interfaces take a call at most this much.
constexpr std::size_t kMaxCall = std::size_t{1} << 30;

class GzipDecoder final : public StreamDecoder {
  public:
    GzipDecoder() : state_(std::make_unique<inflate_state>()) { Start(); }

    Step Decode(const unsigned char* in, std::size_t inSize, char* out, std::size_t outSize,
                bool) override {
        if (ended_) {
            Start();  // the next member of a concatenation
        }
        inSize = std::min(inSize, kMaxCall);
        outSize = std::min(outSize, kMaxCall);
        inflate_state& s = *state_;
        s.next_in = const_cast<unsigned char*>(in);
        s.avail_in = static_cast<std::uint32_t>(inSize);
        s.next_out = reinterpret_cast<unsigned char*>(out);
        s.avail_out = static_cast<std::uint32_t>(outSize);
        const int r = isal_inflate(&s);
        if (r < 0) {
            throw Damaged{Reason(r)};
        }
        ended_ = s.block_state == ISAL_BLOCK_FINISH;
        return Step{inSize - s.avail_in, outSize - s.avail_out};
    }
    bool Ended() const noexcept override { return ended_; }

  private:
    void Start() {
        isal_inflate_init(state_.get());
        state_->crc_flag = ISAL_GZIP;  // the header parsed, the CRC and size checked
        ended_ = false;
    }
    static std::string Reason(int r) {
        switch (r) {
            case ISAL_INVALID_BLOCK:
                return "invalid deflate block";
            case ISAL_INVALID_SYMBOL:
                return "invalid deflate symbol";
            case ISAL_INVALID_LOOKBACK:
                return "invalid distance";
            case ISAL_INVALID_WRAPPER:
                return "invalid gzip header";
            case ISAL_UNSUPPORTED_METHOD:
                return "unsupported compression method";
            case ISAL_INCORRECT_CHECKSUM:
                return "checksum mismatch";
            default:
                return "error " + std::to_string(r);
        }
    }

    std::unique_ptr<inflate_state> state_;  // 40 KiB of tables
    bool ended_ = false;
};

class Bzip2Decoder final : public StreamDecoder {
  public:
    Bzip2Decoder() { Start(); }
    ~Bzip2Decoder() override { BZ2_bzDecompressEnd(&s_); }

    Step Decode(const unsigned char* in, std::size_t inSize, char* out, std::size_t outSize,
                bool) override {
        if (ended_) {  // the next stream of a concatenation (pbzip2 writes them)
            BZ2_bzDecompressEnd(&s_);
            Start();
        }
        inSize = std::min(inSize, kMaxCall);
        outSize = std::min(outSize, kMaxCall);
        s_.next_in = const_cast<char*>(reinterpret_cast<const char*>(in));
        s_.avail_in = static_cast<unsigned>(inSize);
        s_.next_out = out;
        s_.avail_out = static_cast<unsigned>(outSize);
        const int r = BZ2_bzDecompress(&s_);
        if (r == BZ_STREAM_END) {
            ended_ = true;
        } else if (r != BZ_OK) {
            throw Damaged{r == BZ_DATA_ERROR_MAGIC ? "not a bzip2 stream"
                          : r == BZ_MEM_ERROR      ? "out of memory"
                                                   : "data error"};
        }
        return Step{inSize - s_.avail_in, outSize - s_.avail_out};
    }
    bool Ended() const noexcept override { return ended_; }

  private:
    void Start() {
        s_ = bz_stream{};
        if (BZ2_bzDecompressInit(&s_, 0, 0) != BZ_OK) {
            throw std::bad_alloc();
        }
        ended_ = false;
    }

    bz_stream s_{};
    bool ended_ = false;
};

// Memory the xz decoder may take to run its threads: each holds a block
// and its dictionary (xz -6 -T0: 24 MiB and 8 MiB), so fifteen threads of
// the usual presets fit. Past it the decoder runs on one thread.
constexpr std::uint64_t kXzThreadingMemory = std::uint64_t{1} << 30;

class XzDecoder final : public StreamDecoder {
  public:
    explicit XzDecoder(unsigned threads) {
        lzma_mt mt{};
        mt.flags = LZMA_CONCATENATED;
        mt.threads = std::max(1U, threads);
        mt.memlimit_threading = kXzThreadingMemory;
        mt.memlimit_stop = UINT64_MAX;
        if (lzma_stream_decoder_mt(&s_, &mt) != LZMA_OK) {
            throw std::bad_alloc();
        }
    }
    ~XzDecoder() override { lzma_end(&s_); }

    Step Decode(const unsigned char* in, std::size_t inSize, char* out, std::size_t outSize,
                bool last) override {
        s_.next_in = in;
        s_.avail_in = inSize;
        s_.next_out = reinterpret_cast<std::uint8_t*>(out);
        s_.avail_out = outSize;
        // A call without progress says LZMA_OK once, then LZMA_BUF_ERROR.
        lzma_ret r;
        do {
            r = lzma_code(&s_, last ? LZMA_FINISH : LZMA_RUN);
        } while (r == LZMA_OK && s_.avail_in == inSize && s_.avail_out == outSize);
        if (r == LZMA_STREAM_END) {
            ended_ = true;
        } else if (r != LZMA_OK && r != LZMA_BUF_ERROR) {  // BUF_ERROR: no progress
            throw Damaged{Reason(r)};
        }
        return Step{inSize - s_.avail_in, outSize - s_.avail_out};
    }
    bool Ended() const noexcept override { return ended_; }

  private:
    static std::string Reason(lzma_ret r) {
        switch (r) {
            case LZMA_MEM_ERROR:
                return "out of memory";
            case LZMA_FORMAT_ERROR:
                return "not an xz stream";
            case LZMA_OPTIONS_ERROR:
                return "unsupported options";
            case LZMA_DATA_ERROR:
                return "data error";
            default:
                return "error " + std::to_string(static_cast<int>(r));
        }
    }

    lzma_stream s_ = LZMA_STREAM_INIT;
    bool ended_ = false;
};

// zstd --long=31 frames need a window of 2 GiB; the decoder takes what a
// frame asks for, up to this.
constexpr int kZstdMaxWindowLog = 31;

class ZstdDecoder final : public StreamDecoder {
  public:
    ZstdDecoder() : d_(ZSTD_createDCtx()) {
        if (d_ == nullptr) {
            throw std::bad_alloc();
        }
        ZSTD_DCtx_setParameter(d_, ZSTD_d_windowLogMax, kZstdMaxWindowLog);
    }
    ~ZstdDecoder() override { ZSTD_freeDCtx(d_); }

    Step Decode(const unsigned char* in, std::size_t inSize, char* out, std::size_t outSize,
                bool) override {
        ZSTD_inBuffer input{in, inSize, 0};
        ZSTD_outBuffer output{out, outSize, 0};
        const std::size_t r = ZSTD_decompressStream(d_, &output, &input);
        if (ZSTD_isError(r)) {
            throw Damaged{ZSTD_getErrorName(r)};
        }
        ended_ = r == 0;
        return Step{input.pos, output.pos};
    }
    bool Ended() const noexcept override { return ended_; }

  private:
    ZSTD_DCtx* d_;
    bool ended_ = false;
};

class Lz4Decoder final : public StreamDecoder {
  public:
    Lz4Decoder() {
        if (LZ4F_isError(LZ4F_createDecompressionContext(&d_, LZ4F_VERSION))) {
            throw std::bad_alloc();
        }
    }
    ~Lz4Decoder() override { LZ4F_freeDecompressionContext(d_); }

    Step Decode(const unsigned char* in, std::size_t inSize, char* out, std::size_t outSize,
                bool) override {
        std::size_t consumed = inSize;
        std::size_t produced = outSize;
        const std::size_t r = LZ4F_decompress(d_, out, &produced, in, &consumed, nullptr);
        if (LZ4F_isError(r)) {
            throw Damaged{LZ4F_getErrorName(r)};
        }
        ended_ = r == 0;  // a frame ends; the next one may follow
        return Step{consumed, produced};
    }
    bool Ended() const noexcept override { return ended_; }

  private:
    LZ4F_dctx* d_ = nullptr;
    bool ended_ = false;
};

// Compressed bytes are read this much at a time.
constexpr std::size_t kInputBytes = std::size_t{1} << 20;

class Decoding final : public ByteSource {
  public:
    Decoding(Encoding encoding, std::unique_ptr<ByteSource> in, std::unique_ptr<StreamDecoder> d)
        : ByteSource(in->Name()),
          format_(EncodingName(encoding)),
          in_(std::move(in)),
          decoder_(std::move(d)),
          buffer_(std::make_unique<unsigned char[]>(kInputBytes)) {}

    std::size_t Read(char* into, std::size_t size) override {
        if (size == 0) {
            return 0;
        }
        for (;;) {
            if (begin_ == end_ && !eof_) {
                begin_ = end_ = 0;
                Fill();
            }
            if (decoder_->Ended() && begin_ == end_) {
                if (eof_) {
                    return 0;
                }
                continue;  // another member may follow
            }
            StreamDecoder::Step step;
            try {
                step = decoder_->Decode(buffer_.get() + begin_, end_ - begin_, into, size, eof_);
            } catch (const Damaged& e) {
                throw ReadError(Name(), "damaged " + format_ + " data (" + e.reason + ")");
            }
            begin_ += step.consumed;
            if (step.produced > 0) {
                return step.produced;
            }
            if (step.consumed > 0 || decoder_->Ended()) {
                continue;
            }
            // No progress: the decoder needs more than the bytes at hand.
            if (eof_) {
                throw ReadError(Name(), "truncated " + format_ +
                                            " data (the input ends inside the compressed stream)");
            }
            if (begin_ > 0) {
                std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
                end_ -= begin_;
                begin_ = 0;
            }
            if (end_ == kInputBytes) {
                throw ReadError(Name(), "damaged " + format_ + " data (the decoder is stuck)");
            }
            Fill();
        }
    }

    std::optional<std::uint64_t> KnownSize() const noexcept override { return std::nullopt; }

  private:
    // Reads more compressed bytes after end_; sets eof_ at the input's end.
    void Fill() {
        const std::size_t n =
            in_->Read(reinterpret_cast<char*>(buffer_.get()) + end_, kInputBytes - end_);
        end_ += n;
        eof_ = n == 0;
    }

    std::string format_;
    std::unique_ptr<ByteSource> in_;
    std::unique_ptr<StreamDecoder> decoder_;
    std::unique_ptr<unsigned char[]> buffer_;
    std::size_t begin_ = 0;  // the bytes not yet decoded: buffer_[begin_, end_)
    std::size_t end_ = 0;
    bool eof_ = false;
};

// The processors this process may run on (taskset, cgroups' cpusets).
unsigned ProcessorCount() {
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
    }
    return std::max(1U, std::thread::hardware_concurrency());
}

}  // namespace

std::unique_ptr<ByteSource> DecodingSource(Encoding encoding,
                                           std::unique_ptr<ByteSource> compressed,
                                           unsigned threads) {
    std::unique_ptr<StreamDecoder> decoder;
    switch (encoding) {
        case Encoding::Gzip:
            decoder = std::make_unique<GzipDecoder>();
            break;
        case Encoding::Bzip2:
            decoder = std::make_unique<Bzip2Decoder>();
            break;
        case Encoding::Xz:
            decoder = std::make_unique<XzDecoder>(threads != 0 ? threads : ProcessorCount());
            break;
        case Encoding::Zstd:
            decoder = std::make_unique<ZstdDecoder>();
            break;
        case Encoding::Lz4:
            decoder = std::make_unique<Lz4Decoder>();
            break;
        default:
            throw ReadError(compressed->Name(),
                            std::string("not a stream format: ") + EncodingName(encoding));
    }
    return std::make_unique<Decoding>(encoding, std::move(compressed), std::move(decoder));
}

}  // namespace brisk::input
