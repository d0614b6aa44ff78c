#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <limits>
#include <mutex>
#include <vector>

#include "engine.h"
#include "ferrowin_rules.h"
#include "instant.h"
#include "log.h"
#include "platform/win32.h"
#include "transfer.h"
#include "utility/download_files.h"

// The engine thread's side of a transfer: what each answer of the server is worth (Decide),
// the bytes it brings (OnWrite, OnHeader), and how the transfer ends (Finish, Complete).
namespace strathmere {
namespace {

// Two entity tags name the same file when they are alike once a weak one's "W/" is set aside:
// a server that codes its bodies on the fly, or stands behind one that does, tells the weak
// form of the very tag it tells plain.
bool SameTag(std::string_view a, std::string_view b) {
    const auto opaque = [](std::string_view tag) {
        return tag.substr(0, 2) == "W/" ? tag.substr(2) : tag;
    };
    return opaque(a) == opaque(b);
}

}  // namespace

std::int32_t MapFailure(CURLcode result, long response) {
    switch (result) {
        case CURLE_HTTP_RETURNED_ERROR:
            return response >= 400 && response <= 599 ? static_cast<std::int32_t>(response)
                                                      : kFailTransfer;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return kFailResolve;
        case CURLE_COULDNT_CONNECT:
            return kFailConnect;
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
            return kFailTls;
        case CURLE_OPERATION_TIMEDOUT:
            return kFailTimeout;
        case CURLE_REMOTE_FILE_NOT_FOUND:
            return kFailNotFound;
        case CURLE_LOGIN_DENIED:
        case CURLE_REMOTE_ACCESS_DENIED:
            return kFailLogin;
        case CURLE_TOO_MANY_REDIRECTS:
        case CURLE_UNSUPPORTED_PROTOCOL:
            return kFailRedirect;
        case CURLE_WRITE_ERROR:
            return kFailLocalFile;
        case CURLE_PROXY:
            return kFailProxy;
        default:
            return kFailTransfer;
    }
}

void Engine::Finish(Transfer& transfer, int code) {
    const CURLcode result = static_cast<CURLcode>(code);
    const std::shared_ptr<Task> task = transfer.task;
    const Id id = task->id;
    long response = 0;
    curl_easy_getinfo(transfer.easy.get(), CURLINFO_RESPONSE_CODE, &response);
    transfer.ended = true;
    const bool bad_range = (result == CURLE_HTTP_RETURNED_ERROR && response == 416) ||
                           result == CURLE_BAD_DOWNLOAD_RESUME || result == CURLE_RANGE_ERROR ||
                           (transfer.offset > 0 && response == 206 && Encoded(transfer));
    // A continue refused as past the end of a file of just the size held (and kept, when
    // one is), by a server that tells no other file: the partial file is the whole file.
    if (result == CURLE_HTTP_RETURNED_ERROR && response == 416 && transfer.offset > 0 &&
        transfer.range_total == transfer.offset && !Contradicts(transfer) &&
        (transfer.made_from.size == 0 || transfer.made_from.size == transfer.offset)) {
        End(transfer);
        transfer.held = transfer.offset;
        if (transfer.etag.empty())
            transfer.etag = transfer.made_from.etag;
        if (transfer.last_modified.empty())
            transfer.last_modified = transfer.made_from.last_modified;
        if (Complete(transfer)) {
            Log("transfer " + std::to_string(id) + " held the whole file");
        } else {
            Fail(transfer, kFailLocalFile);
        }
        transfers_.erase(id);
        return;
    }
    // An answer without a body is judged here, as any other is at its first byte.
    const bool taken = result != CURLE_OK || transfer.decided || Decide(transfer);
    if ((transfer.restart || (transfer.offset > 0 && bad_range)) && !transfer.restarted) {
        // The partial file cannot be continued: start over once.
        BeginAgain(transfer, false);
        return;
    }
    if (!taken) {
        End(transfer);
        Fail(transfer, transfer.restart || transfer.refused ? kFailTransfer : kFailLocalFile);
        transfers_.erase(id);
        return;
    }
    End(transfer);
    if (result != CURLE_OK) {
        Log("transfer " + std::to_string(id) + " failed: " + transfer.error);
        Fail(transfer, transfer.local_error                   ? kFailLocalFile
                       : transfer.restart || transfer.refused ? kFailTransfer
                                                              : MapFailure(result, response));
        transfers_.erase(id);
        return;
    }
    // A coded body is whole only when its stream ended.
    if (transfer.decoder && !transfer.decoder->Ended()) {
        Log("transfer " + std::to_string(id) + " ends inside its coded stream");
        Fail(transfer, kFailTransfer);
        transfers_.erase(id);
        return;
    }
    // Finished only with the whole file, and a range only with its last byte: a range that
    // ended short, or one that ended before the file does, is asked for again while each
    // answer brings more; anything else is a broken transfer.
    const bool short_range = transfer.held < transfer.range_end;
    if (short_range || (transfer.expected > 0 && transfer.held != transfer.expected)) {
        const bool more = (short_range || transfer.held < transfer.expected) &&
                          transfer.written > 0 && response == 206;
        Log("transfer " + std::to_string(id) + " holds " + std::to_string(transfer.held) + " of " +
            std::to_string(transfer.expected) + " bytes");
        if (!more) {
            Fail(transfer, kFailTransfer);
            transfers_.erase(id);
            return;
        }
        BeginAgain(transfer, true);
        return;
    }
    if (!Complete(transfer)) {
        Fail(transfer, kFailLocalFile);
        transfers_.erase(id);
        return;
    }
    Log("transfer " + std::to_string(id) + " complete");
    transfers_.erase(id);
}

void Engine::BeginAgain(Transfer& transfer, bool resume) {
    const std::shared_ptr<Task> task = transfer.task;
    const bool restarted = !resume || transfer.restarted;
    End(transfer);
    bool current;
    {
        std::lock_guard<std::mutex> guard(lock_);
        current = Current(transfer);
    }
    // A start over keeps what was known of the file: a whole body that no validator tells to
    // be of another file is still held to its size (KnownSize), also after a stop, a kill or
    // an end of the engine before the new answer's first byte.
    const ferrowin::Sidecar known = transfer.made_from;
    const std::wstring target = transfer.target;
    if (!resume && current)
        KeepKnown(transfer, known);
    std::optional<FileKey> wrote;
    std::string url;
    {
        std::lock_guard<std::mutex> guard(lock_);
        wrote = task->partial_key;
        url = task->url;
    }
    transfers_.erase(task->id);
    Begin(task, resume, resume ? nullptr : &known);
    const auto again = transfers_.find(task->id);
    if (again != transfers_.end()) {
        again->second->restarted = restarted;
        // Over under another name: the emptied partial file is no longer the task's (another's
        // put at the old name stays).
        if (!resume && current && again->second->target != target)
            DeleteOwnPartial(target, wrote, url);
    }
}

bool Engine::KeepKnown(const Transfer& transfer, const ferrowin::Sidecar& known) {
    std::lock_guard<std::mutex> guard(lock_);
    if (!Current(transfer))
        return true;
    // Only the task's own partial file is emptied or deleted: another's at its name stays.
    if (known.size == 0 && known.etag.empty() && known.last_modified.empty())
        return DeleteOwnPartial(transfer.target, transfer.task->partial_key, transfer.task->url);
    // None left to empty: none is made (the sidecar still names the file the task wrote, so
    // another put at the name later is not taken for it).
    File emptied;
    if (Exists(ferrowin::PartialPath(transfer.target)) &&
        (!OpenOwnPartial(emptied, transfer.target, transfer.task->partial_key) ||
         !SetEndOfFile(emptied.get()))) {
        return false;
    }
    // The task's URL as it is now: a change of it meanwhile holds for what the sidecar names.
    const std::optional<FileKey>& wrote = transfer.task->partial_key;
    const ferrowin::Sidecar kept{transfer.task->url,
                                 transfer.task->referer,
                                 known.etag,
                                 known.last_modified,
                                 known.size,
                                 {},
                                 wrote ? KeyText(*wrote) : std::string()};
    return ferrowin::WriteSidecar(transfer.target, kept, std::nullopt, kept.file);
}

bool Engine::Complete(Transfer& transfer) {
    // A task stopped or deleted meanwhile keeps its partial file where it is.
    std::lock_guard<std::mutex> guard(lock_);
    if (!Current(transfer))
        return false;
    return TakeWholeName(
        *transfer.task, transfer.target,
        ferrowin::Sidecar{{}, {}, transfer.etag, transfer.last_modified, transfer.held, {}, {}});
}

bool Engine::TakeWholeName(Task& task, const std::wstring& target, const ferrowin::Sidecar& whole) {
    // The file is never put over one that is there: it takes a free name, and a name taken
    // meanwhile makes it look again. The sidecar names the task's URL as it is now (a new one
    // takes both under this lock). Only the file the task wrote or continued becomes the whole
    // file: one put at the partial file's name meanwhile is another's, and stays where it is.
    // The file is known by the handle it is renamed with: one put at the partial file's name
    // after the look is never the one that becomes the whole file.
    File partial;
    if (!OpenOwnPartialToMove(partial, target, task.partial_key))
        return false;
    for (int attempt = 0; attempt <= 3; ++attempt) {
        const std::string name = FreeName(task, task.name, true);
        if (name.empty())
            return false;
        const ferrowin::Sidecar done{task.url,
                                     task.referer,
                                     whole.etag,
                                     whole.last_modified,
                                     whole.size,
                                     name,
                                     KeyText(*task.partial_key)};
        if (!ferrowin::WriteSidecar(target, done, std::nullopt, done.file))
            return false;
        if (ferrowin::RenameOpenFile(partial.get(), JoinPath(task.folder, name))) {
            task.kept_sidecar = target;
            task.whole_file = done.file;
            task.name = name;
            task.partial_name.clear();
            task.owns_partial = false;
            task.file_created = true;
            task.file_size = whole.size;
            task.downloaded = whole.size;
            task.state = kStateSucceeded;
            return true;
        }
        const DWORD error = GetLastError();
        if (error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS)
            return false;
    }
    return false;
}

bool Engine::Current(const Transfer& transfer) {
    return !transfer.task->deleted && transfer.task->run == transfer.run;
}

bool Engine::KeptAsSent(const Transfer& t) {
    const std::size_t slash = t.target.find_last_of(L"\\/");
    const std::string name =
        ferrowin::Narrow(slash == std::wstring::npos ? t.target : t.target.substr(slash + 1));
    return strathmere::KeptAsSent(CodingOf(t.encoding), name, t.content_type);
}

bool Engine::Encoded(const Transfer& t) {
    return CodingOf(t.encoding) != Coding::kPlain && !KeptAsSent(t);
}

bool Engine::SameFile(const Transfer& t) {
    const ferrowin::Sidecar& first = t.made_from;
    return (first.etag.empty() || t.etag == first.etag) &&
           (first.last_modified.empty() ||
            CompareTimes(t.last_modified, first.last_modified) == TimeMatch::kSame) &&
           (first.size == 0 || t.range_total == 0 || t.range_total == first.size);
}

bool Engine::Contradicts(const Transfer& t) {
    const ferrowin::Sidecar& first = t.made_from;
    return (!first.etag.empty() && !t.etag.empty() && !SameTag(t.etag, first.etag)) ||
           CompareTimes(t.last_modified, first.last_modified) == TimeMatch::kOther;
}

std::uint64_t Engine::KnownSize(const Transfer& t) {
    // The size only ever refuses an end, so it holds unless the answer tells another file:
    // a validator it leaves out is unknown, neither the same nor another, and a weak tag of
    // the kept one names the same file.
    return Contradicts(t) ? 0 : t.made_from.size;
}

bool Engine::Decide(Transfer& t) {
    long response = 0;
    curl_easy_getinfo(t.easy.get(), CURLINFO_RESPONSE_CODE, &response);
    const char* scheme = nullptr;
    curl_easy_getinfo(t.easy.get(), CURLINFO_SCHEME, &scheme);
    const bool http = scheme != nullptr && StartsWithNoCase(scheme, "http");
    curl_off_t length = -1;
    curl_easy_getinfo(t.easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    // An answer that starts the file over tells what the task knows of it from then on. One of
    // another file (a validator sent and other than the kept one) is known only by what it
    // told. Otherwise the validators it told replace those kept, each one it left out is kept,
    // and the size known still holds unless it told a total: an answer without a total never
    // makes the size unknown. Unless a validator tells another file, the file holds at least
    // the size known (one left out is unknown, never another): a smaller total does not
    // replace it, so that no end short of it is taken for the whole file.
    const auto start_over = [&t](std::uint64_t total) {
        ferrowin::Sidecar& known = t.made_from;
        if (Contradicts(t)) {
            known.etag = t.etag;
            known.last_modified = t.last_modified;
            known.size = total;
        } else {
            if (!t.etag.empty())
                known.etag = t.etag;
            if (!t.last_modified.empty())
                known.last_modified = t.last_modified;
            if (total > known.size)
                known.size = total;
        }
        t.restart = true;
        return false;
    };
    std::uint64_t base = 0;
    if (!http) {
        // FTP (a redirect's headers left behind say nothing of it): the file is told by its
        // size and, where the server tells it, its time; the rest follows the restart offset.
        t.etag.clear();
        t.encoding.clear();
        t.range_start = -1;
        curl_off_t time = -1;
        curl_easy_getinfo(t.easy.get(), CURLINFO_FILETIME_T, &time);
        t.last_modified = time >= 0 ? std::to_string(time) : std::string();
        if (length >= 0 && t.offset > static_cast<std::uint64_t>(
                                          std::numeric_limits<std::int64_t>::max() - length)) {
            t.refused = true;
            return false;
        }
        t.range_total = length >= 0 ? t.offset + static_cast<std::uint64_t>(length) : 0;
        // A continue that ended well with nothing sent was at the file's end: libcurl ends so
        // only when the size the server told (which it then gives as the length) is the
        // offset, or when a RETR from there had nothing to send.
        if (t.ended && t.offset > 0 && length >= 0)
            t.range_total = t.offset;
        if (t.offset > 0) {
            if (!SameFile(t))
                return start_over(t.range_total);
            base = t.offset;
        }
    } else if (response != 200 && response != 206) {
        // Only a 200 or a 206 carries the file (redirects were followed before): any other
        // answer fails, and a resume starts over once.
        t.refused = true;
        t.restart = t.offset > 0;
        return false;
    } else if (!PlainTransfer(t.transfer_coding) || t.codings_unreadable || t.length_unreadable ||
               (response == 206 && t.range_past_any_file)) {
        t.refused = true;
        return false;
    } else if (response == 206) {
        // Only the rest of the same file, as it is stored, from the very byte asked for (the
        // first, when no range was asked), goes into the partial file.
        const bool from_offset = t.range_start >= 0 &&
                                 static_cast<std::uint64_t>(t.range_start) == t.offset &&
                                 t.range_last >= t.range_start;
        if (!SameFile(t))
            return start_over(t.range_total);
        if (!from_offset || Encoded(t)) {
            t.restart = true;
            return false;
        }
        // A total of "*" tells nothing of where the file ends: the size kept with the partial
        // file does, and without one the end cannot be proven. A range past the size known, which
        // no validator tells to be of another file, tells that the file holds at least the
        // range's bytes: the start over is held to that, never to nothing.
        const std::uint64_t total = t.range_total > 0 ? t.range_total : t.made_from.size;
        if (total == 0) {
            t.refused = true;
            return false;
        }
        if (static_cast<std::uint64_t>(t.range_last) >= total)
            return start_over(static_cast<std::uint64_t>(t.range_last) + 1);
        base = t.offset;
    }
    // The whole file's size: what this answer tells of it, else what the task already knows
    // of the same file. A coded body's length is not the file's: its stream's end proves it
    // whole, and the size known holds for what it decodes to.
    std::uint64_t size = 0;
    if (!http) {
        size = t.range_total;
    } else if (response == 206) {
        size = t.range_total;
    } else if (length >= 0 && !Encoded(t)) {
        size = base + static_cast<std::uint64_t>(length);
    }
    // A size told for a file whose known size no validator contradicts, yet other than it, says
    // the file changed without its validators telling it: one answer does not decide which
    // holds, so it starts over once, as for a continued answer of another total, and the
    // answer to the start over is held to the size told here when it is larger, else to the
    // size known (start_over).
    const std::uint64_t known = KnownSize(t);
    if (size != 0 && known != 0 && size != known)
        return start_over(size);
    if (size == 0)
        size = known;
    if (http && response == 206)
        t.range_end = static_cast<std::uint64_t>(t.range_last) + 1;
    // A 200 carries the whole file: start over.
    t.decoder.reset();
    const Coding coding = CodingOf(t.encoding);
    if (coding == Coding::kOther) {
        t.refused = true;
        return false;
    }
    if (coding != Coding::kPlain && !KeptAsSent(t))
        t.decoder = std::make_unique<BodyDecoder>(coding);
    // Files are made only while the transfer is the task's: once a stop or a deletion has
    // returned, what the caller deletes stays deleted.
    std::lock_guard<std::mutex> guard(lock_);
    if (!Current(t)) {
        t.refused = true;
        return false;
    }
    // Only a plain file is ever written as the partial file: a link planted there meanwhile is
    // never written through.
    if (!ferrowin::PartialIsPlainOrAbsent(t.target)) {
        t.local_error = true;
        return false;
    }
    t.expected = size;
    t.held = base;
    ferrowin::Sidecar sidecar{t.task->url, t.task->referer, t.etag, t.last_modified, size, {}, {}};
    // A decoded body's bytes are not those a range counts: its partial file is never continued.
    sidecar.decoded = t.decoder != nullptr;
    // The partial file is opened, or made new under a name of its own beside it, and known by
    // its handle; the sidecar is then written naming it, and only then does a new one take the
    // partial file's name (never over a file put there meanwhile). So no partial file of the
    // download ever lies at the name beside a sidecar that does not name it: a process ended
    // on the way leaves the new file under its own name, and a sidecar naming a file not at
    // the name. A partial file already there (a start over, a continuation) is cut (or
    // emptied) only once it is open and known to be the one the task wrote: one put at its
    // name meanwhile is another's, and stays as it is; the sidecar never tells bytes it does
    // not hold. Never through a link, also one to nothing.
    const std::wstring partial = ferrowin::PartialPath(t.target);
    const bool make = !Exists(partial);
    // The sidecar there (a start over's) names the file the task wrote before this one.
    const std::string wrote_before =
        t.task->partial_key ? KeyText(*t.task->partial_key) : std::string();
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<LONGLONG>(base);
    if (!(make ? MakeNewPartial(t.file, t.target, t.task->partial_key)
               : OpenOwnPartial(t.file, t.target, t.task->partial_key)) ||
        !SetFilePointerEx(t.file.get(), at, nullptr, FILE_BEGIN) || !SetEndOfFile(t.file.get())) {
        if (make)
            DeleteOpenFile(t.file.get());
        t.file.Close();
        t.local_error = true;
        return false;
    }
    sidecar.file = KeyText(*t.task->partial_key);
    if (!ferrowin::WriteSidecar(t.target, sidecar, std::nullopt, wrote_before) ||
        (make && !ferrowin::RenameOpenFile(t.file.get(), partial))) {
        if (make)
            DeleteOpenFile(t.file.get());
        t.file.Close();
        t.local_error = true;
        return false;
    }
    t.task->downloaded = base;
    t.task->file_created = true;
    t.task->origin_used = true;
    t.task->ranges = !http || response == 206 || t.accept_ranges;
    if (size > 0)
        t.task->file_size = size;
    t.decided = true;
    return true;
}

std::size_t Engine::OnWrite(char* data, std::size_t size, std::size_t count, void* context) {
    Transfer& t = *static_cast<Transfer*>(context);
    const std::size_t bytes = size * count;
    if (!t.decided && !t.engine->Decide(t)) {
        return 0;  // ends the transfer; Finish reads why
    }
    if (bytes == 0)
        return 0;
    // Nothing past the range the answer told goes into the file.
    if (t.range_end > 0 && bytes > t.range_end - t.held) {
        t.refused = true;
        return 0;
    }
    if (!t.engine->TakeTokens(bytes)) {
        t.paused = true;
        t.pending = bytes;
        return CURL_WRITEFUNC_PAUSE;
    }
    {
        std::lock_guard<std::mutex> guard(t.engine->lock_);
        if (!t.engine->Current(t)) {
            t.refused = true;
            return 0;
        }
    }
    std::size_t stored = 0;
    const auto store = [&t, &stored](const char* piece, std::size_t count) {
        DWORD written = 0;
        if (!WriteFile(t.file.get(), piece, static_cast<DWORD>(count), &written, nullptr) ||
            written != count) {
            t.local_error = true;
            return false;
        }
        stored += count;
        return true;
    };
    if (t.decoder ? !t.decoder->Feed(data, bytes, store) : !store(data, bytes)) {
        if (!t.local_error)
            t.refused = true;
        return 0;
    }
    t.held += stored;
    t.written += stored;
    std::lock_guard<std::mutex> guard(t.engine->lock_);
    t.task->received += bytes;
    t.task->downloaded += stored;
    if (t.task->state == kStateConnecting)
        t.task->state = kStateReceiving;
    return bytes;
}

namespace {

// Longer coding lists than this are refused rather than kept.
constexpr std::size_t kMaxCodingList = 4096;

void JoinCoding(Transfer& t, std::string& list, const std::string& value) {
    if (t.codings_unreadable || list.size() + value.size() + 1 > kMaxCodingList) {
        t.codings_unreadable = true;
        return;
    }
    list += "," + value;
}

}  // namespace

std::size_t Engine::OnHeader(char* data, std::size_t size, std::size_t count, void* context) {
    Transfer& t = *static_cast<Transfer*>(context);
    const std::size_t bytes = size * count;
    const std::string_view line(data, bytes);
    if (StartsWithNoCase(line, "HTTP/")) {
        t.etag.clear();
        t.last_modified.clear();
        t.encoding.clear();
        t.transfer_coding.clear();
        t.codings_unreadable = false;
        t.content_type.clear();
        t.range_start = -1;
        t.range_last = -1;
        t.range_total = 0;
        t.range_past_any_file = false;
        t.length_unreadable = false;
        t.length_told.clear();
        t.accept_ranges = false;
    } else if (StartsWithNoCase(line, "ETag:")) {
        t.etag = ferrowin::SidecarValue(Trim(line.substr(5)));
    } else if (StartsWithNoCase(line, "Last-Modified:")) {
        // Kept as told: one that names no instant is the same only as its own text, and goes
        // back as told in If-Range, where the server compares the text.
        t.last_modified = ferrowin::SidecarValue(Trim(line.substr(14)));
    } else if (StartsWithNoCase(line, "Content-Encoding:")) {
        JoinCoding(t, t.encoding, Trim(line.substr(17)));
    } else if (StartsWithNoCase(line, "Content-Type:")) {
        t.content_type = Trim(line.substr(13));
    } else if (StartsWithNoCase(line, "Transfer-Encoding:")) {
        JoinCoding(t, t.transfer_coding, Trim(line.substr(18)));
    } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos &&
                                                         StartsWithNoCase(line, "Content-Length") &&
                                                         Trim(line.substr(0, colon)).size() == 14) {
        // Only plain decimal digits of a size a file can have, told once (or told again the
        // same), under the name as written: libcurl takes a length past it for none (a body
        // that is cut short would end as if whole), reads only the leading digits of anything
        // else, keeps the last of two, and passes a name with a blank before its colon by.
        const std::string value = Trim(line.substr(colon + 1));
        if (colon != 14 || (!t.length_told.empty() && t.length_told != value))
            t.length_unreadable = true;
        t.length_told = value;
        const std::string_view largest = "9223372036854775807";
        const bool digits =
            !value.empty() && value.find_first_not_of("0123456789") == std::string::npos;
        const std::string_view significant =
            digits ? std::string_view(value).substr(
                         std::min(value.find_first_not_of('0'), value.size() - 1))
                   : std::string_view();
        if (!digits || significant.size() > largest.size() ||
            (significant.size() == largest.size() && significant > largest))
            t.length_unreadable = true;
    } else if (StartsWithNoCase(line, "Accept-Ranges:")) {
        t.accept_ranges = Trim(line.substr(14)) == "bytes";
    } else if (StartsWithNoCase(line, "Content-Range:")) {
        // "bytes first-last/total"
        const std::string value = Trim(line.substr(14));
        unsigned long long first = 0, last = 0, total = 0;
        if (std::sscanf(value.c_str(), "bytes %llu-%llu/%llu", &first, &last, &total) == 3) {
            t.range_start = static_cast<std::int64_t>(first);
            t.range_last = static_cast<std::int64_t>(last);
            t.range_total = total;
        } else if (std::sscanf(value.c_str(), "bytes %llu-%llu/*", &first, &last) == 2) {
            t.range_start = static_cast<std::int64_t>(first);
            t.range_last = static_cast<std::int64_t>(last);
        } else if (std::sscanf(value.c_str(), "bytes */%llu", &total) == 1) {
            // A 416's: the file's size alone.
            t.range_total = total;
        }
        // A number past the largest a file's size can be (an overflow reads as the largest
        // unsigned one), or a last byte with no size after it, is no place in any file.
        constexpr unsigned long long kLargest = std::numeric_limits<std::int64_t>::max();
        if (first > kLargest || last >= kLargest || total > kLargest) {
            t.range_start = -1;
            t.range_last = -1;
            t.range_total = 0;
            t.range_past_any_file = true;
        }
    }
    return bytes;
}

std::string KeyText(const FileKey& key) {
    return ferrowin::IdentityText(key.volume, key.high, key.low, key.made.dwHighDateTime,
                                  key.made.dwLowDateTime);
}

std::optional<FileKey> KeyOfFile(HANDLE file) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (file == INVALID_HANDLE_VALUE || GetFileInformationByHandle(file, &info) == FALSE)
        return std::nullopt;
    return FileKey{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow,
                   info.ftCreationTime};
}

