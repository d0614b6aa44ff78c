// The update agent's public classes and interfaces that the system uses to find missing
// system updates: the search root (session), the searcher, its result, updates with their
// bundled updates and download contents, and string and update collections.
#pragma once

#include "platform/com.h"

// clang-format off
DEFINE_GUID(CLSID_UpdateSession, 0x4CB43D7F, 0x7EEE, 0x4906, 0x86, 0x98, 0x60, 0xDA, 0x1C, 0x38, 0xF2, 0xFE);
// Creatable collection class: a collection made from it can be filled through
// IUpdateCollection::Insert and handed to put_Updates of the downloader or the installer.
DEFINE_GUID(CLSID_UpdateCollection, 0x13639463, 0x00DB, 0x4646, 0x80, 0x3D, 0x52, 0x80, 0x26, 0x14, 0x0D, 0x88);
// The root interface asked of CLSID_UpdateSession; the searcher, the downloader and the installer
// all come from it.
DEFINE_GUID(IID_IUpdateSession, 0x816858A4, 0x260D, 0x4260, 0x93, 0x3A, 0x25, 0x85, 0xF1, 0xAB, 0xC7, 0x6B);
DEFINE_GUID(IID_IUpdateCollection, 0x07F7438C, 0x7709, 0x4CA5, 0xB5, 0x18, 0x91, 0x27, 0x92, 0x88, 0x13, 0x4E);
// Ids of our own for the interfaces whose ids the system never names.
DEFINE_GUID(IID_IUpdateSearcher, 0x5E0A1C21, 0x3B7E, 0x4F0C, 0x9A, 0x11, 0x6C, 0x02, 0x4D, 0x8E, 0x71, 0x01);
// The ids from here down share every field but the last byte, which counts up by one per
// interface, so a distinct last byte is what keeps them apart.
DEFINE_GUID(IID_ISearchResult, 0x5E0A1C21, 0x3B7E, 0x4F0C, 0x9A, 0x11, 0x6C, 0x02, 0x4D, 0x8E, 0x71, 0x02);
DEFINE_GUID(IID_IUpdate, 0x5E0A1C21, 0x3B7E, 0x4F0C, 0x9A, 0x11, 0x6C, 0x02, 0x4D, 0x8E, 0x71, 0x03);
DEFINE_GUID(IID_IStringCollection, 0x5E0A1C21, 0x3B7E, 0x4F0C, 0x9A, 0x11, 0x6C, 0x02, 0x4D, 0x8E, 0x71, 0x04);
DEFINE_GUID(IID_IUpdateDownloadContent, 0x5E0A1C21, 0x3B7E, 0x4F0C, 0x9A, 0x11, 0x6C, 0x02, 0x4D, 0x8E, 0x71, 0x05);
DEFINE_GUID(IID_IUpdateDownloadContentCollection, 0x5E0A1C21, 0x3B7E, 0x4F0C, 0x9A, 0x11, 0x6C, 0x02, 0x4D, 0x8E, 0x71, 0x06);
DEFINE_GUID(IID_IUpdateDownloader, 0x5E0A1C21, 0x3B7E, 0x4F0C, 0x9A, 0x11, 0x6C, 0x02, 0x4D, 0x8E, 0x71, 0x07);
DEFINE_GUID(IID_IUpdateInstaller, 0x5E0A1C21, 0x3B7E, 0x4F0C, 0x9A, 0x11, 0x6C, 0x02, 0x4D, 0x8E, 0x71, 0x08);
DEFINE_GUID(IID_IUpdateJob, 0x5E0A1C21, 0x3B7E, 0x4F0C, 0x9A, 0x11, 0x6C, 0x02, 0x4D, 0x8E, 0x71, 0x09);
DEFINE_GUID(IID_IUpdateResult, 0x5E0A1C21, 0x3B7E, 0x4F0C, 0x9A, 0x11, 0x6C, 0x02, 0x4D, 0x8E, 0x71, 0x0A);
DEFINE_GUID(IID_IUpdateProgress, 0x5E0A1C21, 0x3B7E, 0x4F0C, 0x9A, 0x11, 0x6C, 0x02, 0x4D, 0x8E, 0x71, 0x0B);
DEFINE_GUID(IID_IUpdateProgressArgs, 0x5E0A1C21, 0x3B7E, 0x4F0C, 0x9A, 0x11, 0x6C, 0x02, 0x4D, 0x8E, 0x71, 0x0C);
DEFINE_GUID(IID_IDownloadProgressChangedCallback, 0x5E0A1C21, 0x3B7E, 0x4F0C, 0x9A, 0x11, 0x6C, 0x02, 0x4D, 0x8E, 0x71, 0x0D);
DEFINE_GUID(IID_IDownloadCompletedCallback, 0x5E0A1C21, 0x3B7E, 0x4F0C, 0x9A, 0x11, 0x6C, 0x02, 0x4D, 0x8E, 0x71, 0x0E);
DEFINE_GUID(IID_IInstallationProgressChangedCallback, 0x5E0A1C21, 0x3B7E, 0x4F0C, 0x9A, 0x11, 0x6C, 0x02, 0x4D, 0x8E, 0x71, 0x0F);
DEFINE_GUID(IID_IInstallationCompletedCallback, 0x5E0A1C21, 0x3B7E, 0x4F0C, 0x9A, 0x11, 0x6C, 0x02, 0x4D, 0x8E, 0x71, 0x10);
// clang-format on

