// The layers OpenByteSource stacks over a descriptor, exposed for tests:
//
//   ReadAhead(DecodingSource(encoding, PrefixedSource(head, descriptor)))
//
// PrefixedSource gives back the bytes read to recognise the input (a pipe
// cannot be rewound), DecodingSource decompresses as the caller reads, and
// ReadAhead runs any source on a thread of its own, a few buffers ahead.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "byte_source/byte_source.h"

namespace brisk::input {

// `head`, then the rest of `rest`; Name() and KnownSize() are rest's (its
// size counts the head, read from it).
std::unique_ptr<ByteSource> PrefixedSource(std::string head, std::unique_ptr<ByteSource> rest);

// The decompressed bytes of `compressed` (a stream format: Gzip, Bzip2, Xz,
// Zstd or Lz4), decoded on the caller's thread as it reads. The stream must
// end where `compressed` ends, after a whole member, frame or stream (several
// in a row are one input, as zcat reads them); anything else is a ReadError
// naming compressed->Name(): "damaged gzip data (...)", "truncated xz data".
std::unique_ptr<ByteSource> DecodingSource(Encoding encoding,
                                           std::unique_ptr<ByteSource> compressed,
                                           unsigned threads);

// The one regular file of a zip or 7z archive, through libarchive. `path`
// non-empty: the archive is that regular file, opened again by name so that
// the library may seek in it (a 7z archive needs that); otherwise it is read
// from `archive` as a stream. An archive without a file, with more than one,
// or that the library cannot read is a ReadError naming archive->Name().
std::unique_ptr<ByteSource> ArchiveSource(Encoding encoding, std::unique_ptr<ByteSource> archive,
                                          const std::string& path);

// Reads `inner` on a thread of its own into a small ring of reused buffers,
// kept ahead of the caller's reads; an error of `inner` is thrown by the Read
// that reaches it. Destroying the source early stops the thread: at once when
// it waits for a buffer, else once the read it is in returns (it then ends on
// its own, detached: a pipe's read may wait for its writer for good).
std::unique_ptr<ByteSource> ReadAhead(std::unique_ptr<ByteSource> inner,
                                      std::size_t bufferBytes = std::size_t{1} << 20,
                                      std::size_t buffers = 4);

}  // namespace brisk::input
