// The download manager's COM-style interfaces: the manager `ITessary`, the event sinks it and
// its category manager fire, the enumerators, the storage transaction, and the task,
// category and view interfaces as far as the manager hands them out. Every slot returns an
// HRESULT; texts going in are null-terminated wide strings, texts coming out new BSTRs.
#pragma once

#include <cstdint>

#include "platform/com.h"

namespace download {

class CCategoryMgr;

// Answer of AttachEvent / DetachEvent when no sink list is concerned with the sink.
inline constexpr HRESULT kNoSinkListConcerned = static_cast<HRESULT>(0x84010004u);
// Answer of an enumerator that reached its end before handing out or skipping n entries.
inline constexpr HRESULT kEnumEnd = static_cast<HRESULT>(0x84010001u);
// Answer of a storage transaction's Rollback when something written since its Begin is a row
// that a live object or a download stands behind (a task's, a category's or a view's row, or a
// stored task placed as a live object): nothing is taken back and the transaction stays begun.
inline constexpr HRESULT kRollbackRefused = static_cast<HRESULT>(0x84010040u);

DEFINE_GUID(CLSID_Tessary, 0x6F2AE515, 0x9A53, 0x4A40, 0x92, 0x14, 0x00, 0xD7, 0x63, 0xCE, 0xE8,
            0x15);
DEFINE_GUID(IID_ITessary, 0x477745E2, 0x1AD2, 0x4341, 0xB4, 0xAA, 0xCB, 0x85, 0xF7, 0x8F, 0x00,
            0xE1);
DEFINE_GUID(IID_ITask, 0x421C67D1, 0xFB22, 0x40A3, 0xB2, 0x3D, 0x99, 0x5D, 0x53, 0x38, 0x17, 0x9D);
DEFINE_GUID(IID_IP2spTask, 0x37C5EFF1, 0x4247, 0x4BC5, 0x88, 0x9C, 0x6D, 0x48, 0x6F, 0x15, 0x46,
            0x5D);
DEFINE_GUID(IID_ICategory, 0xAAD8BD0A, 0x2072, 0x4AFB, 0x84, 0x7C, 0x19, 0x66, 0x9A, 0x66, 0x78,
            0xF9);
DEFINE_GUID(IID_ICategoryView, 0xAFA65C54, 0xB8BF, 0x4FE7, 0xB1, 0x39, 0x34, 0xE5, 0x74, 0x13, 0xAB,
            0x50);
DEFINE_GUID(IID_ICategoryViewDescription, 0x64AB2AC2, 0x49A2, 0x4930, 0xBE, 0x56, 0x6B, 0xBA, 0x13,
            0xBA, 0xBC, 0x96);
DEFINE_GUID(IID_ICategoryViewSubsetFilter, 0x99B052FE, 0x4967, 0x4185, 0xA7, 0x67, 0x0F, 0xDD, 0x98,
            0xA9, 0x89, 0xBD);
DEFINE_GUID(IID_ICategoryViewSubsetFilter2, 0xD01DB424, 0xC962, 0x46DE, 0x89, 0x0B, 0xAE, 0xA4,
            0x6A, 0x24, 0x98, 0x0F);
DEFINE_GUID(IID_ICategoryMovingFileTaskInserter, 0x5C0E8A31, 0x7B42, 0x4D9E, 0x9A, 0x1F, 0x3E, 0x62,
            0xB8, 0x04, 0xD1, 0x57);
DEFINE_GUID(IID_ICategoryMgr, 0x1B01C311, 0xA054, 0x400B, 0xAA, 0xC0, 0x81, 0xFA, 0x0E, 0xFB, 0xFB,
            0x75);
DEFINE_GUID(IID_IEnumTask, 0xA5E30928, 0xBF5B, 0x42A3, 0xB0, 0x13, 0x96, 0x05, 0x9E, 0x19, 0x48,
            0x2B);
DEFINE_GUID(IID_IEnumCategory, 0x31181AB1, 0x7D8B, 0x4955, 0x89, 0xE0, 0xE9, 0x5C, 0xAF, 0xD2, 0xED,
            0x92);
DEFINE_GUID(IID_IEnumCategoryView, 0xC98A86FB, 0x1FE2, 0x4322, 0x8D, 0x6A, 0xF7, 0x6B, 0xF3, 0x36,
            0xFF, 0x69);
DEFINE_GUID(IID_IStorageTransaction, 0x863E51AB, 0x2575, 0x4CAA, 0xB2, 0x05, 0x48, 0xDF, 0x9C, 0xA9,
            0x46, 0xBC);
DEFINE_GUID(IID_IUrlInfo, 0x56B3998E, 0x76E9, 0x4E11, 0xBB, 0xB6, 0xC3, 0x12, 0xA2, 0x02, 0x31,
            0xC1);
DEFINE_GUID(IID_IUrlInfoSetting, 0xD7BE4BFA, 0x315F, 0x491A, 0xA6, 0xB3, 0xDE, 0x3B, 0x1E, 0x5A,
            0x9E, 0x64);
DEFINE_GUID(IID_IProxyInfo, 0xDFACED8A, 0xCC60, 0x47EA, 0x9C, 0xC8, 0x8D, 0xD1, 0x18, 0x9D, 0x25,
            0x0E);
DEFINE_GUID(IID_ITaskStatusDetail, 0xAA301743, 0x1CED, 0x4F47, 0xA6, 0xF1, 0x6E, 0x81, 0x47, 0x77,
            0xD1, 0x71);
DEFINE_GUID(IID_IP2spTaskStatusDetail, 0x41E75745, 0xECD7, 0x41B5, 0xB6, 0x7D, 0x34, 0xDE, 0x49,
            0xDC, 0x99, 0x66);
DEFINE_GUID(IID_IProxyInfoSetting, 0x8BAFFA5C, 0x1875, 0x4211, 0x98, 0xCC, 0x68, 0xC1, 0x2B, 0x49,
            0x79, 0x4B);

DEFINE_GUID(IID_ITessaryEvent, 0xE874C1C7, 0x5D5A, 0x48E2, 0x89, 0xEF, 0x48, 0x2B, 0xC9, 0xCD, 0xC9,
            0xCD);
DEFINE_GUID(IID_ITaskEvent, 0xF2133D9C, 0xCFF1, 0x47F1, 0xBC, 0x85, 0x19, 0x1A, 0x28, 0x80, 0xF5,
            0x3E);
DEFINE_GUID(IID_ITaskStatusDetailEvent, 0x718584BC, 0x309C, 0x42CD, 0x8C, 0xEC, 0x7E, 0x01, 0x14,
            0xC9, 0xF0, 0xD0);
DEFINE_GUID(IID_IP2spTaskEvent, 0xD597EF90, 0xACE9, 0x4B26, 0x97, 0x93, 0x7C, 0x96, 0x84, 0xC0,
            0x61, 0xBA);
DEFINE_GUID(IID_IP2spTaskStatusDetailEvent, 0x52A3D3ED, 0x1FDC, 0x4E75, 0x94, 0x5E, 0x29, 0xF2,
            0x00, 0x5A, 0xE0, 0x9A);
DEFINE_GUID(IID_ILoadTaskEvent, 0xFFFD7938, 0x85E9, 0x4517, 0x96, 0xC9, 0x47, 0xBA, 0x44, 0x99,
            0x86, 0x81);
DEFINE_GUID(IID_ICategoryMgrEvent, 0x12B850EB, 0x5A1E, 0x4C89, 0x95, 0xDE, 0x54, 0x24, 0x09, 0xBF,
            0xB0, 0xFF);
DEFINE_GUID(IID_ICategoryEvent, 0x60E853A5, 0x23FC, 0x47E2, 0x88, 0xD1, 0xA3, 0x5D, 0xED, 0x24,
            0xC3, 0xB9);
DEFINE_GUID(IID_ICategoryViewEvent, 0x54038ABA, 0x2B40, 0x4782, 0x8C, 0x46, 0x4C, 0x82, 0x13, 0x52,
            0x22, 0x3D);
DEFINE_GUID(IID_ISortTaskEvent, 0x9E6B7CF6, 0x215F, 0x426B, 0x96, 0x1B, 0x97, 0x33, 0x1F, 0x57,
            0x33, 0xA4);
DEFINE_GUID(IID_ISubsetFilterEvent, 0x2E152CC8, 0xF825, 0x44CA, 0xB8, 0x39, 0xB6, 0x43, 0xF5, 0x32,
            0x5A, 0xD7);
DEFINE_GUID(IID_ISubsetFilter2Event, 0xE0854016, 0xCC2A, 0x4C3B, 0x82, 0x9E, 0x68, 0x0F, 0x76, 0x6C,
            0x84, 0x1F);
DEFINE_GUID(IID_ILoadInitiallyEvent, 0x3B12B65D, 0xFEC7, 0x48B9, 0xAB, 0x16, 0xB6, 0xC4, 0x59, 0x2B,
            0x2D, 0xEE);

struct ITaskStatusDetail;
struct ICategory;
struct IProxyInfo;

// A download task as the manager hands it out (slots 3-44). Is methods answer S_OK for yes
// and S_FALSE for no.
struct ITask : IUnknown {
    STDMETHOD(GetId)(LONGLONG* id) PURE;
    STDMETHOD(GetType)(ULONG* type) PURE;
    STDMETHOD(GetStatus)(ULONG* status) PURE;
    STDMETHOD(SetUserRead)(BOOL read) PURE;
    STDMETHOD(IsUserRead)() PURE;
    STDMETHOD(Start)() PURE;
    STDMETHOD(Stop)() PURE;
    STDMETHOD(IsInRecycle)() PURE;
    STDMETHOD(RemoveToRecycle)() PURE;
    STDMETHOD(RecoverFromRecycle)() PURE;
    STDMETHOD(IsDestroyed)() PURE;
    STDMETHOD(IsBackground)() PURE;
    STDMETHOD(SetBackground)(BOOL background) PURE;
    STDMETHOD(GetUrl)(BSTR* out) PURE;
    STDMETHOD(GetReferenceUrl)(BSTR* out) PURE;
    // 20 bytes.
    STDMETHOD(GetCid)(BYTE* out) PURE;
    STDMETHOD(GetGcid)(BYTE* out) PURE;
    STDMETHOD(GetStatusDetail)(ITaskStatusDetail** out) PURE;
    STDMETHOD(Commit)() PURE;
    STDMETHOD(IsCommited)() PURE;
    STDMETHOD(GetSavePath)(BSTR* out) PURE;
    STDMETHOD(SetSavePath)(const wchar_t* path) PURE;
    STDMETHOD(GetName)(BSTR* out) PURE;
    STDMETHOD(SetDescription)(const wchar_t* text) PURE;
    STDMETHOD(GetDescription)(BSTR* out) PURE;
    STDMETHOD(IsContinuable)() PURE;
    // Seconds since 1970.
    STDMETHOD(GetCreationTime)(LONGLONG* out) PURE;
    STDMETHOD(GetCompletionTime)(LONGLONG* out) PURE;
    STDMETHOD(GetRemovingToRecycleTime)(LONGLONG* out) PURE;
    STDMETHOD(Rename)(const wchar_t* name) PURE;
    STDMETHOD(Restart)() PURE;
    STDMETHOD(GetFailureErrorCode)(ULONG* out) PURE;
    STDMETHOD(GetUrlLevel)(ULONG* out) PURE;
    STDMETHOD(SetOpenOnComplete)(ULONG value) PURE;
    STDMETHOD(GetOpenOnComplete)(ULONG* out) PURE;
    // `slots`: bit i names proxy slot i (1 to 1023); a null proxy clears.
    STDMETHOD(SetProxy)(ULONG slots, IProxyInfo* proxy) PURE;
    STDMETHOD(GetProxy)(ULONG slots, IProxyInfo** out) PURE;
    STDMETHOD(SetUserData)(REFGUID dataId, const wchar_t* name, const VARIANT* value) PURE;
    STDMETHOD(GetUserData)(REFGUID dataId, const wchar_t* name, VARIANT* out) PURE;
    STDMETHOD(GetCategory)(ICategory** out) PURE;
    STDMETHOD(SetSpecialType)(LONG value) PURE;
    STDMETHOD(GetSpecialType)(LONG* out) PURE;
};

// A task fetched from servers and peers (slots 45-62 after those of ITask).
struct IP2spTask : ITask {
    STDMETHOD(SetFileName)(const wchar_t* name, LONG extra, BOOL force) PURE;
    STDMETHOD(SetResourceUsageStrategy)(ULONG value) PURE;
    STDMETHOD(GetResourceUsageStrategy)(ULONG* out) PURE;
    STDMETHOD(SetResourceReportStrategy)(ULONG value) PURE;
    STDMETHOD(GetResourceReportStrategy)(ULONG* out) PURE;
    STDMETHOD(SetCookie)(const wchar_t* cookie) PURE;
    STDMETHOD(GetCookie)(BSTR* out) PURE;
    STDMETHOD(SetOriginResourceThreadCount)(ULONG first, ULONG second) PURE;
    STDMETHOD(GetOriginResourceThreadCount)(ULONG* first, ULONG* second) PURE;
    STDMETHOD(SetFileNameFixed)(BOOL fixed) PURE;
    STDMETHOD(IsFileNameFixed)() PURE;
    STDMETHOD(SetRetryTime)(ULONG seconds) PURE;
    STDMETHOD(GetRetryTime)(ULONG* out) PURE;
    STDMETHOD(SetJudgeDownloadFailIgnoreRecvByte)(ULONG value) PURE;
    STDMETHOD(GetJudgeDownloadFailIgnoreRecvByte)(ULONG* out) PURE;
    STDMETHOD(SetOriginRequestHeader)(const wchar_t* header) PURE;
    STDMETHOD(GetOriginRequestHeader)(BSTR* out) PURE;
    STDMETHOD(ChangeUrl)(const wchar_t* url, const wchar_t* referenceUrl) PURE;
};

// The running figures of a task (slots 3-13). IsFileCreated answers 1 for a created file.
struct ITaskStatusDetail : IUnknown {
    STDMETHOD(GetTask)(ITask** out) PURE;
    STDMETHOD(GetReceiveSize)(ULONGLONG* out) PURE;
    STDMETHOD(GetSendSize)(ULONGLONG* out) PURE;
    STDMETHOD(GetTotalReceiveValidSize)(ULONGLONG* out) PURE;
    STDMETHOD(GetTotalSendSize)(ULONGLONG* out) PURE;
    STDMETHOD(GetDownloadSpeed)(ULONG* out) PURE;
    STDMETHOD(GetUploadSpeed)(ULONG* out) PURE;
    STDMETHOD(GetResourceSize)(ULONGLONG* out) PURE;
    STDMETHOD(IsFileCreated)() PURE;
    STDMETHOD(GetDownloadingPeriod)(ULONGLONG* out) PURE;
    STDMETHOD(GetRemainderPeriod)(ULONGLONG* out) PURE;
};

// Slots 14-21.
struct IP2spTaskStatusDetail : ITaskStatusDetail {
    STDMETHOD(IsOriginResourceUsed)() PURE;
    STDMETHOD(IsOriginResourceSupportRange)() PURE;
    STDMETHOD(GetUsingResourceCount)(ULONG* out) PURE;
    STDMETHOD(GetAdditionalResourceCount)(ULONG* out) PURE;
    STDMETHOD(GetTotalResourceCount)(ULONG* out) PURE;
    STDMETHOD(GetServerResourceCount)(ULONG* out) PURE;
    STDMETHOD(IsCidReceived)() PURE;
    STDMETHOD(IsGcidReceived)() PURE;
};

struct IEnumTask;
struct IEnumCategory;
struct IEnumCategoryView;
struct ICategoryView;
struct ICategoryViewSubsetFilter;
struct ICategoryViewSubsetFilter2;
struct ICategoryViewDescription;
struct ICategoryMovingFileTaskInserter;

// A download category (slots 3-36): a node of the category tree with its children, up to four
// views (index = view type 0-3) and its tasks. Counts of children and tasks going in are
// signed: 0 or less is refused. Arrays handed out are freed by the paired Free slot.
struct ICategory : IUnknown {
    STDMETHOD(GetId)(ULONG* id) PURE;
    // E_FAIL for the root.
    STDMETHOD(GetParent)(ICategory** out) PURE;
    // 0 for the root, 0xFFFFFFFF when the parent does not hold it.
    STDMETHOD(GetIndex)(ULONG* index) PURE;
    // `index` 0xFFFFFFFF or past the end appends.
    STDMETHOD(CreateChild)(ULONG index, ICategory** out) PURE;
    STDMETHOD(DestroyChild)(ULONG index) PURE;
    // Moves existing categories under this one, starting at `index`.
    STDMETHOD(InsertChild)(ICategory** categories, LONG count, ULONG index) PURE;
    STDMETHOD(GetChild)(ULONG index, ICategory** out) PURE;
    STDMETHOD(GetChildCount)(ULONG* count) PURE;
    // The children that are not private, in sibling order.
    STDMETHOD(EnumChild)(IEnumCategory** out) PURE;
    // Gathers the children at `indices` (in the listed order) around `target`.
    STDMETHOD(MoveChild)(const ULONG* indices, LONG count, ULONG target) PURE;
    STDMETHOD(CreateView)(ULONG type, ICategoryView** out) PURE;
    STDMETHOD(DestroyView)(ULONG type) PURE;
    STDMETHOD(GetView)(ULONG type, ICategoryView** out) PURE;
    STDMETHOD(EnumView)(IEnumCategoryView** out) PURE;
    STDMETHOD(InsertTask)(ITask** tasks, LONG count) PURE;
    // Answers S_OK and makes nothing.
    STDMETHOD(CreateMovingFileTaskInserter)
    (ITask** tasks, LONG count, ICategoryMovingFileTaskInserter** out) PURE;
    // S_OK when a view holds a task (of this category or, when asked, of a descendant).
    STDMETHOD(HasTask)(BOOL includeChildren) PURE;
    // `includeChildren`: also the tasks of the direct children. AddRef'ed tasks.
    STDMETHOD(GetAllTask)(BOOL includeChildren, ITask*** tasks, ULONG* count) PURE;
    STDMETHOD(FreeTaskArray)(ITask** tasks) PURE;
    STDMETHOD(EnumTask)(BOOL includeChildren, IEnumTask** out) PURE;
    STDMETHOD(SetName)(const wchar_t* name) PURE;
    STDMETHOD(GetName)(BSTR* out) PURE;
    STDMETHOD(SetDescription)(const wchar_t* text) PURE;
    STDMETHOD(GetDescription)(BSTR* out) PURE;
    STDMETHOD(SetDefaultPath)(const wchar_t* path) PURE;
    STDMETHOD(GetDefaultPath)(BSTR* out) PURE;
    STDMETHOD(SetIconIndex)(LONG index) PURE;
    STDMETHOD(GetIconIndex)(LONG* out) PURE;
    STDMETHOD(SetIconPath)(const wchar_t* path) PURE;
    STDMETHOD(GetIconPath)(BSTR* out) PURE;
    STDMETHOD(SetUserName)(const wchar_t* name) PURE;
    STDMETHOD(GetUserName)(BSTR* out) PURE;
    STDMETHOD(SetPassword)(const wchar_t* password) PURE;
    STDMETHOD(GetPassword)(BSTR* out) PURE;
};

// A category view (slots 3-25): the ordered, filtered task list of one view type, of a
// category or over all public categories (aggregate). Positions are 32-bit; sort keys are
// 32-bit values of which the low byte counts (column in bits 0-6, descending in bit 7).
struct ICategoryView : IUnknown {
    STDMETHOD(GetId)(ULONG* id) PURE;
    STDMETHOD(GetType)(ULONG* type) PURE;
    // E_FAIL for an aggregate view.
    STDMETHOD(GetCategory)(ICategory** out) PURE;
    STDMETHOD(GetTask)(ULONG index, ITask** out) PURE;
    STDMETHOD(GetTaskCount)(ULONG* count) PURE;
    STDMETHOD(GetUserUnreadTaskCount)(ULONG* count) PURE;
    // S_FALSE with 0xFFFFFFFF when the view does not hold the task.
    STDMETHOD(GetTaskIndex)(ITask* task, ULONG* index) PURE;
    STDMETHOD(GetAllTask)(BOOL includeChildren, ITask*** tasks, ULONG* count) PURE;
    STDMETHOD(FreeTaskArray)(ITask** tasks) PURE;
    STDMETHOD(EnumTask)(BOOL includeChildren, IEnumTask** out) PURE;
    STDMETHOD(MoveTask)(const ULONG* indices, ULONG count, ULONG target) PURE;
    // `sink` is asked for ISortTaskEvent (null: no Complete).
    STDMETHOD(SortTaskAsync)(const ULONG* keys, ULONG count, IUnknown* sink, ULONG cookie) PURE;
    STDMETHOD(GetTaskSortProperty)(ULONG** keys, ULONG* count) PURE;
    // Frees an array of GetTaskSortProperty; null gives S_OK.
    STDMETHOD(FreeArray)(ULONG* array) PURE;
    // `mode` 0-4: select, select only, unselect, toggle, toggle only.
    STDMETHOD(SelectTask)(ULONG mode, const ULONG* indices, ULONG count) PURE;
    STDMETHOD(GetTaskSelected)(ULONG** indices, ULONG* count) PURE;
    // Frees an array of GetTaskSelected (the same body as FreeArray); null gives S_OK.
    STDMETHOD(FreeSelectedArray)(ULONG* array) PURE;
    STDMETHOD(SetActive)(BOOL active) PURE;
    // S_OK when active, S_FALSE when not.
    STDMETHOD(IsActive)() PURE;
    STDMETHOD(CreateSubsetFilter)
    (ULONG flags, const wchar_t* pattern, ICategoryViewSubsetFilter** out) PURE;
    STDMETHOD(GetActiveTaskCount)(ULONG* count) PURE;
    STDMETHOD(GetSeletedTaskCount)(ULONG* count) PURE;
    // S_OK selected, S_FALSE not.
    STDMETHOD(IsTaskSelected)(ULONG index) PURE;
};

// The tasks of a view whose name holds a pattern (slots 3-8).
struct ICategoryViewSubsetFilter : IUnknown {
    STDMETHOD(GetView)(ICategoryView** out) PURE;
    // `sink` is asked for ISubsetFilterEvent (null: no Complete). Always S_OK.
    STDMETHOD(FilterAsync)(IUnknown* sink, ULONG cookie) PURE;
    STDMETHOD(GetTaskCount)(ULONG* count) PURE;
    // The view position of the task of entry `index`.
    STDMETHOD(GetTaskViewIndex)(ULONG index, ULONG* viewIndex) PURE;
    STDMETHOD(EnumTask)(IEnumTask** out) PURE;
    // Merges the entries of another filter of the same view.
    STDMETHOD(UnionSubset)(ICategoryViewSubsetFilter* other) PURE;
};

// A filter made from a view description (slots 3-7).
struct ICategoryViewSubsetFilter2 : IUnknown {
    STDMETHOD(GetViewDescription)(ICategoryViewDescription** out) PURE;
    // E_NOTIMPL always; `sink` would be asked for ISubsetFilter2Event.
    STDMETHOD(FilterAsync)(BOOL flag, IUnknown* sink, ULONG cookie) PURE;
    STDMETHOD(GetTaskCount)(ULONG* count) PURE;
    STDMETHOD(EnumTask)(IEnumTask** out) PURE;
    STDMETHOD(UnionSubset)(ICategoryViewSubsetFilter2* other) PURE;
};

// A view named by ids, type and user name without holding it (slots 3-11).
struct ICategoryViewDescription : IUnknown {
    STDMETHOD(GetViewId)(ULONG* id) PURE;
    STDMETHOD(SetViewId)(ULONG id) PURE;
    STDMETHOD(GetCategoryId)(ULONG* id) PURE;
    STDMETHOD(SetCategoryId)(ULONG id) PURE;
    STDMETHOD(GetViewType)(ULONG* type) PURE;
    STDMETHOD(SetViewType)(ULONG type) PURE;
    STDMETHOD(GetCategoryUserName)(BSTR* out) PURE;
    STDMETHOD(SetCategoryUserName)(const wchar_t* name) PURE;
    STDMETHOD(CreateSubsetFilter)
    (ULONG flags, BSTR pattern, ICategoryViewSubsetFilter2** out) PURE;
};

// Moves the files of tasks into a category's default folder (slots 3-10). No object of the
// library implements it: the category's CreateMovingFileTaskInserter makes none.
struct ICategoryMovingFileTaskInserter : IUnknown {
    STDMETHOD(InsertAsync)(IUnknown* sink, ULONG cookie) PURE;
    STDMETHOD(Cancel)() PURE;
    STDMETHOD(GetCategory)(ICategory** out) PURE;
    STDMETHOD(GetTotalFileSize)(ULONGLONG* out) PURE;
    STDMETHOD(GetTotalFileMovedSize)(ULONGLONG* out) PURE;
    STDMETHOD(GetCurrentFileSize)(ULONGLONG* out) PURE;
    STDMETHOD(GetCurrentFileMovedSize)(ULONGLONG* out) PURE;
    STDMETHOD(GetCurrentFileName)(BSTR* out) PURE;
};
// A parsed URL (slots 3-8) and its setters (9-14).
struct IUrlInfo : IUnknown {
    STDMETHOD(GetSchema)(BSTR* out) PURE;
    STDMETHOD(GetUser)(BSTR* out) PURE;
    STDMETHOD(GetPassword)(BSTR* out) PURE;
    STDMETHOD(GetHostName)(BSTR* out) PURE;
    STDMETHOD(GetPort)(USHORT* out) PURE;
    STDMETHOD(GetPath)(BSTR* out) PURE;
};
struct IUrlInfoSetting : IUrlInfo {
    STDMETHOD(SetSchema)(const wchar_t* text) PURE;
    STDMETHOD(SetUser)(const wchar_t* text) PURE;
    STDMETHOD(SetPassword)(const wchar_t* text) PURE;
    STDMETHOD(SetHostName)(const wchar_t* text) PURE;
    STDMETHOD(SetPort)(USHORT port) PURE;
    STDMETHOD(SetPath)(const wchar_t* text) PURE;
};
// A proxy (slots 3-7) and its setters (8-12).
struct IProxyInfo : IUnknown {
    STDMETHOD(GetProxyType)(ULONG* out) PURE;
    STDMETHOD(GetServer)(BSTR* out) PURE;
    STDMETHOD(GetPort)(USHORT* out) PURE;
    STDMETHOD(GetUser)(BSTR* out) PURE;
    STDMETHOD(GetPassword)(BSTR* out) PURE;
};
struct IProxyInfoSetting : IProxyInfo {
    STDMETHOD(SetProxyType)(ULONG type) PURE;
    STDMETHOD(SetServer)(const wchar_t* text) PURE;
    STDMETHOD(SetPort)(USHORT port) PURE;
    STDMETHOD(SetUser)(const wchar_t* text) PURE;
    STDMETHOD(SetPassword)(const wchar_t* text) PURE;
};

struct IEnumTask : IUnknown {
    STDMETHOD(GetCount)(ULONG* count) PURE;
    STDMETHOD(Next)(ULONG count, ITask** items, ULONG* fetched) PURE;
    STDMETHOD(Skip)(ULONG count) PURE;
    STDMETHOD(Reset)() PURE;
    STDMETHOD(Clone)(IEnumTask** out) PURE;
};

struct IEnumCategory : IUnknown {
    STDMETHOD(Next)(ULONG count, ICategory** items, ULONG* fetched) PURE;
    STDMETHOD(Skip)(ULONG count) PURE;
    STDMETHOD(Reset)() PURE;
    STDMETHOD(Clone)(IEnumCategory** out) PURE;
    // Internal.
    STDMETHOD(GetCount)(ULONG* count) PURE;
};

struct IEnumCategoryView : IUnknown {
    STDMETHOD(Next)(ULONG count, ICategoryView** items, ULONG* fetched) PURE;
    STDMETHOD(Skip)(ULONG count) PURE;
    STDMETHOD(Reset)() PURE;
    STDMETHOD(Clone)(IEnumCategoryView** out) PURE;
    // Internal.
    STDMETHOD(GetCount)(ULONG* count) PURE;
};

struct IStorageTransaction : IUnknown {
    STDMETHOD(Begin)() PURE;
    STDMETHOD(IsBegun)() PURE;
    STDMETHOD(Commit)() PURE;
    STDMETHOD(Rollback)() PURE;
};

struct ITessary;
struct ICategoryMgr;

// Sinks. Event k of a standing sink interface is slot 3 + k.
struct ITessaryEvent : IUnknown {
    STDMETHOD(Initialized)(ITessary* manager) PURE;
    STDMETHOD(Uninitializing)(ITessary* manager) PURE;
    STDMETHOD(Uninitialized)(ITessary* manager) PURE;
    STDMETHOD(PropertyChanged)(ITessary* manager, ULONG propertyId) PURE;
};

struct ITaskEvent : IUnknown {
    STDMETHOD(StatusChanged)(ITask* task, ULONG previousStatus) PURE;
    STDMETHOD(InRecycleStateChanged)(ITask* task) PURE;
    STDMETHOD(CategoryChanged)(ITask* task) PURE;
    STDMETHOD(BackgroundChanged)(ITask* task) PURE;
    STDMETHOD(SavePathChanged)(ITask* task) PURE;
    STDMETHOD(NameChanged)(ITask* task) PURE;
    STDMETHOD(DescriptionChanged)(ITask* task) PURE;
    STDMETHOD(ExtraPropertyChanged)(ITask* task, ULONG propertyId) PURE;
};

struct ITaskStatusDetailEvent : IUnknown {
    STDMETHOD(StatusDetailChanged)(IUnknown* detail, ULONG value) PURE;
};

struct IP2spTaskEvent : IUnknown {
    STDMETHOD(UrlChanged)(IP2spTask* task) PURE;
    STDMETHOD(ExtraPropertyChanged)(IP2spTask* task, ULONG propertyId) PURE;
};

struct IP2spTaskStatusDetailEvent : IUnknown {
    STDMETHOD(StatusDetailChanged)(IUnknown* detail, ULONG value) PURE;
};

struct ILoadTaskEvent : IUnknown {
    STDMETHOD(ItemLoaded)(ITessary* manager, ULONG cookie, ITask* task) PURE;
    STDMETHOD(Complete)(ITessary* manager, HRESULT result, ULONG cookie) PURE;
};

struct ICategoryMgrEvent : IUnknown {
    STDMETHOD(Initialized)(ICategoryMgr* manager) PURE;
    STDMETHOD(Uninitializing)(ICategoryMgr* manager) PURE;
    STDMETHOD(Uninitialized)(ICategoryMgr* manager) PURE;
    STDMETHOD(AggregateCategoryViewCreated)(ICategoryMgr* manager, ULONG value) PURE;
    STDMETHOD(AggregateCategoryViewDestroying)(ICategoryMgr* manager, ULONG value) PURE;
    STDMETHOD(AggregateCategoryViewDestroyed)(ICategoryMgr* manager, ULONG value) PURE;
    STDMETHOD(CurrentCategoryViewChanged)(ICategoryMgr* manager) PURE;
};

struct ICategoryEvent : IUnknown {
    STDMETHOD(Initialized)(ICategory* category) PURE;
    STDMETHOD(Uninitializing)(ICategory* category) PURE;
    STDMETHOD(Uninitialized)(ICategory* category) PURE;
    STDMETHOD(ChildCreated)(ICategory* category, ICategory* child) PURE;
    STDMETHOD(ChildDestroying)(ICategory* category, ICategory* child) PURE;
    STDMETHOD(ChildDestroyed)(ICategory* category, ICategory* child) PURE;
    STDMETHOD(ChildInserted)(ICategory* category, ICategory** children, ULONG count) PURE;
    STDMETHOD(CategoryViewCreated)(ICategory* category, ICategoryView* view) PURE;
    STDMETHOD(CategoryViewDestroying)(ICategory* category, ICategoryView* view) PURE;
    STDMETHOD(CategoryViewDestroyed)(ICategory* category, ICategoryView* view) PURE;
    STDMETHOD(TaskInserted)(ICategory* category, ITask** tasks, ULONG count) PURE;
    STDMETHOD(TaskRemoving)(ICategory* category, ITask** tasks, ULONG count) PURE;
    STDMETHOD(TaskRemoved)(ICategory* category, ITask** tasks, ULONG count) PURE;
    STDMETHOD(NameChanged)(ICategory* category) PURE;
    STDMETHOD(DescriptionChanged)(ICategory* category) PURE;
    STDMETHOD(DefaultPathChanged)(ICategory* category) PURE;
    STDMETHOD(IconIndexChanged)(ICategory* category) PURE;
    STDMETHOD(IconPathChanged)(ICategory* category) PURE;
};

struct ICategoryViewEvent : IUnknown {
    STDMETHOD(Initialized)(ICategoryView* view) PURE;
    STDMETHOD(Uninitializing)(ICategoryView* view) PURE;
    STDMETHOD(Uninitialized)(ICategoryView* view) PURE;
    STDMETHOD(TaskInserted)(ICategoryView* view, ITask** tasks, ULONG count) PURE;
    STDMETHOD(TaskRemoving)(ICategoryView* view, ITask** tasks, ULONG count) PURE;
    STDMETHOD(TaskRemoved)(ICategoryView* view, ITask** tasks, ULONG count) PURE;
    STDMETHOD(TaskMoving)(ICategoryView* view, ITask** tasks, ULONG count, ULONG value) PURE;
    STDMETHOD(TaskMoved)(ICategoryView* view, ITask** tasks, ULONG count, ULONG value) PURE;
    STDMETHOD(TaskSorted)(ICategoryView* view, ULONG value) PURE;
    STDMETHOD(UnreadTaskCountChanged)(ICategoryView* view) PURE;
    STDMETHOD(TaskSelectedChanged)(ICategoryView* view) PURE;
    STDMETHOD(ActiveChanged)(ICategoryView* view) PURE;
};

struct ISortTaskEvent : IUnknown {
    STDMETHOD(Complete)(ICategoryView* view, HRESULT result, ULONG cookie) PURE;
};

struct ISubsetFilterEvent : IUnknown {
    STDMETHOD(Complete)(IUnknown* filter, HRESULT result, ULONG cookie) PURE;
};

struct ISubsetFilter2Event : IUnknown {
    STDMETHOD(ItemFound)(IUnknown* filter, ULONG cookie, ITask* task) PURE;
    STDMETHOD(Complete)(IUnknown* filter, HRESULT result, ULONG cookie) PURE;
};

struct ILoadInitiallyEvent : IUnknown {
    STDMETHOD(CategoryLoaded)(ICategoryMgr* manager, ULONG cookie, ICategory* category) PURE;
    STDMETHOD(CategoryViewLoaded)(ICategoryMgr* manager, ULONG cookie, ICategoryView* view) PURE;
    STDMETHOD(Complete)(ICategoryMgr* manager, HRESULT result, ULONG cookie) PURE;
};

// The category manager's public interface (slots 3-26). Its reference counting does
// nothing: it lives as long as the download manager that embeds it.
struct ICategoryMgr : IUnknown {
    STDMETHOD(AttachEvent)(IUnknown* sink) PURE;
    STDMETHOD(DetachEvent)(IUnknown* sink) PURE;
    STDMETHOD(SetNecessaryCategoryViewType)
    (const ULONG* types1, ULONG count1, const ULONG* types2, ULONG count2) PURE;
    STDMETHOD(GetNecessaryCategoryViewType)
    (ULONG** types1, ULONG* count1, ULONG** types2, ULONG* count2) PURE;
    STDMETHOD(ReleaseNecessaryCategoryViewTypeData)(ULONG* types1, ULONG* types2) PURE;
    STDMETHOD(LoadInitiallyAsync)(IUnknown* sink, ULONG cookie) PURE;
    STDMETHOD(GetRootCategory)(ICategory** out) PURE;
    STDMETHOD(CreateAggregateCategoryView)(ULONG type) PURE;
    STDMETHOD(DestroyAggregateCategoryView)(ULONG type) PURE;
    STDMETHOD(GetAggregateCategoryView)(ULONG type, ICategoryView** out) PURE;
    STDMETHOD(EnumAggregateCategoryView)(IEnumCategoryView** out) PURE;
    STDMETHOD(FindCategory)(BSTR name, ICategory** out) PURE;
    STDMETHOD(SetCurrentCategoryView)(ICategoryView* view) PURE;
    STDMETHOD(GetCurrentCategoryView)(ICategoryView** out) PURE;
    STDMETHOD(GetCategoryFromId)(ULONG id, ICategory** out) PURE;
    STDMETHOD(GetCategoryViewFromId)(ULONG id, ICategoryView** out) PURE;
    STDMETHOD(GetCurrentUserCategory)(ICategory** out) PURE;
    STDMETHOD(CreateCategoryViewDescription)(ICategoryViewDescription** out) PURE;
    STDMETHOD(NotifyViewTaskInserted)(ICategoryView* view, ITask** tasks, ULONG count) PURE;
    STDMETHOD(NotifyViewTaskRemoved)(ICategoryView* view, ITask** tasks, ULONG count) PURE;
    STDMETHOD(NotifyViewTaskSelectedChanged)(ICategoryView* view) PURE;
    STDMETHOD(NotifyViewUserUnreadTaskCountChanged)(ICategoryView* view) PURE;
    STDMETHOD(NotifyCategoryTaskInserted)(ICategory* category, ITask** tasks, ULONG count) PURE;
    STDMETHOD(NotifyCategoryTaskRemoved)(ICategory* category, ITask** tasks, ULONG count) PURE;
};

// The download manager object (slots 3-53).
struct ITessary : IUnknown {
    STDMETHOD(Initialize)(const wchar_t* storagePath, LONG ignored) PURE;
    STDMETHOD(Uninitialize)(LONG ignored) PURE;
    STDMETHOD(InitializeDownloadInterface)() PURE;
    STDMETHOD(LoadTask)(IUnknown* sink, ULONG cookie) PURE;
    STDMETHOD(GetNetworkSettingAndStatusHelper)(IUnknown** out) PURE;
    STDMETHOD(GetStoragePath)(BSTR* out) PURE;
    STDMETHOD(Refresh)() PURE;
    STDMETHOD(AttachEvent)(IUnknown* sink) PURE;
    STDMETHOD(DetachEvent)(IUnknown* sink) PURE;
    STDMETHOD(SetProductVersion)(const wchar_t* version) PURE;
    STDMETHOD(GetProductVersion)(BSTR* out) PURE;
    STDMETHOD(SetProductFlag)(ULONG flag) PURE;
    STDMETHOD(GetProductFlag)(ULONG* out) PURE;
    STDMETHOD(SetListenPort)(USHORT first, USHORT second) PURE;
    STDMETHOD(GetListenPort)(USHORT* first, USHORT* second) PURE;
    STDMETHOD(SetCurrentLanguage)(const wchar_t* language) PURE;
    STDMETHOD(GetCurrentLanguage)(BSTR* out) PURE;
    STDMETHOD(SetUploadSpeedLimit)(LONG a, LONG b) PURE;
    STDMETHOD(GetUploadSpeedLimit)(LONG* a, LONG* b) PURE;
    STDMETHOD(SetDownloadSpeedLimit)(ULONG bytesPerSecond) PURE;
    STDMETHOD(GetDownloadSpeedLimit)(ULONG* out) PURE;
    STDMETHOD(SetPartnerId)(const wchar_t* id) PURE;
    STDMETHOD(GetPartnerId)(BSTR* out) PURE;
    STDMETHOD(SetPluginId)(const wchar_t* id) PURE;
    STDMETHOD(GetPluginId)(BSTR* out) PURE;
    // Fills 16 bytes.
    STDMETHOD(GetPeerId)(char* buffer) PURE;
    STDMETHOD(GetGlobalDownloadSpeed)(ULONG* out) PURE;
    STDMETHOD(GetGlobalUploadSpeed)(ULONG* out) PURE;
    STDMETHOD(SetStartedTaskLimit)(ULONG limit) PURE;
    STDMETHOD(GetStartedTaskLimit)(ULONG* out) PURE;
    STDMETHOD(SetStartLastTernimatedDownloadingTask)(BOOL flag) PURE;
    STDMETHOD(IsGaldrenPrivateUrl)(const wchar_t* url) PURE;
    STDMETHOD(ParseGaldrenPrivateUrl)(const wchar_t* url, BSTR* out) PURE;
    STDMETHOD(CreateUrlInfoSetting)(IUrlInfoSetting** out) PURE;
    STDMETHOD(ParseUrl)(const wchar_t* url, IUrlInfo** out) PURE;
    STDMETHOD(MakeUrl)(IUrlInfo* info, BSTR* out) PURE;
    STDMETHOD(IsSchemaSupported)(const wchar_t* url) PURE;
    STDMETHOD(ParseFileNameFromUrlPath)(const wchar_t* url, BSTR* out) PURE;
    STDMETHOD(CreateP2spTask)
    (const wchar_t* url, const wchar_t* referenceUrl, const wchar_t* savePath, const wchar_t* name,
     const wchar_t* description, const wchar_t* extra, BOOL flag1, LONG value1, BOOL flag2,
     void* data1, void* data2, LONG value2, LONG value3, IP2spTask** out) PURE;
    STDMETHOD(DestroyTask)(ITask* task, LONG flag) PURE;
    STDMETHOD(FindTask)
    (ULONG type, const wchar_t* url, const wchar_t* referenceUrl, LONG ignored,
     IP2spTask** out) PURE;
    STDMETHOD(GetTaskFromId)(ULONG idLow, ULONG idHigh, ITask** out) PURE;
    STDMETHOD(EnumTask)(ULONG kind, IEnumTask** out) PURE;
    STDMETHOD(CreateStorageTransaction)(IStorageTransaction** out) PURE;
    STDMETHOD(ImportDownloadedTask)
    (const wchar_t* url, const wchar_t* referenceUrl, const wchar_t* savePath, const wchar_t* name,
     const wchar_t* description, LONG categoryId, LONGLONG resourceSize) PURE;
    STDMETHOD(CreateProxyInfoSetting)(IProxyInfoSetting** out) PURE;
    STDMETHOD(GetCategoryMgr)(ICategoryMgr** out) PURE;
    STDMETHOD(StartBatchOperationJournal)() PURE;
    STDMETHOD(IsBatchOperationJournalStarted)() PURE;
    STDMETHOD(EndBatchOperationJournal)() PURE;
    // Internal: the embedded category manager, no reference taken.
    virtual CCategoryMgr* STDMETHODCALLTYPE GetCategoryMgrObject() = 0;
};

}  // namespace download