// Result codes of searches, downloads and installs.
enum OperationResultCode {
    // These values come back through get_ResultCode of ISearchResult and IUpdateResult, apart from
    // the HRESULT of the call itself: a call can return S_OK and still report orcFailed.
    orcNotStarted = 0,
    orcInProgress = 1,
    orcSucceeded = 2,
    // The operation finished but some parts of it failed, so a check for orcSucceeded alone counts
    // this as a failure.
    orcSucceededWithErrors = 3,
    orcFailed = 4,
    orcAborted = 5,
};

// Read by taking get_Count and then get_Item for each index from 0 to count - 1; by COM convention
// each returned BSTR belongs to the caller, who frees it with SysFreeString.
struct IStringCollection : IUnknown {
    STDMETHOD(get_Item)(LONG index, BSTR* value) PURE;
    STDMETHOD(get_Count)(LONG* count) PURE;
};

// One downloadable file of an update; its address comes back as a BSTR that the caller owns.
struct IUpdateDownloadContent : IUnknown {
    STDMETHOD(get_DownloadUrl)(BSTR* value) PURE;
};

struct IUpdateDownloadContentCollection : IUnknown {
    STDMETHOD(get_Item)(LONG index, IUpdateDownloadContent** value) PURE;
    STDMETHOD(get_Count)(LONG* count) PURE;
};

// Declared ahead because IUpdate hands out collections of updates and each collection hands out
// IUpdate.
struct IUpdateCollection;

// One update as the search reports it. By COM convention each interface pointer returned here
// arrives with a reference that the caller releases, and each BSTR is the caller's to free.
struct IUpdate : IUnknown {
    STDMETHOD(get_Title)(BSTR* value) PURE;
    STDMETHOD(get_Description)(BSTR* value) PURE;
    STDMETHOD(get_KBArticleIDs)(IStringCollection** value) PURE;
    STDMETHOD(get_MoreInfoUrls)(IStringCollection** value) PURE;
    STDMETHOD(get_SecurityBulletinIDs)(IStringCollection** value) PURE;
    STDMETHOD(get_MsrcSeverity)(BSTR* value) PURE;
    STDMETHOD(get_ReleaseNotes)(BSTR* value) PURE;
    // VariantTimeToSystemTime, declared at the end of this file, turns this value into a system
    // time.
    STDMETHOD(get_LastDeploymentChangeTime)(DATE* value) PURE;
    // A 96-bit integer: Hi32 holds the top 32 bits, Lo64 the low 64.
    STDMETHOD(get_MaxDownloadSize)(DECIMAL* value) PURE;
    // The bundled updates are IUpdate objects too, so the same getters, DownloadContents included,
    // apply to each of them.
    STDMETHOD(get_BundledUpdates)(IUpdateCollection** value) PURE;
    STDMETHOD(get_DownloadContents)(IUpdateDownloadContentCollection** value) PURE;
};

