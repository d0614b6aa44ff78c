/*
 * Reads the coding headers for the body decoder: ListItems splits a comma list into trimmed,
 * lower-case items, and each other function builds on it. CodingOf sorts a Content-Encoding list
 * into plain, gzip, deflate or other, KeptAsSent tells from a file name or media type whether a
 * gzip body is the stored file, and PlainTransfer accepts only "chunked" transfer codings.
 */
#include "body_decoder.h"

#include <algorithm>
#include <cctype>

#include "transfer.h"

namespace strathmere {

std::vector<std::string> ListItems(std::string_view list) {
    std::vector<std::string> items;
    while (!list.empty()) {
        // find gives npos when no comma is left; min turns that into the list's end, so the last
        // item is taken whole.
        const std::size_t comma = std::min(list.find(','), list.size());
        std::string item = Trim(list.substr(0, comma));
        for (char& c : item)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (!item.empty())
            items.push_back(std::move(item));
        // For a last item without a comma, comma + 1 passes the end, so min clamps it: "gzip"
        // removes 4 of 4 characters and the loop ends.
        list.remove_prefix(std::min(comma + 1, list.size()));
    }
    return items;
}

Coding CodingOf(std::string_view list) {
    std::vector<std::string> codings = ListItems(list);
    // "identity, gzip" leaves {"gzip"}, giving kGzip; "gzip, br" leaves two items, giving kOther.
    std::erase(codings, "identity");
    if (codings.empty())
        return Coding::kPlain;
    if (codings.size() > 1)
        return Coding::kOther;
    if (codings[0] == "gzip" || codings[0] == "x-gzip")
        return Coding::kGzip;
    return codings[0] == "deflate" ? Coding::kDeflate : Coding::kOther;
}

bool KeptAsSent(Coding coding, std::string_view file_name, std::string_view content_type) {
    if (coding != Coding::kGzip)
        return false;
    std::string name(file_name);
    // Lower-cased so that "ARCHIVE.GZ" matches ".gz".
    for (char& c : name)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Names that say the file is gzip-compressed as stored: gzip itself and the compressed
    // forms of drawing formats.
    static constexpr std::string_view kGzipNames[] = {".gz", ".tgz", ".svgz", ".emz", ".wmz"};
    if (std::any_of(std::begin(kGzipNames), std::end(kGzipNames),
                    [&](std::string_view end) { return name.ends_with(end); }))
        return true;
    // The media type without its parameters.
    const std::vector<std::string> type = ListItems(content_type.substr(0, content_type.find(';')));
    static constexpr std::string_view kGzipTypes[] = {"application/gzip", "application/x-gzip",
                                                      "application/x-tgz"};
    return type.size() == 1 &&
           std::find(std::begin(kGzipTypes), std::end(kGzipTypes), type[0]) != std::end(kGzipTypes);
}

bool PlainTransfer(std::string_view list) {
    const std::vector<std::string> codings = ListItems(list);
    // all_of is true for an empty list, so a missing header counts as plain.
    return std::all_of(codings.begin(), codings.end(),
                       [](const std::string& coding) { return coding == "chunked"; });
}

}  // namespace strathmere