// Interface ids for QueryInterface helpers (global scope, where the trait lives).
VELMORA_DECLARE_IID(download::ITask, download::IID_ITask);
VELMORA_DECLARE_IID(download::IP2spTask, download::IID_IP2spTask);
VELMORA_DECLARE_IID(download::ICategory, download::IID_ICategory);
VELMORA_DECLARE_IID(download::ICategoryView, download::IID_ICategoryView);
VELMORA_DECLARE_IID(download::ICategoryViewDescription, download::IID_ICategoryViewDescription);
VELMORA_DECLARE_IID(download::ICategoryViewSubsetFilter, download::IID_ICategoryViewSubsetFilter);
VELMORA_DECLARE_IID(download::ICategoryViewSubsetFilter2, download::IID_ICategoryViewSubsetFilter2);
VELMORA_DECLARE_IID(download::ICategoryMovingFileTaskInserter,
                    download::IID_ICategoryMovingFileTaskInserter);
VELMORA_DECLARE_IID(download::IUrlInfo, download::IID_IUrlInfo);
VELMORA_DECLARE_IID(download::IUrlInfoSetting, download::IID_IUrlInfoSetting);
VELMORA_DECLARE_IID(download::IProxyInfoSetting, download::IID_IProxyInfoSetting);
VELMORA_DECLARE_IID(download::IProxyInfo, download::IID_IProxyInfo);
VELMORA_DECLARE_IID(download::ITaskStatusDetail, download::IID_ITaskStatusDetail);
VELMORA_DECLARE_IID(download::IP2spTaskStatusDetail, download::IID_IP2spTaskStatusDetail);
VELMORA_DECLARE_IID(download::IEnumTask, download::IID_IEnumTask);
VELMORA_DECLARE_IID(download::IEnumCategory, download::IID_IEnumCategory);
VELMORA_DECLARE_IID(download::IEnumCategoryView, download::IID_IEnumCategoryView);
VELMORA_DECLARE_IID(download::IStorageTransaction, download::IID_IStorageTransaction);
VELMORA_DECLARE_IID(download::ITessaryEvent, download::IID_ITessaryEvent);
VELMORA_DECLARE_IID(download::ITaskEvent, download::IID_ITaskEvent);
VELMORA_DECLARE_IID(download::ITaskStatusDetailEvent, download::IID_ITaskStatusDetailEvent);
VELMORA_DECLARE_IID(download::IP2spTaskEvent, download::IID_IP2spTaskEvent);
VELMORA_DECLARE_IID(download::IP2spTaskStatusDetailEvent, download::IID_IP2spTaskStatusDetailEvent);
VELMORA_DECLARE_IID(download::ILoadTaskEvent, download::IID_ILoadTaskEvent);
VELMORA_DECLARE_IID(download::ICategoryMgrEvent, download::IID_ICategoryMgrEvent);
VELMORA_DECLARE_IID(download::ICategoryEvent, download::IID_ICategoryEvent);
VELMORA_DECLARE_IID(download::ICategoryViewEvent, download::IID_ICategoryViewEvent);
VELMORA_DECLARE_IID(download::ISortTaskEvent, download::IID_ISortTaskEvent);
VELMORA_DECLARE_IID(download::ISubsetFilterEvent, download::IID_ISubsetFilterEvent);
VELMORA_DECLARE_IID(download::ISubsetFilter2Event, download::IID_ISubsetFilter2Event);
VELMORA_DECLARE_IID(download::ILoadInitiallyEvent, download::IID_ILoadInitiallyEvent);
VELMORA_DECLARE_IID(download::ICategoryMgr, download::IID_ICategoryMgr);
VELMORA_DECLARE_IID(download::ITessary, download::IID_ITessary);
