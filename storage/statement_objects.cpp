/*
 * Turns a statement-table entry into a prepared SQLite statement and runs it for a record set.
 * PrepareAndBind builds the text once through Expand; text with "$?n$" markers is kept as a
 * template with marker places, each run splices in the record set's texts, and EndRun closes the
 * cursor so the next run prepares again. Bind then sets the parameters, and each Run stores
 * changes or rows and a status in the record set.
 */
#include "storage/statement_objects.h"

#include <sqlite3.h>

#include <cwchar>
#include <memory>

#include "storage/record_set.h"
#include "storage/row_run.h"
#include "storage/sqlite_text.h"

namespace storage {
namespace {

// Leading decimal number of the text, as _wtoi reads it (0 without digits).
int ReadMarkerNumber(std::wstring_view text) {
    // wcstol needs a terminated string, so the view is copied; text without leading digits gives
    // 0, which Expand treats as no marker.
    const std::wstring copy(text);
    return static_cast<int>(std::wcstol(copy.c_str(), nullptr, 10));
}

const TemplateVariable* FindVariable(const TemplateVariable* variables, std::wstring_view name) {
    // The variable array ends at an entry with a null name; a null array finds nothing.
    for (const TemplateVariable* v = variables; v != nullptr && v->name != nullptr; ++v) {
        if (name == v->name) {
            return v;
        }
    }
    return nullptr;
}

}  // namespace

void StatementTemplate::Expand(const Database& database, std::wstring_view text, std::wstring& out,
                               MarkerList* markers) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t open = text.find(L'$', pos);
        const std::size_t close =
            open == std::wstring_view::npos ? open : text.find(L'$', open + 1);
        // A "$" without a closing "$", or no "$" at all, ends expansion with the rest copied
        // unchanged, e.g. "a$b" stays "a$b".
        if (close == std::wstring_view::npos) {
            out.append(text.substr(pos));
            return;
        }
        out.append(text.substr(pos, open - pos));
        const std::wstring_view name = text.substr(open + 1, close - open - 1);
        pos = close + 1;
        if (name.empty()) {
            out.push_back(L'$');
        } else if (name.front() == L'?') {
            const int number = ReadMarkerNumber(name.substr(1));
            // The marker writes nothing; only its place in the output is recorded, e.g. "x=$?2$;"
            // gives the output "x=;" and the marker {2, 2}.
            if (number != 0 && markers != nullptr) {
                markers->emplace_back(out.size(), number);
            }
        } else if (name.front() == L':') {
            const std::wstring table(name.substr(1));
            const auto& names = database.TableNames();
            const auto it = names.find(table);
            out.append(it != names.end() ? it->second : table);
        } else if (const TemplateVariable* v = FindVariable(database.TemplateVariables(), name)) {
            // Kind 0 holds a number, written in decimal; any other kind holds text, and null text
            // writes nothing.
            if (v->kind == 0) {
                out.append(std::to_wstring(v->value.number));
            } else if (v->value.text != nullptr) {
                out.append(v->value.text);
            }
        }
    }
}

bool PreparedStatementBase::BuildText(const RecordSet& recordSet) {
    expanded_.clear();
    // An empty marker list means a first build or a text without markers; either way the entry's
    // SQL is expanded, and text without markers is final as it stands.
    if (markers_.empty()) {
        StatementTemplate::Expand(database_, entry_.sql, expanded_, &markers_);
        if (markers_.empty()) {
            return true;
        }
        template_ = std::move(expanded_);
        expanded_.clear();
    }
    std::size_t from = 0;
    // Markers lie in output order, so each template slice runs from the previous marker's place to
    // this one; the record set's text is expanded without markers, so any "$?n$" in it is dropped.
    for (const auto& [position, number] : markers_) {
        const std::wstring* text = recordSet.GetMarkerText(number);
        if (text == nullptr) {
            expanded_.clear();
            return false;
        }
        expanded_.append(template_, from, position - from);
        StatementTemplate::Expand(database_, *text, expanded_, nullptr);
        from = position;
    }
    expanded_.append(template_, from, std::wstring::npos);
    return true;
}

