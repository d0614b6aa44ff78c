// `ISoftwareMgr`, the software manager's interface as its commands, result sinks and the Lua
// object hold it. Query launches build one catalogue command, bind the caller's result sink
// (null: the statement runs and nobody is told) with a cookie and submit it; the sink is
// called later on the user-interface thread. User-interface thread only.
#pragma once

#include "platform/com.h"

DEFINE_GUID(IID_ISoftwareMgr, 0x19F3F53C, 0x4678, 0x40C1, 0x9E, 0xD3, 0x84, 0x0A, 0x5D, 0x78, 0xF1,
            0xB4);

struct ISoftwareMgr : IUnknown {
    // Statement 1; the category cache is filled again from its rows.
    STDMETHOD(LoadAllSoftwareCategory)(IUnknown* sink, DWORD cookie) PURE;
    // Does nothing.
    STDMETHOD(InsertSoftware)(LONG a, BSTR b, LONG c, LONG d) PURE;
    STDMETHOD(LoadMustInstallCategory)(IUnknown* sink, DWORD cookie) PURE;
    // Pages count from 1, 50 rows each.
    STDMETHOD(LoadMustInstallSoftwareByCategoryID)
    (LONG parentId, LONG page, IUnknown* sink, DWORD cookie) PURE;
    // Sort order 0 or 3 by priority, 1 by downloads, 2 by score, 4 or more: no statement; a
    // negative category id lists every category.
    STDMETHOD(LoadSoftwareByCategoryId)
    (LONG categoryId, LONG page, LONG order, IUnknown* sink, DWORD cookie) PURE;
    // Priority -10; 0 once the command is handed to the hub.
    STDMETHOD(SearchSoftware)(BSTR keyword, LONG page, IUnknown* sink, DWORD cookie) PURE;
    // Statement 11 (no sink) for every pending version id, in order; stops at the first
    // failed preparation and returns it; 0 for none.
    STDMETHOD(LoadSoftwareExpBySoftverId)() PURE;
    STDMETHOD(LoadDBVersion)(IUnknown* sink, DWORD cookie) PURE;
    // Starts the import of a downloaded catalogue file; `value` comes back with its
    // "DBUpdateEndCallback".
    STDMETHOD(UpdateDB)(BSTR path, LONG value) PURE;
    // Path-storing methods: 0 for any text.
    STDMETHOD(UpdateSoftewareFrequent)(BSTR path) PURE;
    STDMETHOD(UpdateSoftwareExpression)(BSTR path) PURE;
    STDMETHOD(UpdateSoftwareVersion)(BSTR path) PURE;
    STDMETHOD(UpdateSoftwareVerExpression)(BSTR path) PURE;
    STDMETHOD(UpdateSoftwareCagtegory)(BSTR path) PURE;
    STDMETHOD(UpdateMustInstallCategory)(BSTR path) PURE;
    STDMETHOD(UpdateMustInstallCategorySoftware)(BSTR path) PURE;
    // Stops a running detection, empties its state, has the detection library read the
    // installed programs again and loads every detection rule (statement 17), whose
    // completion starts the detection; its events go to the installed events.
    STDMETHOD(LoadSoftwareExp)() PURE;
    // Statement 16 (every version rule), no sink.
    STDMETHOD(LoadSoftwareVerExp)() PURE;
    // Statement 23 (version id to software id), no sink.
    STDMETHOD(LoadSoftverIdToSoftwareId)() PURE;
    // Writes the db_version row; always 0.
    STDMETHOD(UpdateDBVersion)(LONG dbVersion, LONG dataVersion) PURE;
    // Statement 28; the category counts are emptied first.
    STDMETHOD(LoadCategorySoftwareNum)(IUnknown* sink, DWORD cookie) PURE;
    STDMETHOD(QuerySoftwareUpdate)(LONG softverId, IUnknown* sink, DWORD cookie) PURE;
    STDMETHOD(QuerySoftwareInfoBySoftVerId)(LONG softverId, IUnknown* sink, DWORD cookie) PURE;
    STDMETHOD(QuerySoftwareInfoBySoftwareId)
    (LONG softwareId, LONG priority, IUnknown* sink, DWORD cookie) PURE;
    // Statement 38 with the one-version check (reading the registry); the sink hears 0 when
    // installed, 1 when not.
    STDMETHOD(CheckSoftwareInstalledBySoftverID)(LONG softverId, IUnknown* sink, DWORD cookie) PURE;
    // Statement 13 with the software check; the sink hears 0 when installed, 1 when not.
    STDMETHOD(CheckSoftwareInstalledBySoftwareID)
    (LONG softwareId, IUnknown* sink, DWORD cookie) PURE;
    STDMETHOD(QuerySoftverIdByPreSoftverID)(LONG softverId, IUnknown* sink, DWORD cookie) PURE;
    STDMETHOD(QuerySoftwareMark)(LONG softwareId, LONG priority, IUnknown* sink, DWORD cookie) PURE;
    STDMETHOD(QuerySoftwareTopVersion)(LONG softwareId, IUnknown* sink, DWORD cookie) PURE;
    STDMETHOD(QuerySearchSuggest)(BSTR text, IUnknown* sink, DWORD cookie) PURE;
    STDMETHOD(QuerySoftwareIDsBySoftwareName)(BSTR text, IUnknown* sink, DWORD cookie) PURE;
};
VELMORA_DECLARE_IID(ISoftwareMgr, IID_ISoftwareMgr);
