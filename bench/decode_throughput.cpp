// Decompression throughput of one compressed list, by the libraries that
// could read it: the figures behind byte_source's choice of decoders.
//
//   decode_throughput MODE FILE [THREADS]
//
// MODE: ours (OpenByteSource: the decoder on its read-ahead thread, THREADS
// for xz), zlib (inflate, streamed), isal (ISA-L's inflate, streamed),
// libdeflate (the whole file and its whole output in memory), libarchive
// (its raw format over every filter), zstd (ZSTD_decompressStream). Prints
// the decompressed megabytes per second, the file read from the page cache.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "byte_source/byte_source.h"

namespace {

// One mebibyte, the size of a read and of the streamed output buffers. It fits the 32-bit counts
// of zlib and ISA-L, so the casts to their types below lose nothing.
constexpr std::size_t kBlock = std::size_t{1} << 20;

// Leaves through exit with status 1, so the callers' codec states are not freed. Being noreturn,
// it can stand in an error branch without a return after it.
[[noreturn]] void Die(const char* what) {
    std::fprintf(stderr, "decode_throughput: %s\n", what);
    std::exit(1);
}

// Opens the file by its path and not by main's descriptor, so the opening and the start of the
// decoder count in the measured time. A `threads` of 0 is what main passes when none is given.
std::uint64_t Ours(const char* path, unsigned threads) {
    brisk::input::SourceOptions options;
    options.threads = threads;
    auto in = brisk::input::OpenByteSource(path, options);
    std::vector<char> out(kBlock);
    std::uint64_t total = 0;
    for (std::size_t n; (n = in->Read(out.data(), out.size())) != 0;) {
        total += n;
    }
    return total;
}

// Output is overwritten block by block and only counted, which keeps the cost of storing it out of
// the figure.
std::uint64_t Zlib(int fd) {
    std::vector<unsigned char> in(kBlock), out(kBlock);
    z_stream z{};
    // 15 is the largest window, 32 KiB; adding 32 makes zlib tell a gzip header from a zlib one by
    // itself.
    inflateInit2(&z, 15 + 32);
    std::uint64_t total = 0;
    for (ssize_t n; (n = ::read(fd, in.data(), in.size())) > 0;) {
        z.next_in = in.data();
        z.avail_in = static_cast<uInt>(n);
        // One block of input usually grows to more than one block of output, so inflate is called
        // with an emptied buffer until the input is used up. A call that leaves avail_out at
        // 300,000 of 1,048,576 adds 748,576 to the total.
        while (z.avail_in > 0) {
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            const int r = inflate(&z, Z_NO_FLUSH);
            total += out.size() - z.avail_out;
            // A gzip file may hold several members one after another. The reset readies the state
            // for the next header and leaves next_in and avail_in alone, so decoding goes on at
            // the byte after the trailer. Z_BUF_ERROR below only means that no progress was
            // possible, not that the data is bad.
            if (r == Z_STREAM_END) {
                inflateReset(&z);
            } else if (r != Z_OK && r != Z_BUF_ERROR) {
                Die("zlib: damaged");
            }
        }
    }
    inflateEnd(&z);
    return total;
}

std::uint64_t Isal(int fd) {
    std::vector<unsigned char> in(kBlock), out(kBlock);
    // The state carries its window and decoding tables inside itself, which is much for a stack
    // frame, so it lives on the heap.
    auto s = std::make_unique<inflate_state>();
    isal_inflate_init(s.get());
    // Without this flag ISA-L expects bare deflate data and would take the gzip header for a
    // damaged block.
    s->crc_flag = ISAL_GZIP;
    std::uint64_t total = 0;
    for (ssize_t n; (n = ::read(fd, in.data(), in.size())) > 0;) {
        s->next_in = in.data();
        s->avail_in = static_cast<std::uint32_t>(n);
        // Goes round again while the output came back full, even with the input used up: the
        // decoder may still hold decoded bytes that found no room.
        do {
            s->next_out = out.data();
            s->avail_out = static_cast<std::uint32_t>(out.size());
            if (isal_inflate(s.get()) < 0) {
                Die("isal: damaged");
            }
            total += out.size() - s->avail_out;
            // Input left after a finished member begins another one, which is to be read as gzip
            // again.
            if (s->block_state == ISAL_BLOCK_FINISH && s->avail_in > 0) {
                isal_inflate_reset(s.get());
                s->crc_flag = ISAL_GZIP;
            }
        } while (s->avail_in > 0 || s->avail_out == 0);
    }
    return total;
}

// libdeflate does not stream, so the file is read whole and the output buffer made before the
// clock starts. `start` is main's own variable: setting it here takes the reading and the
// allocation out of the figure.
std::uint64_t Libdeflate(int fd, double& start) {
    std::vector<unsigned char> all;
    std::vector<unsigned char> in(kBlock);
    for (ssize_t n; (n = ::read(fd, in.data(), in.size())) > 0;) {
        all.insert(all.end(), in.begin(), in.begin() + n);
    }
    // The gzip trailer's size modulo 2^32; a list over 4 GiB would need more.
    const std::size_t size = all[all.size() - 4] | all[all.size() - 3] << 8 |
                             all[all.size() - 2] << 16 |
                             static_cast<std::size_t>(all[all.size() - 1]) << 24;
    std::vector<unsigned char> out(size);
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    start =
        std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    std::size_t got = 0;
    // `got` receives the real length, so output shorter than the buffer is accepted; output that
    // does not fit is an error and ends the program.
    if (libdeflate_gzip_decompress(d, all.data(), all.size(), out.data(), out.size(), &got) !=
        LIBDEFLATE_SUCCESS) {
        Die("libdeflate: damaged");
    }
    libdeflate_free_decompressor(d);
    return got;
}

std::uint64_t Libarchive(int fd) {
    archive* a = archive_read_new();
    archive_read_support_filter_all(a);
    // The raw format presents the decompressed stream as the data of a single entry. Its header
    // has to be read before archive_read_data can deliver anything.
    archive_read_support_format_raw(a);
    if (archive_read_open_fd(a, fd, kBlock) != ARCHIVE_OK) {
        Die("libarchive: cannot open");
    }
    archive_entry* e = nullptr;
    archive_read_next_header(a, &e);
    std::vector<char> out(kBlock);
    std::uint64_t total = 0;
    for (la_ssize_t n; (n = archive_read_data(a, out.data(), out.size())) > 0;) {
        total += static_cast<std::uint64_t>(n);
    }
    archive_read_free(a);
    return total;
}

std::uint64_t Zstd(int fd) {
    std::vector<char> in(kBlock), out(kBlock);
    ZSTD_DCtx* d = ZSTD_createDCtx();
    std::uint64_t total = 0;
    for (ssize_t n; (n = ::read(fd, in.data(), in.size())) > 0;) {
        ZSTD_inBuffer ib{in.data(), static_cast<std::size_t>(n), 0};
        // Each call moves ib.pos past what it consumed, while `ob` starts empty again, so ob.pos
        // is the output of that call alone. Frames that follow each other need no reset, as the
        // next call begins the new frame.
        while (ib.pos < ib.size) {
            ZSTD_outBuffer ob{out.data(), out.size(), 0};
            if (ZSTD_isError(ZSTD_decompressStream(d, &ob, &ib))) {
                Die("zstd: damaged");
            }
            total += ob.pos;
        }
    }
    ZSTD_freeDCtx(d);
    return total;
}

// The steady clock cannot be set back or forward during a run, so a difference of two readings is
// real elapsed time.
double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        Die("usage: decode_throughput ours|zlib|isal|libdeflate|libarchive|zstd FILE [THREADS]");
    }
    const std::string mode = argv[1];
    const char* path = argv[2];
    const unsigned threads = argc > 3 ? static_cast<unsigned>(std::atoi(argv[3])) : 0;
    const int fd = ::open(path, O_RDONLY);
    if (fd < 0) {
        Die("cannot open the file");
    }
    // Taken after the open above, so a slow path lookup does not count. Only the libdeflate mode
    // moves it later.
    double start = Now();
    std::uint64_t total = 0;
    if (mode == "ours") {
        total = Ours(path, threads);
    } else if (mode == "zlib") {
        total = Zlib(fd);
    } else if (mode == "isal") {
        total = Isal(fd);
    } else if (mode == "libdeflate") {
        total = Libdeflate(fd, start);
    } else if (mode == "libarchive") {
        total = Libarchive(fd);
    } else if (mode == "zstd") {
        total = Zstd(fd);
    } else {
        Die("unknown mode");
    }
    const double seconds = Now() - start;
    // Megabytes are 10^6 bytes of output, not of the compressed file: 250,000,000 bytes in half a
    // second print as 250 MB in 0.500 s, 500 MB/s.
    std::printf("%s: %.0f MB in %.3f s, %.0f MB/s\n", mode.c_str(),
                static_cast<double>(total) / 1e6, seconds,
                static_cast<double>(total) / 1e6 / seconds);
    ::close(fd);
}
