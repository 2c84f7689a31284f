// ArchiveSource: the one file of a tar, zip or 7z archive, through
// libarchive, which reads tar and zip as streams (zip by its local headers)
// and 7z only from a file it can seek in (7z keeps its index at the end).
//
// libarchive is loaded with dlopen when the first archive is met, not linked:
// it brings in libxml2 and ICU's 31 MB of data, mapped into every run of a
// program that is linked with it, archives or not (and a run under a small
// address-space limit would not even start).
#include <archive.h>
#include <archive_entry.h>
#include <dlfcn.h>

#include <mutex>
#include <string>

#include "byte_source/decoding.h"

namespace brisk::input {
namespace {

// The archive's bytes are handed to the library this much at a time.
constexpr std::size_t kBlockBytes = std::size_t{1} << 20;

// The library's soname, as Debian's libarchive13 installs it.
constexpr const char* kLibrary = "libarchive.so.13";

// The functions used, looked up once.
struct Library {
    decltype(&::archive_read_new) read_new;
    decltype(&::archive_read_support_format_zip) support_zip;
    decltype(&::archive_read_support_format_7zip) support_7zip;
    decltype(&::archive_read_support_format_tar) support_tar;
    decltype(&::archive_read_open) open;
    decltype(&::archive_read_open_filename) open_filename;
    decltype(&::archive_read_next_header) next_header;
    decltype(&::archive_read_data) read_data;
    decltype(&::archive_read_free) read_free;
    decltype(&::archive_error_string) error_string;
    decltype(&::archive_entry_filetype) entry_filetype;
};

// The library, or null with `why` set when it cannot be loaded.
const Library* LoadLibrary(std::string& why) {
    static std::once_flag once;
    static Library library;
    static bool loaded = false;
    static std::string failure;
    std::call_once(once, [] {
        void* handle = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            const char* e = ::dlerror();
            failure = e ? e : kLibrary;
            return;
        }
        bool all = true;
        auto get = [&](auto& f, const char* name) {
            f = reinterpret_cast<std::remove_reference_t<decltype(f)>>(::dlsym(handle, name));
            all = all && f != nullptr;
        };
        get(library.read_new, "archive_read_new");
        get(library.support_zip, "archive_read_support_format_zip");
        get(library.support_7zip, "archive_read_support_format_7zip");
        get(library.support_tar, "archive_read_support_format_tar");
        get(library.open, "archive_read_open");
        get(library.open_filename, "archive_read_open_filename");
        get(library.next_header, "archive_read_next_header");
        get(library.read_data, "archive_read_data");
        get(library.read_free, "archive_read_free");
        get(library.error_string, "archive_error_string");
        get(library.entry_filetype, "archive_entry_filetype");
        loaded = all;
        if (!all) {
            failure = std::string(kLibrary) + " lacks a function";
        }
    });
    why = failure;
    return loaded ? &library : nullptr;
}

const Library& Lib(const std::string& name, const std::string& format) {
    std::string why;
    const Library* l = LoadLibrary(why);
    if (l == nullptr) {
        throw ReadError(name, "a " + format +
                                  " archive is read through libarchive, which cannot "
                                  "be loaded (" +
                                  why + ")");
    }
    return *l;
}

class Archive final : public ByteSource {
  public:
    Archive(Encoding encoding, std::unique_ptr<ByteSource> in, const std::string& path)
        : ByteSource(in->Name()),
          format_(EncodingName(encoding)),
          in_(std::move(in)),
          lib_(Lib(Name(), format_)),
          a_(lib_.read_new()) {
        if (a_ == nullptr) {
            throw std::bad_alloc();
        }
        try {
            Open(encoding, path);
        } catch (...) {
            lib_.read_free(a_);  // no destructor runs for a constructor that throws
            throw;
        }
    }
    ~Archive() override { lib_.read_free(a_); }

    std::size_t Read(char* into, std::size_t size) override {
        while (size > 0 && !done_) {
            const la_ssize_t n = lib_.read_data(a_, into, size);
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
    void Open(Encoding encoding, const std::string& path) {
        if (encoding == Encoding::SevenZip && path.empty()) {
            throw ReadError(Name(),
                            "a 7z archive is read from a regular file only, not from a "
                            "pipe (it keeps its index at its end)");
        }
        if (encoding == Encoding::Zip) {
            lib_.support_zip(a_);
        } else if (encoding == Encoding::Tar) {
            lib_.support_tar(a_);
        } else {
            lib_.support_7zip(a_);
        }
        int r;
        if (!path.empty()) {
            in_.reset();  // the library opens the file itself, to seek in it
            r = lib_.open_filename(a_, path.c_str(), kBlockBytes);
        } else {
            block_ = std::make_unique<char[]>(kBlockBytes);
            r = lib_.open(a_, this, nullptr, &Archive::Pull, nullptr);
        }
        if (r != ARCHIVE_OK) {
            Fail(nullptr);
        }
        // The first regular file; folders and links are passed over.
        if (!NextFile()) {
            Fail("the archive holds no file");
        }
    }

    // Moves to the next regular file; false at the archive's end.
    bool NextFile() {
        for (;;) {
            archive_entry* entry = nullptr;
            const int r = lib_.next_header(a_, &entry);
            if (r == ARCHIVE_EOF) {
                return false;
            }
            if (r < ARCHIVE_WARN) {
                Fail(nullptr);
            }
            if (lib_.entry_filetype(entry) == AE_IFREG) {
                return true;
            }
        }
    }

    [[noreturn]] void Fail(const char* reason) {
        if (pending_) {
            std::rethrow_exception(pending_);  // the read of the archive itself failed
        }
        const char* said = lib_.error_string(a_);
        throw ReadError(Name(), reason ? std::string(reason)
                                       : "cannot read the " + format_ + " archive (" +
                                             (said ? said : "damaged") + ")");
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
    const Library& lib_;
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