// Collections from get_Updates and get_BundledUpdates are read with get_Count and get_Item; Insert
// places an update at `index` in a collection that the caller builds.
struct IUpdateCollection : IUnknown {
    STDMETHOD(get_Item)(LONG index, IUpdate** value) PURE;
    STDMETHOD(get_Count)(LONG* count) PURE;
    STDMETHOD(Insert)(LONG index, IUpdate* value) PURE;
};

// The result code and the updates are read separately, so check get_ResultCode before relying on
// get_Updates.
struct ISearchResult : IUnknown {
    STDMETHOD(get_ResultCode)(OperationResultCode* value) PURE;
    STDMETHOD(get_Updates)(IUpdateCollection** value) PURE;
};

struct IUpdateSearcher : IUnknown {
    // VARIANT_BOOL takes VARIANT_TRUE (-1) or VARIANT_FALSE (0); TRUE (1) is neither.
    STDMETHOD(put_Online)(VARIANT_BOOL value) PURE;
    // The criteria must be a real BSTR made with SysAllocString, because a BSTR carries its length
    // ahead of the text and a plain wide literal has none.
    STDMETHOD(Search)(BSTR criteria, ISearchResult** result) PURE;
};

// Downloads and installs share their job, result and progress shapes.
struct IUpdateProgress : IUnknown {
    STDMETHOD(get_PercentComplete)(LONG* value) PURE;
};
struct IUpdateProgressArgs : IUnknown {
    STDMETHOD(get_Progress)(IUpdateProgress** value) PURE;
};
// A job from BeginDownload or BeginInstall goes back to the matching EndDownload or EndInstall for
// its result; RequestAbort asks the job to stop, and get_IsCompleted reports through a
// VARIANT_BOOL whether it has finished.
struct IUpdateJob : IUnknown {
    STDMETHOD(RequestAbort)() PURE;
    STDMETHOD(CleanUp)() PURE;
    STDMETHOD(get_IsCompleted)(VARIANT_BOOL* value) PURE;
};
struct IUpdateResult : IUnknown {
    STDMETHOD(get_ResultCode)(OperationResultCode* value) PURE;
};
using IDownloadJob = IUpdateJob;
using IInstallationJob = IUpdateJob;
using IDownloadResult = IUpdateResult;
using IInstallationResult = IUpdateResult;
using IDownloadProgress = IUpdateProgress;
using IInstallationProgress = IUpdateProgress;
using IDownloadProgressChangedCallbackArgs = IUpdateProgressArgs;
using IInstallationProgressChangedCallbackArgs = IUpdateProgressArgs;

// The progress callbacks receive the job and args whose get_Progress gives the IUpdateProgress
// with the current percentage; the completion callbacks receive the job and a plain IUnknown.
struct IDownloadProgressChangedCallback : IUnknown {
    STDMETHOD(Invoke)(IDownloadJob* job, IDownloadProgressChangedCallbackArgs* args) PURE;
};
struct IDownloadCompletedCallback : IUnknown {
    STDMETHOD(Invoke)(IDownloadJob* job, IUnknown* args) PURE;
};
struct IInstallationProgressChangedCallback : IUnknown {
    STDMETHOD(Invoke)(IInstallationJob* job, IInstallationProgressChangedCallbackArgs* args) PURE;
};
struct IInstallationCompletedCallback : IUnknown {
    STDMETHOD(Invoke)(IInstallationJob* job, IUnknown* args) PURE;
};

