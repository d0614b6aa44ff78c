#include "utility/zip/zip_reader.h"

#include <unzip.h>
#include <zlib.h>

#include <algorithm>
#include <vector>

#include "platform/unique_handle.h"
#include "platform/win32.h"

namespace zu::zip {

namespace {

constexpr std::uint64_t kMarked = 0xFFFFFFFFu;  // a 32-bit field whose value is in the zip64 one
constexpr unsigned kZip64Field = 0x0001;
constexpr std::size_t kPiece = 1 << 16;

// The archive library reads through the reader's own open file, so the file checked as a
// regular file is the one read, and the entry data is read from it directly.
// The file position the library seeks to first, taken while a directory record is read: that
// record's own position.
struct seek_capture {
    HANDLE file = INVALID_HANDLE_VALUE;
    bool armed = false;
    std::uint64_t position = 0;
};

voidpf ZCALLBACK open_file(voidpf opaque, const void*, int) {
    return static_cast<seek_capture*>(opaque)->file;
}
uLong ZCALLBACK read_file(voidpf, voidpf stream, void* buffer, uLong size) {
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(std::min<uLong>(size, 0x7FFFFFFF));
    return ReadFile(static_cast<HANDLE>(stream), buffer, want, &got, nullptr) ? got : 0;
}
uLong ZCALLBACK write_file(voidpf, voidpf, const void*, uLong) {
    return 0;
}
ZPOS64_T ZCALLBACK tell_file(voidpf, voidpf stream) {
    LARGE_INTEGER zero{};
    LARGE_INTEGER at{};
    if (!SetFilePointerEx(static_cast<HANDLE>(stream), zero, &at, FILE_CURRENT)) {
        return static_cast<ZPOS64_T>(-1);
    }
    return static_cast<ZPOS64_T>(at.QuadPart);
}
long ZCALLBACK seek_file(voidpf opaque, voidpf stream, ZPOS64_T offset, int origin) {
    auto* capture = static_cast<seek_capture*>(opaque);
    if (capture->armed && origin == ZLIB_FILEFUNC_SEEK_SET) {
        capture->armed = false;
        capture->position = offset;
    }
    DWORD how = FILE_BEGIN;
    if (origin == ZLIB_FILEFUNC_SEEK_CUR) {
        how = FILE_CURRENT;
    } else if (origin == ZLIB_FILEFUNC_SEEK_END) {
        how = FILE_END;
    }
    LARGE_INTEGER distance{};
    distance.QuadPart = static_cast<LONGLONG>(offset);
    return SetFilePointerEx(static_cast<HANDLE>(stream), distance, nullptr, how) ? 0 : -1;
}
int ZCALLBACK close_file(voidpf, voidpf) {
    return 0;  // the reader closes its file itself
}
int ZCALLBACK error_file(voidpf, voidpf) {
    return 0;
}

// Reads a little-endian number of `bytes` bytes.
std::uint64_t little_endian(const unsigned char* at, int bytes) {
    std::uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) {
        value = (value << 8) | at[i];
    }
    return value;
}

// Puts the zip64 values of the extension field in place of the 32-bit fields that are marked
// for them; only the marked ones are present, in the order unpacked size, packed size, local
// header offset. False when a marked value is missing from the field.
bool take_zip64_fields(const std::vector<unsigned char>& extra, entry_info& info,
                       std::uint64_t& local_offset) {
    std::uint64_t* const fields[] = {&info.size, &info.packed_size, &local_offset};
    bool marked = false;
    for (const std::uint64_t* field : fields) {
        marked = marked || *field == kMarked;
    }
    if (!marked) {
        return true;
    }
    std::size_t at = 0;
    while (at + 4 <= extra.size()) {
        const auto id = static_cast<unsigned>(little_endian(&extra[at], 2));
        const auto length = static_cast<std::size_t>(little_endian(&extra[at + 2], 2));
        const std::size_t data = at + 4;
        if (data + length > extra.size()) {
            return false;
        }
        if (id == kZip64Field) {
            std::size_t value = data;
            for (std::uint64_t* field : fields) {
                if (*field != kMarked) {
                    continue;
                }
                if (value + 8 > data + length) {
                    return false;
                }
                *field = little_endian(&extra[value], 8);
                value += 8;
            }
            return true;
        }
        at = data + length;
    }
    return false;
}

// Reads exactly `size` bytes at `offset` of the file.
bool read_at(HANDLE file, std::uint64_t offset, unsigned char* buffer, DWORD size) {
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<LONGLONG>(offset);
    DWORD got = 0;
    return offset <= static_cast<std::uint64_t>(INT64_MAX) &&
           SetFilePointerEx(file, at, nullptr, FILE_BEGIN) &&
           ReadFile(file, buffer, size, &got, nullptr) && got == size;
}

// Closes the archive library's handle on every way out.
struct zip_traits {
    using pointer = unzFile;
    static pointer invalid() noexcept { return nullptr; }
    static void close(pointer zip) noexcept { unzClose(zip); }
};

}  // namespace