std::optional<FileKey> KeyOfFileAt(const std::wstring& path) {
    const HANDLE file =
        CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return std::nullopt;
    std::optional<FileKey> key = KeyOfFile(file);
    CloseHandle(file);
    return key;
}

bool IsOwnPartial(const std::wstring& target, const std::optional<FileKey>& key) {
    const std::wstring partial = ferrowin::PartialPath(target);
    if (GetFileAttributesW(partial.c_str()) == INVALID_FILE_ATTRIBUTES)
        return ferrowin::PartialIsPlainOrAbsent(target);
    return key && ferrowin::PartialIsPlainOrAbsent(target) && KeyOfFileAt(partial) == key;
}

bool OpenOwnPartial(File& file, const std::wstring& target, const std::optional<FileKey>& key) {
    // Opened without cutting it, then known by its handle: a file put at the name between a
    // look and the open is never the one changed.
    if (!key || !ferrowin::PartialIsPlainOrAbsent(target) ||
        !file.Open(ferrowin::PartialPath(target), OPEN_EXISTING)) {
        return false;
    }
    if (KeyOfFile(file.get()) != key) {
        file.Close();
        return false;
    }
    return true;
}

bool MakeNewPartial(File& file, const std::wstring& target, std::optional<FileKey>& key) {
    // A name of its own beside the partial file's, made new: one standing there (another's,
    // or what a process ended on the way left) is passed by.
    const std::wstring partial = ferrowin::PartialPath(target);
    for (int n = 0; n < zu::download_files::kNewTextNumbers; ++n) {
        if (file.Open(zu::download_files::NewTextPath(partial, n), CREATE_NEW)) {
            key = KeyOfFile(file.get());
            if (key)
                return true;
            DeleteOpenFile(file.get());
            file.Close();
            return false;
        }
        if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS)
            return false;
    }
    return false;
}

