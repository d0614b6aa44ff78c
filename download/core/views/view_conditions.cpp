/*
 * Tests tasks against view conditions and writes the same conditions as SQL text. Each condition
 * writes its own alternatives joined by OR. `ConditionList` joins the conditions by AND, wrapping
 * each in parentheses, and the factories build the list for a view type and a category. A mask of
 * 0 writes no text and `ConditionList` skips empty text, which matches `Match` accepting every
 * task for that mask.
 */
#include "download/core/views/view_conditions.h"

namespace download {
namespace {

// Entry k is written for mask bit k, so the order of this table is the bit order.
constexpr const wchar_t* kStatusTexts[] = {
    L"Status=$TS_Unknown$",      L"Status=$TS_StandBy$",   L"Status=$TS_StartWaiting$",
    L"Status=$TS_StartPending$", L"Status=$TS_Started$",   L"Status=$TS_StopPending$",
    L"Status=$TS_Stopped$",      L"Status=$TS_Succeeded$", L"Status=$TS_Failed$",
};
constexpr std::uint32_t kStatusCount = sizeof(kStatusTexts) / sizeof(kStatusTexts[0]);

// The stored forms of "not removed" are 0, -1 and 4294967295; both texts name all of them.
constexpr const wchar_t kInRecycleText[] =
    L"RemovingToRecycleTime<>0 AND RemovingToRecycleTime<>-1 AND "
    L"RemovingToRecycleTime<>$MOCK_VALUE$";
constexpr const wchar_t kNotInRecycleText[] =
    L"RemovingToRecycleTime=0 OR RemovingToRecycleTime=-1 OR "
    L"RemovingToRecycleTime=$MOCK_VALUE$";
// A task without category is stored with -1 or 4294967295.
constexpr const wchar_t kPublicCategoryText[] =
    L"CategoryId = $MOCK_VALUE$ OR CategoryId = -1 OR CategoryId IN (SELECT CategoryId FROM "
    L"$:Category$ WHERE UserName ISNULL OR UserName='')";

// `first` starts true and is cleared here, so " OR " goes only between texts.
void AppendJoined(std::wstring& out, bool& first, const wchar_t* text) {
    if (!first) {
        out += L" OR ";
    }
    out += text;
    first = false;
}

}  // namespace

bool StatusCondition::Match(const IViewTask& task) const {
    if (mask_ == 0) {
        return true;
    }
    const ULONG status = task.GetTaskStatus();
    // status < 32 keeps the shift in range; larger statuses never match a non-zero mask.
    return status < 32 && (mask_ & (1u << status)) != 0;
}

void StatusCondition::AppendSql(std::wstring& out) const {
    bool first = true;
    for (std::uint32_t k = 0; k < kStatusCount; ++k) {
        if ((mask_ & (1u << k)) != 0) {
            AppendJoined(out, first, kStatusTexts[k]);
        }
    }
}

bool RecycleCondition::Match(const IViewTask& task) const {
    if (mask_ == 0) {
        return true;
    }
    const bool inRecycle = IsRecycleTimeSet(task.GetRemovingToRecycleTime());
    return (mask_ & (inRecycle ? kInRecycle : kNotInRecycle)) != 0;
}

// A mask of 3 writes both texts joined by OR.
void RecycleCondition::AppendSql(std::wstring& out) const {
    bool first = true;
    if ((mask_ & kInRecycle) != 0) {
        AppendJoined(out, first, kInRecycleText);
    }
    if ((mask_ & kNotInRecycle) != 0) {
        AppendJoined(out, first, kNotInRecycleText);
    }
}

bool CategoryCondition::Match(const IViewTask& task) const {
    return task.GetTaskCategoryId() == categoryId_;
}

// Written as a decimal number, the same value that `Match` tests for equality.
void CategoryCondition::AppendSql(std::wstring& out) const {
    out += L"CategoryId=";
    out += std::to_wstring(categoryId_);
}

bool PublicCategoryCondition::Match(const IViewTask& task) const {
    return task.GetTaskCategoryId() == kNoCategory || task.IsInPublicCategory();
}

void PublicCategoryCondition::AppendSql(std::wstring& out) const {
    out += kPublicCategoryText;
}

bool ConditionList::Match(const IViewTask& task) const {
    for (const auto& condition : conditions_) {
        if (!condition->Match(task)) {
            return false;
        }
    }
    return true;
}

// The parentheses keep each condition's ORs inside it once the conditions are joined by AND. "1"
// keeps the WHERE text non-empty when nothing was written.
void ConditionList::AppendSql(std::wstring& out) const {
    bool appended = false;
    std::wstring text;
    for (const auto& condition : conditions_) {
        text.clear();
        condition->AppendSql(text);
        if (text.empty()) {
            continue;
        }
        if (appended) {
            out += L" AND ";
        }
        out += L"(";
        out += text;
        out += L")";
        appended = true;
    }
    if (!appended) {
        out += L"1";
    }
}

std::unique_ptr<ConditionList> CreateViewConditions(std::int32_t viewType) {
    auto list = std::make_unique<ConditionList>();
    // Adds the recycle condition, then the status condition only when `withStatus` is set.
    const auto add = [&](std::uint32_t recycle, std::uint32_t status, bool withStatus) {
        list->Add(std::make_unique<RecycleCondition>(recycle));
        if (withStatus) {
            list->Add(std::make_unique<StatusCondition>(status));
        }
    };
    switch (viewType) {
        case 0:
            // 0x1FF sets bits 0 to 8, every status text. 0x17E clears bits 0 and 7, leaving out
            // TS_Unknown and TS_Succeeded. 0x80 is bit 7 alone, TS_Succeeded.
            add(RecycleCondition::kNotInRecycle, 0x1FF, true);
            break;
        case 1:
            add(RecycleCondition::kNotInRecycle, 0x17E, true);
            break;
        case 2:
            add(RecycleCondition::kNotInRecycle, 0x80, true);
            break;
        case 3:
            // The recycle-bin view filters on the recycle time only.
            add(RecycleCondition::kInRecycle, 0, false);
            break;
        default:
            break;
    }
    return list;
}

// Every list gets a category condition; an unknown view type gives a list holding only that
// condition.
std::unique_ptr<ConditionList> CreateViewConditions(std::int32_t viewType,
                                                    std::uint32_t categoryId) {
    auto list = CreateViewConditions(viewType);
    if (categoryId != kNoCategory) {
        list->Add(std::make_unique<CategoryCondition>(categoryId));
    } else {
        list->Add(std::make_unique<PublicCategoryCondition>());
    }
    return list;
}

}  // namespace download