struct reader::state {
    platform::unique_file file;
    seek_capture capture;
    platform::unique_any<zip_traits> zip;
    std::uint64_t declared = 0;
    int position = UNZ_END_OF_LIST_OF_FILE;  // the answer of the last move
    std::uint64_t record = 0;  // the current record's offset in the directory, as go_to takes it
    std::vector<char> packed = std::vector<char>(kPiece);
    std::vector<char> unpacked = std::vector<char>(kPiece);
};

reader::reader() : state_(std::make_unique<state>()) {}
reader::~reader() = default;

bool reader::open(const wchar_t* path) {
    state_->zip.reset();
    state_->file.reset(CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!state_->file) {
        return false;
    }
    zlib_filefunc64_def functions{};
    functions.zopen64_file = open_file;
    functions.zread_file = read_file;
    functions.zwrite_file = write_file;
    functions.ztell64_file = tell_file;
    functions.zseek64_file = seek_file;
    functions.zclose_file = close_file;
    functions.zerror_file = error_file;
    state_->capture = seek_capture{state_->file.get()};
    functions.opaque = &state_->capture;
    state_->zip.reset(unzOpen2_64("archive", &functions));
    unz_global_info64 global{};
    if (!state_->zip || unzGetGlobalInfo64(state_->zip.get(), &global) != UNZ_OK) {
        state_->zip.reset();
        state_->file.reset();
        return false;
    }
    state_->declared = global.number_entry;
    state_->position = UNZ_END_OF_LIST_OF_FILE;
    return true;
}

bool reader::is_open() const {
    return static_cast<bool>(state_->zip);
}

std::uint64_t reader::declared_count() const {
    return state_->declared;
}

bool reader::first() {
    state_->position = is_open() ? unzGoToFirstFile(state_->zip.get()) : UNZ_PARAMERROR;
    state_->record = offset();
    return state_->position == UNZ_OK;
}

bool reader::next() {
    state_->position = is_open() ? unzGoToNextFile(state_->zip.get()) : UNZ_PARAMERROR;
    state_->record = offset();
    return state_->position == UNZ_OK;
}

bool reader::at_end() const {
    return state_->position == UNZ_END_OF_LIST_OF_FILE;
}

std::uint64_t reader::offset() const {
    return is_open() ? unzGetOffset64(state_->zip.get()) : 0;
}

bool reader::go_to(std::uint64_t offset) {
    state_->position = is_open() ? unzSetOffset64(state_->zip.get(), offset) : UNZ_PARAMERROR;
    state_->record = offset;
    return state_->position == UNZ_OK;
}

bool reader::current(entry_info& info) {
    info = entry_info{};
    if (!is_open() || state_->position != UNZ_OK) {
        return false;
    }
    unz_file_info64 record{};
    state_->capture.armed = true;
    const int got =
        unzGetCurrentFileInfo64(state_->zip.get(), &record, nullptr, 0, nullptr, 0, nullptr, 0);
    const bool captured = !state_->capture.armed;
    state_->capture.armed = false;
    if (got != UNZ_OK || !captured) {
        return false;
    }
    // The record itself, where the library read it: its local header offset is taken from it,
    // and the bytes the archive carries before its first entry (a prefix) from where it stands.
    const std::uint64_t position = state_->capture.position;
    const std::uint64_t directory_offset = state_->record;
    unsigned char fixed[46];
    if (position < directory_offset || !read_at(state_->file.get(), position, fixed, 46) ||
        little_endian(fixed, 4) != 0x02014b50u) {
        return false;
    }
    std::uint64_t local_offset = little_endian(&fixed[42], 4);
    // One byte more than each length, as the library terminates what it copies.
    std::vector<char> name(record.size_filename + 1, '\0');
    std::vector<unsigned char> extra(record.size_file_extra + 1, 0);
    if (unzGetCurrentFileInfo64(state_->zip.get(), &record, name.data(),
                                static_cast<uLong>(name.size()), extra.data(),
                                static_cast<uLong>(extra.size()), nullptr, 0) != UNZ_OK) {
        return false;
    }
    name.pop_back();
    extra.pop_back();
    info.name.assign(name.data(), name.size());
    info.size = record.uncompressed_size;
    info.packed_size = record.compressed_size;
    info.crc = static_cast<std::uint32_t>(record.crc);
    info.method = static_cast<unsigned>(record.compression_method);
    info.encrypted = (record.flag & 1u) != 0;
    if (!take_zip64_fields(extra, info, local_offset)) {
        return false;
    }
    info.local_header = local_offset + (position - directory_offset);
    return info.local_header >= local_offset;
}