struct IUpdateDownloader : IUnknown {
    STDMETHOD(put_Updates)(IUpdateCollection* value) PURE;
    // The callbacks are IDownloadProgressChangedCallback and IDownloadCompletedCallback.
    STDMETHOD(BeginDownload)
    (IUnknown* onProgress, IUnknown* onCompleted, VARIANT state, IDownloadJob** job) PURE;
    // Takes the job that BeginDownload returned and gives the outcome, whose get_ResultCode is an
    // OperationResultCode.
    STDMETHOD(EndDownload)(IDownloadJob* job, IDownloadResult** result) PURE;
};
struct IUpdateInstaller : IUnknown {
    STDMETHOD(put_Updates)(IUpdateCollection* value) PURE;
    // Mirrors the downloader: the callbacks are IInstallationProgressChangedCallback and
    // IInstallationCompletedCallback passed as IUnknown, and the job goes back to EndInstall.
    STDMETHOD(BeginInstall)
    (IUnknown* onProgress, IUnknown* onCompleted, VARIANT state, IInstallationJob** job) PURE;
    STDMETHOD(EndInstall)(IInstallationJob* job, IInstallationResult** result) PURE;
};

// Each Create method hands back an object with a reference that the caller releases, as COM
// convention has it.
struct IUpdateSession : IUnknown {
    STDMETHOD(CreateUpdateSearcher)(IUpdateSearcher** value) PURE;
    STDMETHOD(CreateUpdateDownloader)(IUpdateDownloader** value) PURE;
    STDMETHOD(CreateUpdateInstaller)(IUpdateInstaller** value) PURE;
};

// Aliases such as IDownloadJob and IInstallationResult are the very types listed here, so they
// need no lines of their own.
VELMORA_DECLARE_IID(IStringCollection, IID_IStringCollection);
VELMORA_DECLARE_IID(IUpdateDownloadContent, IID_IUpdateDownloadContent);
VELMORA_DECLARE_IID(IUpdateDownloadContentCollection, IID_IUpdateDownloadContentCollection);
VELMORA_DECLARE_IID(IUpdate, IID_IUpdate);
VELMORA_DECLARE_IID(IUpdateCollection, IID_IUpdateCollection);
VELMORA_DECLARE_IID(ISearchResult, IID_ISearchResult);
VELMORA_DECLARE_IID(IUpdateSearcher, IID_IUpdateSearcher);
VELMORA_DECLARE_IID(IUpdateSession, IID_IUpdateSession);
VELMORA_DECLARE_IID(IUpdateProgress, IID_IUpdateProgress);
VELMORA_DECLARE_IID(IUpdateProgressArgs, IID_IUpdateProgressArgs);
VELMORA_DECLARE_IID(IUpdateJob, IID_IUpdateJob);
VELMORA_DECLARE_IID(IUpdateResult, IID_IUpdateResult);
VELMORA_DECLARE_IID(IDownloadProgressChangedCallback, IID_IDownloadProgressChangedCallback);
VELMORA_DECLARE_IID(IDownloadCompletedCallback, IID_IDownloadCompletedCallback);
VELMORA_DECLARE_IID(IInstallationProgressChangedCallback, IID_IInstallationProgressChangedCallback);
VELMORA_DECLARE_IID(IInstallationCompletedCallback, IID_IInstallationCompletedCallback);
VELMORA_DECLARE_IID(IUpdateDownloader, IID_IUpdateDownloader);
VELMORA_DECLARE_IID(IUpdateInstaller, IID_IUpdateInstaller);

#include "platform/time.h"

// Converts an automation date (days since 30 December 1899, the fraction the time of day) to
// a system time. FALSE for a date outside 1 January 100 to 31 December 9999.
INT WINAPI VariantTimeToSystemTime(DOUBLE vtime, LPSYSTEMTIME lpSystemTime);
