// Tab-separated data files: records ended by a line feed, fields separated by a tab, fields in
// UTF-8. CBufferParse splits a buffer into records of wide fields; the Lua global object
// "Velmora.Software.BufferParse.Obj" reads a file of the virtual file system into a Lua array
// of records. User-interface thread (the native parser may be used on any one thread).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "zulrt.h"

class CBufferParse {
  public:
    // A field keeps at most this many bytes; the rest of a longer field is dropped.
    static constexpr std::size_t kMaxFieldBytes = 1023;

    using Record = std::vector<std::wstring>;

    CBufferParse() = default;
    virtual ~CBufferParse() = default;
    CBufferParse(const CBufferParse&) = delete;
    CBufferParse& operator=(const CBufferParse&) = delete;

    // What the records of a buffer may cost (held here and as Lua tables), in bytes: this much
    // plus so many for each byte of the buffer. Every record and field is charged what it takes
    // whatever its length, so a file of empty records cannot make far more than it holds.
    static constexpr std::size_t kBudgetBase = 4u << 20;
    static constexpr std::size_t kBudgetPerByte = 64;
    static constexpr std::size_t kRecordCost = 120;
    static constexpr std::size_t kFieldCost = 64;

    // Appends the records of the buffer; bytes after the last line feed are dropped. 1 after
    // parsing; 0, with nothing appended, when the buffer is null or empty or its records would
    // cost more than its budget.
    virtual int Parse(const char* buffer, std::size_t length);
    // Empties the records; 1.
    int Clear();
    // 1 and a copy of the record at the zero-based index, or 0 when there is none.
    int GetSection(std::size_t index, Record& record) const;

    const std::vector<Record>& Records() const { return records_; }

    static void Register(ZULRT_ENV env);

  private:
    std::vector<Record> records_;
};
