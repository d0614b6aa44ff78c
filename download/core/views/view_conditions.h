// The filter of a category view: a list of conditions, tested on one task in memory
// (`Match`) and written as the WHERE text of the view's task query (`AppendSql`; dollar-framed
// variables left for the statement expander). A view type picks the list; the view adds its
// category condition.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "download/core/base/view_task.h"

namespace download {

class ViewCondition {
  public:
    virtual ~ViewCondition() = default;
    virtual bool Match(const IViewTask& task) const = 0;
    virtual void AppendSql(std::wstring& out) const = 0;
};

// Bit k of the mask stands for task status k (0 to 8); a mask of 0 accepts every task.
class StatusCondition final : public ViewCondition {
  public:
    explicit StatusCondition(std::uint32_t mask) : mask_(mask) {}
    bool Match(const IViewTask& task) const override;
    void AppendSql(std::wstring& out) const override;

  private:
    std::uint32_t mask_;
};

// Bit 0: in the recycle bin; bit 1: not in it. A mask of 0 accepts every task.
class RecycleCondition final : public ViewCondition {
  public:
    static constexpr std::uint32_t kInRecycle = 1;
    static constexpr std::uint32_t kNotInRecycle = 2;
    explicit RecycleCondition(std::uint32_t mask) : mask_(mask) {}
    bool Match(const IViewTask& task) const override;
    void AppendSql(std::wstring& out) const override;

  private:
    std::uint32_t mask_;
};

class CategoryCondition final : public ViewCondition {
  public:
    explicit CategoryCondition(std::uint32_t categoryId) : categoryId_(categoryId) {}
    bool Match(const IViewTask& task) const override;
    void AppendSql(std::wstring& out) const override;

  private:
    std::uint32_t categoryId_;
};

// Tasks without a category or in a category without user name.
class PublicCategoryCondition final : public ViewCondition {
  public:
    bool Match(const IViewTask& task) const override;
    void AppendSql(std::wstring& out) const override;
};

class ConditionList {
  public:
    virtual ~ConditionList() = default;

    void Add(std::unique_ptr<ViewCondition> condition) {
        conditions_.push_back(std::move(condition));
    }
    // True when every condition accepts the task (an empty list accepts all).
    bool Match(const IViewTask& task) const;
    // Each non-empty condition text in parentheses, joined by " AND "; "1" when none.
    void AppendSql(std::wstring& out) const;

  private:
    std::vector<std::unique_ptr<ViewCondition>> conditions_;
};

// The conditions of view type `viewType` (0 all, 1 downloading, 2 completed, 3 recycle bin;
// any other type an empty list).
std::unique_ptr<ConditionList> CreateViewConditions(std::int32_t viewType);

// The list of a view: its type's conditions and its category's (`kNoCategory` for an
// aggregate view or the root: the public-category condition).
std::unique_ptr<ConditionList> CreateViewConditions(std::int32_t viewType,
                                                    std::uint32_t categoryId);

}  // namespace download
