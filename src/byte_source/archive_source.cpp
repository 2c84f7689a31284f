// ArchiveSource: the one file of a zip or 7z archive, through libarchive,
// which reads zip as a stream (its local headers) and 7z only from a file
// it can seek in (7z keeps its index at the end).
#include <archive.h>
#include <archive_entry.h>

#include <string>

#include "byte_source/decoding.h"

namespace brisk::input {
namespace {

// The archive's bytes are handed to the library this much at a time.
constexpr std::size_t kBlockBytes = std::size_t{1} << 20;

class Archive final : public ByteSource {
  public:
    Archive(Encoding encoding, std::unique_ptr<ByteSource> in, const std::string& path)
        : ByteSource(in->Name()),
          format_(EncodingName(encoding)),
          in_(std::move(in)),
          a_(archive_read_new()) {
        if (a_ == nullptr) {
            throw std::bad_alloc();
        }
        if (encoding == Encoding::Zip) {
            archive_read_support_format_zip(a_);
        } else {
            archive_read_support_format_7zip(a_);
        }
        if (encoding == Encoding::SevenZip && path.empty()) {
            throw ReadError(Name(), "a 7z archive is read from a regular file only, not from a "
                                    "pipe (it keeps its index at its end)");
        }
        int r;
        if (!path.empty()) {
            in_.reset();  // the library opens the file itself, to seek in it
            r = archive_read_open_filename(a_, path.c_str(), kBlockBytes);
        } else {
            block_ = std::make_unique<char[]>(kBlockBytes);
            r = archive_read_open(a_, this, nullptr, &Archive::Pull, nullptr);
        }
        if (r != ARCHIVE_OK) {
            Fail(nullptr);
        }
        // The first regular file; folders and links are passed over.
        if (!NextFile()) {
            Fail("the archive holds no file");
        }
    }
    ~Archive() override { archive_read_free(a_); }

    std::size_t Read(char* into, std::size_t size) override {
        while (size > 0 && !done_) {
            const la_ssize_t n = archive_read_data(a_, into, size);
            if (n < 0) {
                Fail(nullptr);
            }
            if (n > 0) {
                return static_cast<std::size_t>(n);
            }
            // The file's end: the archive must hold no other.
            if (NextFile()) {
                Fail("the archive holds more than one file; extract the one to read");
            }
            done_ = true;
        }
        return 0;
    }

    std::optional<std::uint64_t> KnownSize() const noexcept override { return std::nullopt; }

  private:
    // Moves to the next regular file; false at the archive's end.
    bool NextFile() {
        for (;;) {
            archive_entry* entry = nullptr;
            const int r = archive_read_next_header(a_, &entry);
            if (r == ARCHIVE_EOF) {
                return false;
            }
            if (r < ARCHIVE_WARN) {
                Fail(nullptr);
            }
            if (archive_entry_filetype(entry) == AE_IFREG) {
                return true;
            }
        }
    }

    [[noreturn]] void Fail(const char* reason) {
        if (pending_) {
            std::rethrow_exception(pending_);  // the read of the archive itself failed
        }
        const char* said = archive_error_string(a_);
        throw ReadError(Name(), reason ? std::string(reason)
                                       : "damaged " + format_ + " archive (" +
                                             (said ? said : "unreadable") + ")");
    }

    static la_ssize_t Pull(archive*, void* self, const void** block) {
        auto* me = static_cast<Archive*>(self);
        *block = me->block_.get();
        try {
            return static_cast<la_ssize_t>(me->in_->Read(me->block_.get(), kBlockBytes));
        } catch (...) {
            me->pending_ = std::current_exception();
            return -1;
        }
    }

    std::string format_;
    std::unique_ptr<ByteSource> in_;
    archive* a_;
    std::unique_ptr<char[]> block_;
    std::exception_ptr pending_;
    bool done_ = false;
};

}  // namespace

std::unique_ptr<ByteSource> ArchiveSource(Encoding encoding, std::unique_ptr<ByteSource> archive,
                                          const std::string& path) {
    return std::make_unique<Archive>(encoding, std::move(archive), path);
}

}  // namespace brisk::input