read_result reader::read(const entry_info& info, std::uint64_t max_size,
                         const std::function<bool(const char*, std::size_t)>& sink) {
    if (info.encrypted) {
        return read_result::encrypted;
    }
    if (info.method != 0 && info.method != Z_DEFLATED) {
        return read_result::unsupported;
    }
    if (info.size > max_size) {
        return read_result::too_large;
    }
    if (info.method == 0 && info.packed_size != info.size) {
        return read_result::damaged;
    }
    // The data stands behind the entry's local header, whose sizes are not used: the directory
    // record's are.
    unsigned char local[30];
    if (!is_open() || !read_at(state_->file.get(), info.local_header, local, 30) ||
        little_endian(local, 4) != 0x04034b50u) {
        return read_result::cannot_open;
    }
    const std::uint64_t start =
        info.local_header + 30 + little_endian(&local[26], 2) + little_endian(&local[28], 2);
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<LONGLONG>(start);
    if (start > static_cast<std::uint64_t>(INT64_MAX) ||
        !SetFilePointerEx(state_->file.get(), at, nullptr, FILE_BEGIN)) {
        return read_result::cannot_open;
    }

    z_stream stream{};
    const bool deflated = info.method == Z_DEFLATED;
    if (deflated && inflateInit2(&stream, -MAX_WBITS) != Z_OK) {
        return read_result::damaged;
    }
    struct stream_end {
        z_stream* stream;
        bool active;
        ~stream_end() {
            if (active) {
                inflateEnd(stream);
            }
        }
    } ending{&stream, deflated};

    std::uint64_t packed_left = info.packed_size;
    std::uint64_t written = 0;
    uLong crc = crc32(0L, Z_NULL, 0);
    bool ended = !deflated;
    // Hands one unpacked piece on; false once the entry runs past its size or the sink fails.
    read_result failure = read_result::ok;
    auto hand_on = [&](const char* data, std::size_t size) {
        if (size > info.size - written) {
            failure = read_result::damaged;
            return false;
        }
        written += size;
        crc = crc32(crc, reinterpret_cast<const Bytef*>(data), static_cast<uInt>(size));
        if (!sink(data, size)) {
            failure = read_result::sink_failed;
            return false;
        }
        return true;
    };
    while (packed_left > 0 && !(deflated && ended)) {
        const DWORD want = static_cast<DWORD>(std::min<std::uint64_t>(packed_left, kPiece));
        DWORD got = 0;
        if (!ReadFile(state_->file.get(), state_->packed.data(), want, &got, nullptr) || got == 0) {
            return read_result::damaged;  // the archive ends inside the entry
        }
        packed_left -= got;
        if (!deflated) {
            if (!hand_on(state_->packed.data(), got)) {
                return failure;
            }
            continue;
        }
        stream.next_in = reinterpret_cast<Bytef*>(state_->packed.data());
        stream.avail_in = got;
        while (stream.avail_in > 0 && !ended) {
            stream.next_out = reinterpret_cast<Bytef*>(state_->unpacked.data());
            stream.avail_out = static_cast<uInt>(state_->unpacked.size());
            const int rc = inflate(&stream, Z_NO_FLUSH);
            if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
                return read_result::damaged;
            }
            const std::size_t out = state_->unpacked.size() - stream.avail_out;
            if (out > 0 && !hand_on(state_->unpacked.data(), out)) {
                return failure;
            }
            ended = rc == Z_STREAM_END;
            if (rc == Z_BUF_ERROR && out == 0) {
                break;  // needs more input
            }
        }
    }
    // Deflated data may still hold output once all input is in.
    while (deflated && !ended) {
        stream.next_out = reinterpret_cast<Bytef*>(state_->unpacked.data());
        stream.avail_out = static_cast<uInt>(state_->unpacked.size());
        const int rc = inflate(&stream, Z_NO_FLUSH);
        const std::size_t out = state_->unpacked.size() - stream.avail_out;
        if (out > 0 && !hand_on(state_->unpacked.data(), out)) {
            return failure;
        }
        ended = rc == Z_STREAM_END;
        if (!ended && (out == 0 || (rc != Z_OK && rc != Z_BUF_ERROR))) {
            return read_result::damaged;  // the stream stops before its end
        }
    }
    if (!ended || written != info.size || static_cast<std::uint32_t>(crc) != info.crc) {
        return read_result::damaged;
    }
    return read_result::ok;
}

}  // namespace zu::zip
