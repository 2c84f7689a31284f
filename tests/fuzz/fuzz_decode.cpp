// The decoders behind OpenByteSource on any bytes: the first byte picks the
// format (or leaves it to DetectEncoding), the sizes of the pieces the
// compressed input comes in, of the reads, the xz threads and whether the
// read-ahead thread runs; the rest is the compressed input. A decode must
// give bytes and end, or throw ReadError naming the input: never crash,
// hang, leak or touch memory out of bounds. The seeds are small lists in
// each format, so that the mutations stay near valid streams.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "byte_source/byte_source.h"
#include "byte_source/decoding.h"

namespace {

using brisk::input::ByteSource;
using brisk::input::Encoding;

// Output past this is not read: a tiny input may expand enormously.
constexpr std::size_t kMaxOutput = std::size_t{16} << 20;
// Nor past this many reads: with one-byte reads out of a read-ahead ring of
// one-byte buffers, every byte is a hand-over between two threads, and a
// 16 MiB bomb took minutes on one input, a timeout for libFuzzer.
constexpr std::size_t kMaxReads = std::size_t{1} << 12;

// The input in pieces of a fixed size, as a pipe gives it.
class Pieces final : public ByteSource {
  public:
    Pieces(std::string bytes, std::size_t piece)
        : ByteSource("fuzz"), bytes_(std::move(bytes)), piece_(piece) {}
    std::size_t Read(char* into, std::size_t size) override {
        const std::size_t n = std::min({size, piece_, bytes_.size() - at_});
        std::memcpy(into, bytes_.data() + at_, n);
        at_ += n;
        return n;
    }
    std::optional<std::uint64_t> KnownSize() const noexcept override { return std::nullopt; }

  private:
    std::string bytes_;
    std::size_t piece_;
    std::size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    const unsigned mode = data[0];
    const unsigned sizes = data[1];
    std::string bytes(reinterpret_cast<const char*>(data) + 2, size - 2);
    constexpr Encoding kStreams[] = {Encoding::Gzip, Encoding::Bzip2, Encoding::Xz, Encoding::Zstd,
                                     Encoding::Lz4};
    const Encoding detected = brisk::input::DetectEncoding(bytes);
    const Encoding encoding = (mode & 7) < 5 ? kStreams[mode & 7] : detected;
    if (encoding == Encoding::None || encoding == Encoding::Zip || encoding == Encoding::SevenZip ||
        encoding == Encoding::Tar) {
        return 0;
    }
    const std::size_t piece = 1 + (sizes & 15) * 97;
    const std::size_t step = 1 + (sizes >> 4) * 211;
    std::unique_ptr<ByteSource> in = brisk::input::DecodingSource(
        encoding, std::make_unique<Pieces>(std::move(bytes), piece), 1 + ((mode >> 3) & 3));
    if (mode & 0x20) {
        in = brisk::input::ReadAhead(std::move(in), 1 + (sizes & 0xf0) * 17, 2);
    }
    std::string buffer(step, '\0');
    std::size_t total = 0;
    std::size_t reads = 0;
    try {
        for (std::size_t n;
             total < kMaxOutput && reads < kMaxReads && (n = in->Read(buffer.data(), step)) != 0;
             ++reads) {
            total += n;
        }
    } catch (const brisk::ReadError& e) {
        if (e.path() != "fuzz") {
            __builtin_trap();  // an error must name its input
        }
    }
    return 0;
}
