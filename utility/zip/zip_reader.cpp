#include "utility/zip/zip_reader.h"

#include <unzip.h>
#include <zlib.h>

#include <algorithm>
#include <vector>

#include "platform/unique_handle.h"
#include "platform/utf.h"
#include "platform/win32.h"

namespace zu::zip {

namespace {

constexpr std::uint64_t kMarked = 0xFFFFFFFFu;  // a 32-bit field whose value is in the zip64 one
constexpr unsigned kZip64Field = 0x0001;
constexpr std::size_t kPiece = 1 << 16;
constexpr unsigned kUnicodePathField = 0x7075;
constexpr unsigned kUtf8NameFlag = 0x800;
constexpr std::uint32_t kEndRecordSignature = 0x06054b50u;
constexpr std::uint64_t kEndRecordBytes = 22;
// The end record stands at most this far from the end: its own bytes and a comment of up to
// 65,535 bytes.
constexpr std::uint64_t kEndRecordSearch = 0xFFFF + kEndRecordBytes;

// The archive library reads through the reader's own open file, so the file checked as a
// regular file is the one read, and the entry data is read from it directly.
// The file position the library seeks to first, taken while a directory record is read: that
// record's own position.
// Seeks from the end go from `end` when it is set: the end of the archive's end record, so the
// library finds that record however long the comment after it.
struct seek_capture {
    HANDLE file = INVALID_HANDLE_VALUE;
    bool armed = false;
    std::uint64_t position = 0;
    bool has_end = false;
    std::uint64_t end = 0;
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
    LARGE_INTEGER distance{};
    distance.QuadPart = static_cast<LONGLONG>(offset);
    if (origin == ZLIB_FILEFUNC_SEEK_CUR) {
        how = FILE_CURRENT;
    } else if (origin == ZLIB_FILEFUNC_SEEK_END && capture->has_end) {
        distance.QuadPart = static_cast<LONGLONG>(capture->end) + static_cast<LONGLONG>(offset);
    } else if (origin == ZLIB_FILEFUNC_SEEK_END) {
        how = FILE_END;
    }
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

// The first field of `id` in an entry's extra fields (each an id and a length of two bytes, then
// its data): where its data starts and how long it is. False when there is none, or a field
// before it runs past the end.
bool find_extra_field(const std::vector<unsigned char>& extra, unsigned id, std::size_t& data,
                      std::size_t& length) {
    std::size_t at = 0;
    while (at + 4 <= extra.size()) {
        const auto field = static_cast<unsigned>(little_endian(&extra[at], 2));
        length = static_cast<std::size_t>(little_endian(&extra[at + 2], 2));
        data = at + 4;
        if (data + length > extra.size()) {
            return false;
        }
        if (field == id) {
            return true;
        }
        at = data + length;
    }
    return false;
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
    std::size_t data = 0;
    std::size_t length = 0;
    if (!find_extra_field(extra, kZip64Field, data, length)) {
        return false;
    }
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

// Reads exactly `size` bytes at `offset` of the file.
bool read_at(HANDLE file, std::uint64_t offset, unsigned char* buffer, DWORD size) {
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<LONGLONG>(offset);
    DWORD got = 0;
    return offset <= static_cast<std::uint64_t>(INT64_MAX) &&
           SetFilePointerEx(file, at, nullptr, FILE_BEGIN) &&
           ReadFile(file, buffer, size, &got, nullptr) && got == size;
}

// What the archive's end record says.
struct end_record {
    std::uint64_t end = 0;      // where the record ends
    std::uint64_t entries = 0;  // the entries it declares
    std::uint64_t directory_size = 0;
};

// The archive's end record, searched back from the file's end over its own bytes and the longest
// comment. A record whose comment reaches the file's end exactly is taken first (a comment may
// hold the signature), else the last one. False when there is none.
bool find_end_record(HANDLE file, end_record& found_record) {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file, &size) || size.QuadPart < static_cast<LONGLONG>(kEndRecordBytes)) {
        return false;
    }
    const auto file_size = static_cast<std::uint64_t>(size.QuadPart);
    const std::uint64_t start = file_size - std::min(file_size, kEndRecordSearch);
    std::vector<unsigned char> tail(static_cast<std::size_t>(file_size - start));
    if (!read_at(file, start, tail.data(), static_cast<DWORD>(tail.size()))) {
        return false;
    }
    bool found = false;
    for (std::size_t at = tail.size() - kEndRecordBytes + 1; at-- > 0;) {
        if (little_endian(&tail[at], 4) != kEndRecordSignature) {
            continue;
        }
        const end_record record{start + at + kEndRecordBytes, little_endian(&tail[at + 10], 2),
                                little_endian(&tail[at + 12], 4)};
        if (record.end + little_endian(&tail[at + 20], 2) == file_size) {
            found_record = record;
            return true;
        }
        if (!found) {
            found_record = record;
            found = true;
        }
    }
    return found;
}

// True when the bytes are UTF-8 as the standard defines it (no overlong forms, surrogates or
// values past U+10FFFF).
bool is_utf8(const std::string& text) {
    std::size_t at = 0;
    while (at < text.size()) {
        const auto lead = static_cast<unsigned char>(text[at]);
        if (lead < 0x80) {
            ++at;
            continue;
        }
        std::size_t more = 0;
        char32_t value = 0;
        if (lead >= 0xC2 && lead <= 0xDF) {
            more = 1;
            value = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            more = 2;
            value = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            more = 3;
            value = lead & 0x07;
        } else {
            return false;
        }
        if (text.size() - at <= more) {
            return false;
        }
        for (std::size_t i = 1; i <= more; ++i) {
            const auto next = static_cast<unsigned char>(text[at + i]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            value = value << 6 | (next & 0x3F);
        }
        if ((more == 2 && (value < 0x800 || (value >= 0xD800 && value <= 0xDFFF))) ||
            (more == 3 && (value < 0x10000 || value > 0x10FFFF))) {
            return false;
        }
        at += more + 1;
    }
    return true;
}

// The UTF-8 name of a Unicode path field (version 1, the CRC of the stored name, the name) when
// the field is there and still describes the stored name.
bool unicode_path(const std::vector<unsigned char>& extra, const std::string& stored,
                  std::string& name) {
    std::size_t data = 0;
    std::size_t length = 0;
    if (!find_extra_field(extra, kUnicodePathField, data, length)) {
        return false;
    }
    const uLong crc = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(stored.data()),
                            static_cast<uInt>(stored.size()));
    if (length < 5 || extra[data] != 1 ||
        little_endian(&extra[data + 1], 4) != static_cast<std::uint32_t>(crc)) {
        return false;
    }
    name.assign(reinterpret_cast<const char*>(&extra[data + 5]), length - 5);
    return !name.empty() && is_utf8(name);
}

// Text of the name bytes in a code page; false when they are no text in it.
bool decode_name(const std::string& bytes, unsigned code_page, std::wstring& text) {
    text.clear();
    if (std::all_of(bytes.begin(), bytes.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        text.assign(bytes.begin(), bytes.end());
        return true;
    }
    if (code_page == CP_UTF8) {
        if (!is_utf8(bytes)) {
            return false;
        }
        text = platform::Utf8ToWide(bytes);
        return true;
    }
    const int length = static_cast<int>(bytes.size());
    const int units =
        MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, bytes.data(), length, nullptr, 0);
    if (units <= 0) {
        return false;
    }
    text.resize(static_cast<std::size_t>(units));
    return MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, bytes.data(), length, text.data(),
                               units) == units;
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
    bool empty = false;  // an archive of no entries, which the library does not open
    int position = UNZ_END_OF_LIST_OF_FILE;  // the answer of the last move
    std::uint64_t record = 0;  // the current record's offset in the directory, as go_to takes it
    std::vector<char> packed = std::vector<char>(kPiece);
    std::vector<char> unpacked = std::vector<char>(kPiece);
};

reader::reader() : state_(std::make_unique<state>()) {}
reader::~reader() = default;

bool reader::open(const wchar_t* path) {
    state_->zip.reset();
    state_->empty = false;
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
    end_record record;
    state_->capture.has_end = find_end_record(state_->file.get(), record);
    state_->capture.end = record.end;
    state_->empty = false;
    functions.opaque = &state_->capture;
    state_->zip.reset(unzOpen2_64("archive", &functions));
    unz_global_info64 global{};
    if (!state_->zip || unzGetGlobalInfo64(state_->zip.get(), &global) != UNZ_OK) {
        state_->zip.reset();
        // The library takes an end record at the file's very start for none: an archive of no
        // entries and an empty directory is open all the same.
        state_->empty = state_->capture.has_end && record.entries == 0 &&
                        record.directory_size == 0 && record.end == kEndRecordBytes;
        if (!state_->empty) {
            state_->file.reset();
            return false;
        }
        global.number_entry = 0;
    }
    state_->declared = global.number_entry;
    state_->position = UNZ_END_OF_LIST_OF_FILE;
    return true;
}

bool reader::is_open() const {
    return static_cast<bool>(state_->zip) || state_->empty;
}

std::uint64_t reader::declared_count() const {
    return state_->declared;
}

bool reader::first() {
    state_->position = state_->zip ? unzGoToFirstFile(state_->zip.get()) : UNZ_PARAMERROR;
    if (state_->position != UNZ_OK && is_open() && state_->declared == 0) {
        // An empty archive: the library finds no first entry where its directory would start.
        state_->position = UNZ_END_OF_LIST_OF_FILE;
    }
    state_->record = offset();
    return state_->position == UNZ_OK;
}

bool reader::next() {
    state_->position = state_->zip ? unzGoToNextFile(state_->zip.get()) : UNZ_PARAMERROR;
    state_->record = offset();
    return state_->position == UNZ_OK;
}

bool reader::at_end() const {
    return state_->position == UNZ_END_OF_LIST_OF_FILE;
}

std::uint64_t reader::offset() const {
    return state_->zip ? unzGetOffset64(state_->zip.get()) : 0;
}

bool reader::go_to(std::uint64_t offset) {
    state_->position = state_->zip ? unzSetOffset64(state_->zip.get(), offset) : UNZ_PARAMERROR;
    state_->record = offset;
    return state_->position == UNZ_OK;
}

bool reader::current(entry_info& info) {
    info = entry_info{};
    if (!state_->zip || state_->position != UNZ_OK) {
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
    std::string unicode;
    if ((record.flag & kUtf8NameFlag) != 0) {
        info.name_readable = decode_name(info.name, CP_UTF8, info.text_name);
    } else if (unicode_path(extra, info.name, unicode)) {
        info.name_readable = decode_name(unicode, CP_UTF8, info.text_name);
    } else {
        info.name_readable = decode_name(info.name, kArchiveCodePage, info.text_name);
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
    if (!state_->zip || !read_at(state_->file.get(), info.local_header, local, 30) ||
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
