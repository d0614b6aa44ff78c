// The statement objects of a `Database`, one per statement-table entry, and the template
// expander that builds their SQL text: "$$" is a "$", "$:name$" a table's stored name,
// "$?n$" the record set's text number n, "$name$" a template variable. Statements run on
// the database's worker thread, one at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/connection.h"
#include "storage/database.h"

namespace storage {

class RecordSet;

// Places of "$?n$" markers: {position in the expanded text, marker number}.
using MarkerList = std::vector<std::pair<std::size_t, int>>;

class StatementTemplate {
  public:
    // Appends the expansion of `text` to `out`. With `markers`, each "$?n$" (n not 0) is
    // recorded at its place; without, markers are dropped.
    static void Expand(const Database& database, std::wstring_view text, std::wstring& out,
                       MarkerList* markers);
};

// What both kinds share: building the text, preparing it, binding a record set's
// parameters, and dropping a prepared statement whose text depends on the record set.
class PreparedStatementBase : public StatementObject {
  public:
    PreparedStatementBase(Database& database, const StatementEntry& entry)
        : database_(database), entry_(entry) {}

    const std::wstring& ExpandedText() const { return expanded_; }
    bool IsPrepared() const { return cursor_.Handle() != nullptr; }

  protected:
    // Builds and prepares the text when nothing is prepared, then binds the parameters.
    bool PrepareAndBind(const RecordSet& recordSet);
    // After a run: a statement with markers is finalized so the next run rebuilds it.
    void EndRun();

    Database& database_;
    StatementEntry entry_;
    std::wstring expanded_;
    MarkerList markers_;
    std::wstring template_;
    // The UTF-16 text bound at each parameter position; the cursor's bindings point into
    // them, so they outlive it.
    std::vector<std::u16string> textBuffers_;
    Statement cursor_;

  private:
    bool BuildText(const RecordSet& recordSet);
    bool Bind(const RecordSet& recordSet);
};

// A statement that returns no rows: the record set receives the changed-row count.
class CommandStatement : public PreparedStatementBase {
  public:
    using PreparedStatementBase::PreparedStatementBase;
    int Run(RecordSet* recordSet) override;
};

// A query: the record set receives its rows and their column count.
class QueryStatement : public PreparedStatementBase {
  public:
    using PreparedStatementBase::PreparedStatementBase;
    int Run(RecordSet* recordSet) override;
};

}  // namespace storage
