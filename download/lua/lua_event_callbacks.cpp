/*
 * Holds the event descriptor tables of every sink class declared in the header, plus the event
 * lookup used before attaching a Lua function. Each table maps an event id to its wide-character
 * name and ends with {-1, nullptr}. The ids must equal the numbers the sinks' methods pass to
 * Deliver, and the names are what a Lua handler may use in place of a number.
 */
#include "download/lua/lua_event_callbacks.h"

#include <string>

#include "utility/text.h"

namespace download {

// Reads the event key the same way AttachFromLua does, so an Attach is refused before any core
// call. lua_isnumber also accepts numeric strings, so the text "3" is looked up as id 3, not by
// name.
bool LuaKnowsEvent(lua_State* L, CLuaEventTable& table, int k) {
    if (lua_isnumber(L, k)) {
        // Raises a Lua argument error for a number outside the 32-bit signed range before the cast
        // below could truncate it.
        LuaCheckInt32Range(L, k);
        return table.GetCallbacks(static_cast<int>(lua_tointeger(L, k))) != nullptr;
    }
    std::size_t length = 0;
    // Any value that is neither a number nor a text raises the argument error here.
    const char* name = luaL_checklstring(L, k, &length);
    std::wstring wide;
    // Converted to UTF-16 because the descriptor names are stored as wide strings.
    zu::text::utf8_to_utf16(name, length, wide);
    return table.FindByName(wide) != nullptr;
}

// The ids 0 to 3 match the Deliver calls of CLuaDownloadKernelEventCallback. Adding an event means
// adding its row before the terminator and using the same id in the sink.
const LuaEventDescriptor CLuaDownloadKernelEventCallback::kEvents[] = {{0, L"Initialized"},
                                                                       {1, L"Uninitializing"},
                                                                       {2, L"Uninitialized"},
                                                                       {3, L"PropertyChanged"},
                                                                       {-1, nullptr}};

// The order follows ITaskEvent's methods as the sink maps them, with ids 0 to 7.
const LuaEventDescriptor CLuaTaskEventCallback::kEvents[] = {
    {0, L"StatusChanged"},      {1, L"InRecycleStateChanged"}, {2, L"CategoryChanged"},
    {3, L"BackgroundChanged"},  {4, L"SavePathChanged"},       {5, L"NameChanged"},
    {6, L"DescriptionChanged"}, {7, L"ExtraPropertyChanged"},  {-1, nullptr}};

const LuaEventDescriptor CLuaTaskStatusDetailEventCallback::kEvents[] = {
    {0, L"StatusDetailChanged"}, {-1, nullptr}};

const LuaEventDescriptor CLuaP2spTaskEventCallback::kEvents[] = {
    {0, L"UrlChanged"}, {1, L"ExtraPropertyChanged"}, {-1, nullptr}};

const LuaEventDescriptor CLuaP2spTaskStatusDetailEventCallback::kEvents[] = {
    {0, L"StatusDetailChanged"}, {-1, nullptr}};

const LuaEventDescriptor CLuaCategoryMgrEventCallback::kEvents[] = {
    {0, L"Initialized"},
    {1, L"Uninitializing"},
    {2, L"Uninitialized"},
    {3, L"AggregateCategoryViewCreated"},
    {4, L"AggregateCategoryViewDestroying"},
    {5, L"AggregateCategoryViewDestroyed"},
    {6, L"CurrentCategoryViewChanged"},
    {-1, nullptr}};

const LuaEventDescriptor CLuaCategoryEventCallback::kEvents[] = {{0, L"Initialized"},
                                                                 {1, L"Uninitializing"},
                                                                 {2, L"Uninitialized"},
                                                                 {3, L"ChildCreated"},
                                                                 {4, L"ChildDestroying"},
                                                                 {5, L"ChildDestroyed"},
                                                                 {6, L"ChildInserted"},
                                                                 {7, L"CategoryViewCreated"},
                                                                 {8, L"CategoryViewDestroying"},
                                                                 {9, L"CategoryViewDestroyed"},
                                                                 {10, L"TaskInserted"},
                                                                 {11, L"TaskRemoving"},
                                                                 {12, L"TaskRemoved"},
                                                                 {13, L"NameChanged"},
                                                                 {14, L"DescriptionChanged"},
                                                                 {15, L"DefaultPathChanged"},
                                                                 {16, L"IconIndexChanged"},
                                                                 {17, L"IconPathChanged"},
                                                                 {-1, nullptr}};

const LuaEventDescriptor CLuaCategoryViewEventCallback::kEvents[] = {{0, L"Initialized"},
                                                                     {1, L"Uninitializing"},
                                                                     {2, L"Uninitialized"},
                                                                     {3, L"TaskInserted"},
                                                                     {4, L"TaskRemoving"},
                                                                     {5, L"TaskRemoved"},
                                                                     {6, L"TaskMoving"},
                                                                     {7, L"TaskMoved"},
                                                                     {8, L"TaskSorted"},
                                                                     {9, L"UnreadTaskCountChanged"},
                                                                     {10, L"TaskSelectedChanged"},
                                                                     {11, L"ActiveChanged"},
                                                                     {-1, nullptr}};

// Complete must be id 0 because a bare function handler serves Complete. In a handler table,
// events are keyed by id + 1, so Complete is key 1 and ItemLoaded is key 2.
const LuaEventDescriptor CLuaLoadTaskCallback::kEvents[] = {
    {0, L"Complete"}, {1, L"ItemLoaded"}, {-1, nullptr}};

const LuaEventDescriptor CLuaSortTaskCallback::kEvents[] = {{0, L"Complete"}, {-1, nullptr}};

const LuaEventDescriptor CLuaSubsetFilterCallback::kEvents[] = {{0, L"Complete"}, {-1, nullptr}};

// As with the load-task table, a bare function handler hears only Complete; ItemFound needs a
// table entry at key 2 or under its name.
const LuaEventDescriptor CLuaSubsetFilter2Callback::kEvents[] = {
    {0, L"Complete"}, {1, L"ItemFound"}, {-1, nullptr}};

// The three ids match the Deliver calls of CLuaLoadInitiallyCallback: Complete 0, CategoryLoaded 1
// and CategoryViewLoaded 2.
const LuaEventDescriptor CLuaLoadInitiallyCallback::kEvents[] = {
    {0, L"Complete"}, {1, L"CategoryLoaded"}, {2, L"CategoryViewLoaded"}, {-1, nullptr}};

}  // namespace download