bool PreparedStatementBase::Bind(const RecordSet& recordSet) {
    sqlite3_stmt* stmt = cursor_.Handle();
    const ParameterList& parameters = recordSet.Parameters();
    // A parameter that this run leaves out must not keep the previous run's value; when the
    // run binds every parameter, each one is replaced anyway.
    if (parameters.Count() < static_cast<std::size_t>(sqlite3_bind_parameter_count(stmt))) {
        sqlite3_clear_bindings(stmt);
    }
    // Bound text stays in these buffers (SQLite does not copy it) until the next run.
    if (textBuffers_.size() < parameters.Count()) {
        textBuffers_.resize(parameters.Count());
    }
    for (std::size_t i = 0; i < parameters.Count(); ++i) {
        const Variant* value = parameters.At(i);
        if (value == nullptr) {
            return false;
        }
        const int index = static_cast<int>(i) + 1;
        int rc = SQLITE_OK;
        switch (value->GetType()) {
            case Variant::kNull:
                rc = sqlite3_bind_null(stmt, index);
                break;
            case Variant::kInt32:
                rc = sqlite3_bind_int(stmt, index, value->GetInt32());
                break;
            case Variant::kInt64:
                rc = sqlite3_bind_int64(stmt, index, value->GetInt64());
                break;
            case Variant::kDouble:
                rc = sqlite3_bind_double(stmt, index, value->GetDouble());
                break;
            case Variant::kText: {
                // The terminating zero unit is part of the stored value; stored files
                // rely on it. An empty text is stored empty.
                std::size_t length = 0;
                const wchar_t* text = value->GetString(&length);
                std::u16string& buffer = textBuffers_[i];
                buffer.clear();
                AppendUtf16(std::wstring_view(text, length), buffer);
                // The byte count covers the terminating unit: "ab" is 2 units, giving 6 bytes; an
                // empty text gives 0 bytes.
                const int bytes = buffer.empty() ? 0 : static_cast<int>(buffer.size() * 2 + 2);
                rc = sqlite3_bind_text16(stmt, index, buffer.c_str(), bytes, SQLITE_STATIC);
                break;
            }
            case Variant::kBlob: {
                std::size_t length = 0;
                const std::uint8_t* bytes = value->GetBlob(&length);
                // SQLITE_TRANSIENT makes SQLite copy the blob, so unlike text it needs no buffer
                // kept here.
                rc = length == 0 ? sqlite3_bind_blob(stmt, index, nullptr, 0, SQLITE_TRANSIENT)
                                 : sqlite3_bind_blob(stmt, index, bytes, static_cast<int>(length),
                                                     SQLITE_TRANSIENT);
                break;
            }
        }
        if (rc != SQLITE_OK) {
            return false;
        }
    }
    return true;
}

bool PreparedStatementBase::PrepareAndBind(const RecordSet& recordSet) {
    if (!IsPrepared()) {
        sqlite3* db = database_.Handle();
        if (!BuildText(recordSet) || db == nullptr) {
            return false;
        }
        const std::u16string text = ToUtf16(expanded_);
        sqlite3_stmt* stmt = nullptr;
        const int rc = sqlite3_prepare16_v2(db, text.c_str(), -1, &stmt, nullptr);
        if (rc != SQLITE_OK || stmt == nullptr) {
            sqlite3_finalize(stmt);
            return false;
        }
        cursor_.Attach(db, stmt, rc);
    }
    // A failed bind ends the run, so a statement built from markers is closed and the next run
    // prepares it anew.
    if (!Bind(recordSet)) {
        EndRun();
        return false;
    }
    return true;
}

void PreparedStatementBase::EndRun() {
    if (!markers_.empty()) {
        cursor_.Close();
    }
}

int CommandStatement::Run(RecordSet* recordSet) {
    if (recordSet == nullptr || !PrepareAndBind(*recordSet)) {
        return 0;
    }
    sqlite3_stmt* stmt = cursor_.Handle();
    int status = 0;
    // Status is 1 only when the step reaches SQLITE_DONE and the reset succeeds; the change count
    // is read from the connection right after the step.
    if (sqlite3_step(stmt) == SQLITE_DONE) {
        recordSet->SetChanges(sqlite3_changes(database_.Handle()));
        status = sqlite3_reset(stmt) == SQLITE_OK ? 1 : 0;
    } else {
        sqlite3_reset(stmt);
    }
    recordSet->SetRunStatus(status);
    EndRun();
    return status;
}

int QueryStatement::Run(RecordSet* recordSet) {
    if (recordSet == nullptr || !PrepareAndBind(*recordSet)) {
        return 0;
    }
    sqlite3_stmt* stmt = cursor_.Handle();
    const auto finish = [&](int status) {
        recordSet->SetRunStatus(status);
        EndRun();
        return status;
    };
    // A false step ends the run with status 0, both here and inside the row loop.
    if (!cursor_.Step()) {
        return finish(0);
    }
    const int statementColumns = sqlite3_column_count(stmt);
    // A negative resultColumns means all of the statement's columns; zero or more than the
    // statement has fails the run, e.g. 3 wanted from a 2-column statement.
    int count = entry_.resultColumns;
    if (count < 0) {
        count = statementColumns;
    }
    if (count <= 0 || count > statementColumns) {
        sqlite3_reset(stmt);
        return finish(0);
    }
    cursor_.SetColumnCount(count);
    while (!cursor_.Eof()) {
        recordSet->ReadRow(StatementRow(stmt, count));
        if (!cursor_.Step()) {
            return finish(0);
        }
    }
    recordSet->SetColumnCount(count);
    // The record set gets the column count only after every row is read; the status is 1 even when
    // this reset fails.
    if (sqlite3_reset(stmt) == SQLITE_OK) {
        cursor_.SetColumnCount(-1);
    }
    return finish(1);
}

}  // namespace storage
