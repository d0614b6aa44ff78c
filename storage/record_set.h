// One bound statement and its result: the statement id, the parameters to bind, the texts
// that replace the statement's "$?n$" markers, and what a run leaves behind (run status,
// changed rows, result rows and their column count). Filled by a command on its thread and
// read back by the same command; not shared between threads at once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "storage/variant.h"

namespace storage {

class StatementRow;

class RecordSet {
  public:
    explicit RecordSet(std::uint32_t statementId) : statementId_(statementId) {}
    RecordSet(const RecordSet&) = delete;
    RecordSet& operator=(const RecordSet&) = delete;
    virtual ~RecordSet() = default;

    std::uint32_t StatementId() const { return statementId_; }

    ParameterList& Parameters() { return parameters_; }
    const ParameterList& Parameters() const { return parameters_; }

    // Text that replaces marker `number` ("$?number$") of the statement's text.
    void SetMarkerText(int number, std::wstring text) { markers_[number] = std::move(text); }
    const std::wstring* GetMarkerText(int number) const {
        const auto it = markers_.find(number);
        return it != markers_.end() ? &it->second : nullptr;
    }

    std::size_t RowCount() const { return rows_.size(); }
    // Row `index`, or null outside 0 to RowCount() - 1.
    const ParameterList* GetRow(std::size_t index) const {
        return index < rows_.size() ? rows_[index].get() : nullptr;
    }
    void AppendRow(std::unique_ptr<ParameterList> row) { rows_.push_back(std::move(row)); }
    // Takes each result row as the statement reads it: by default as a row of values kept
    // until the run ends. A record set that copies what it keeps itself (into a `RowRun`,
    // say) overrides this; its RowCount then stays 0.
    virtual void ReadRow(const StatementRow& row);
    // Drops the rows read so far (a statement about to run again).
    virtual void ClearRows() { rows_.clear(); }

    // Nonzero when the last run succeeded.
    int RunStatus() const { return runStatus_; }
    void SetRunStatus(int status) { runStatus_ = status; }
    int Changes() const { return changes_; }
    void SetChanges(int changes) { changes_ = changes; }
    int ColumnCount() const { return columnCount_; }
    void SetColumnCount(int count) { columnCount_ = count; }

  private:
    std::uint32_t statementId_;
    ParameterList parameters_;
    std::map<int, std::wstring> markers_;
    std::vector<std::unique_ptr<ParameterList>> rows_;
    int runStatus_ = 0;
    int changes_ = 0;
    int columnCount_ = 0;
};

}  // namespace storage