bool DeleteOpenFile(HANDLE file) {
    FILE_DISPOSITION_INFO gone{1};
    return SetFileInformationByHandle(file, FileDispositionInfo, &gone, sizeof gone) != FALSE;
}

bool OpenOwnPartialToMove(File& file, const std::wstring& target,
                          const std::optional<FileKey>& key) {
    if (!key || !ferrowin::PartialIsPlainOrAbsent(target) ||
        !file.OpenToMove(ferrowin::PartialPath(target))) {
        return false;
    }
    if (KeyOfFile(file.get()) != key) {
        file.Close();
        return false;
    }
    return true;
}

bool DeleteOwnPartial(const std::wstring& target, const std::optional<FileKey>& key,
                      std::string_view url) {
    // Known and deleted by one handle: a file put at the name after the look is never the one
    // that goes.
    bool own = !Exists(ferrowin::PartialPath(target)) && ferrowin::PartialIsPlainOrAbsent(target);
    if (File partial; !own && OpenOwnPartialToMove(partial, target, key)) {
        if (!DeleteOpenFile(partial.get()))
            return false;
        own = true;
    }
    // Only the sidecar naming the file the task wrote (or none): another download's stays.
    ferrowin::DeleteSidecar(target, url, key ? KeyText(*key) : std::string());
    return own;
}

}  // namespace strathmere
