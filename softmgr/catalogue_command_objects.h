// The live catalogue command objects of the software manager: each storage command class
// (storage/catalogue_commands.h, storage/catalogue_write_commands.h) with its allocator, its
// create-and-prepare wrapper, its class identifier and, for the queries that report to a
// result sink, the binding of that sink through an interface query with the manager and a
// cookie. Every one is a serial command. Built, bound and submitted on the user-interface
// thread; run on the serial processor's worker.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <utility>

#include "platform/com.h"
#include "platform/com_ptr.h"
#include "softmgr/software_mgr_interface.h"
#include "storage/catalogue_commands.h"
#include "storage/catalogue_write_commands.h"

// Result-sink interfaces of the catalogue commands; a sink answers the id of the query it serves
// with its `storage::ICatalogueResultSink`.
DEFINE_GUID(IID_ISoftallCategorySink, 0xBA7CFA07, 0x9E92, 0x47D1, 0x81, 0xF9, 0x8C, 0x87, 0x16,
            0x5C, 0x91, 0x61);
DEFINE_GUID(IID_IMustInstallCategorySink, 0xD2AFC6C1, 0x203A, 0x47FA, 0x94, 0xFE, 0xCD, 0x6C, 0x01,
            0xCF, 0x5A, 0xF8);
DEFINE_GUID(IID_IMustInstallSoftwareSink, 0xB3F7EB80, 0x4A5A, 0x4B73, 0x8D, 0x28, 0x97, 0x21, 0xD2,
            0xB4, 0x80, 0x09);
DEFINE_GUID(IID_ISoftwareSearchSink, 0x40092D11, 0x816D, 0x4131, 0x8F, 0x28, 0x7D, 0x4C, 0x9A, 0xEF,
            0x1C, 0xE8);
DEFINE_GUID(IID_ICategorySoftwareSink, 0xA8FBFCFA, 0xB75F, 0x458C, 0x80, 0x30, 0x48, 0x28, 0x87,
            0xB8, 0x72, 0x9A);
DEFINE_GUID(IID_IDbVersionSink, 0x25B2172A, 0x693F, 0x4E96, 0xBC, 0x4D, 0x42, 0x92, 0xDD, 0x88,
            0xEA, 0x0A);
DEFINE_GUID(IID_ISoftwareRulesSink, 0x32AEE202, 0x71DC, 0x411B, 0x8C, 0xC3, 0x98, 0x05, 0x14, 0x7E,
            0x93, 0x34);
DEFINE_GUID(IID_ICategorySoftwareNumSink, 0x49F307BF, 0x02F8, 0x45DB, 0xAA, 0xAE, 0x3C, 0x2B, 0x0F,
            0xEA, 0xA9, 0xFF);
DEFINE_GUID(IID_ISoftwareUpdateSink, 0x3A2A07A5, 0x241F, 0x404C, 0xB2, 0xE4, 0x89, 0x1F, 0x9C, 0xDF,
            0x96, 0x79);
DEFINE_GUID(IID_ISoftwareDetailSink, 0xE9EBF227, 0xB82F, 0x4DB4, 0xA1, 0x7C, 0x4B, 0xD4, 0x7E, 0xF1,
            0x3A, 0x08);
DEFINE_GUID(IID_IInstalledCheckSink, 0x79098B43, 0xAD1B, 0x4BE8, 0x81, 0xEF, 0xDA, 0x00, 0x7F, 0xBC,
            0xC0, 0xD5);
DEFINE_GUID(IID_IPreviousVersionSink, 0xD232AF9D, 0x9905, 0x40DC, 0xA1, 0x24, 0x7A, 0xD1, 0xE5,
            0xB9, 0x6F, 0x35);
DEFINE_GUID(IID_IVersionRowsSink, 0xB4B2E32C, 0xBB2E, 0x47DB, 0xA3, 0x50, 0xBA, 0xA8, 0xFB, 0x02,
            0xFE, 0x8F);
DEFINE_GUID(IID_ITopVersionSink, 0x420F4DDF, 0x0BB6, 0x4A8E, 0xA8, 0x71, 0x23, 0x86, 0x2C, 0x79,
            0x71, 0x17);
DEFINE_GUID(IID_ISearchSuggestSink, 0xAAB48CEF, 0x9632, 0x409A, 0xBA, 0x7B, 0x31, 0x0E, 0xCC, 0x06,
            0x9C, 0x43);
DEFINE_GUID(IID_ISoftwareIdsSink, 0x2495CD2E, 0xED25, 0x4575, 0x9B, 0x7B, 0x89, 0x45, 0xAF, 0xDF,
            0xAA, 0x40);
DEFINE_GUID(IID_ISoftwareMarkSink, 0x06B16028, 0x2E3A, 0x4A18, 0x92, 0xD6, 0xEF, 0x44, 0xD9, 0xDF,
            0xCE, 0x56);

// The catalogue commands: (class, statement, class id, result-sink id or nullptr).
// clang-format off
#define VELMORA_CATALOGUE_COMMANDS(X) \
    X(CSelectSoftallCategoryCommand, 1,\
      (0x2C7B7E24, 0x4582, 0x4ECE, 0xB2, 0x8D, 0xED, 0x1B, 0x2F, 0xF8, 0x5C, 0x92), &IID_ISoftallCategorySink) \
    X(CSelectMustInstallCategoryCommand, 2,\
      (0xB4B2E32C, 0xBB2E, 0x47DB, 0xA3, 0x50, 0xBA, 0xA8, 0xFB, 0x20, 0xFE, 0x8F), &IID_IMustInstallCategorySink) \
    X(CSelectMustInstallSoftwareCommand, 3,\
      (0xA407EF73, 0xCBFC, 0x4A94, 0x85, 0x6E, 0x41, 0x35, 0x32, 0xF6, 0x6A, 0x43), &IID_IMustInstallSoftwareSink) \
    X(CSelectSoftwareVersionJoinCommand, 10,\
      (0x40092D11, 0x816D, 0x4131, 0x8F, 0x28, 0x7D, 0x4C, 0x9A, 0xEF, 0x1C, 0xE8), &IID_ISoftwareSearchSink) \
    X(CSelectCategorySoftwareCommand, 4,\
      (0xFED3B71F, 0x0785, 0x4D8A, 0x9C, 0xEA, 0xDC, 0x77, 0xAD, 0x1F, 0x68, 0x8C), &IID_ICategorySoftwareSink) \
    X(CSelectDbVersionCommand, 14,\
      (0x978BAEB7, 0x5D31, 0x4149, 0x98, 0x01, 0xC9, 0xFC, 0x1E, 0x02, 0x45, 0x48), &IID_IDbVersionSink) \
    X(CSelectSoftwareExpressionBySoftverIdCommand, 11,\
      (0x24A4F0D6, 0xF435, 0x49F0, 0xA5, 0xFF, 0x05, 0x90, 0xAA, 0x44, 0x9A, 0x4E), &IID_ISoftwareRulesSink) \
    X(CSelectAllSoftwareExpressionCommand, 17,\
      (0xCCC4202A, 0x193C, 0x4A3E, 0xB6, 0x3A, 0xDF, 0xB8, 0xCD, 0x01, 0x24, 0xAD), nullptr) \
    X(CSelectSoftverIdToSoftwareIdCommand, 23,\
      (0xA8ADB4D3, 0x4563, 0x4ED0, 0x88, 0x38, 0x49, 0xEB, 0xCD, 0x9E, 0xC7, 0xE8), nullptr) \
    X(CDeleteSoftwareCommand, 0,\
      (0xCB490330, 0xCE05, 0x4E3C, 0xB6, 0xE0, 0xE1, 0x01, 0xC2, 0x44, 0xE5, 0x1C), nullptr) \
    X(CSelectAllSoftverExpressionCommand, 16,\
      (0xCCC4202A, 0x193C, 0x4A3E, 0xB6, 0x3A, 0xDF, 0xB8, 0xCD, 0x01, 0x24, 0xAD), nullptr) \
    X(CSelectCategorySoftwareNumCommand, 28,\
      (0x49F307BF, 0x02F8, 0x45DB, 0xAA, 0xAE, 0x3C, 0x2B, 0x0F, 0xEA, 0xA9, 0xFF), &IID_ICategorySoftwareNumSink) \
    X(CSelectSoftwareInfoBySoftverIdCommand, 15,\
      (0x0B3029E6, 0x1CE8, 0x4462, 0x9A, 0x3A, 0x3C, 0x36, 0xA8, 0xF8, 0xA3, 0xF1), nullptr) \
    X(CSelectSoftverByPreverIdCommand, 29,\
      (0xD6616FB0, 0xA2EB, 0x4182, 0x83, 0x55, 0xC5, 0xB9, 0x1D, 0x59, 0xB8, 0x03), &IID_ISoftwareUpdateSink) \
    X(CSelectSoftwareUpdateDetailCommand, 30,\
      (0xE9EBF227, 0xB82F, 0x4DB4, 0xA1, 0x7C, 0x4B, 0xD4, 0x7E, 0xF1, 0x3A, 0x08), &IID_ISoftwareDetailSink) \
    X(CSelectSoftwareVersionsBySoftwareIdCommand, 31,\
      (0x37B74CBF, 0x1C93, 0x4A17, 0x8A, 0x91, 0x36, 0x71, 0x68, 0xC9, 0x5D, 0xB7), &IID_ISoftwareDetailSink) \
    X(CSelectSoftverExpressionBySoftverIdCommand, 38,\
      (0xC84A3555, 0x7281, 0x4641, 0x89, 0x21, 0x82, 0xCE, 0x22, 0xDF, 0x48, 0x1B), &IID_IInstalledCheckSink) \
    X(CSelectSoftverPreviousVersionCommand, 39,\
      (0xDA847F47, 0x408A, 0x42B9, 0x8A, 0x20, 0x61, 0xFC, 0x9F, 0xCB, 0xC2, 0x67), &IID_IPreviousVersionSink) \
    X(CSelectSoftverExpressionBySoftwareIdCommand, 12,\
      (0xE14BEC0F, 0x477F, 0x4981, 0xB7, 0x87, 0x55, 0x3E, 0x72, 0x9A, 0xA8, 0x3F), &IID_IVersionRowsSink) \
    X(CSelectSoftwareWithVersionCommand, 41,\
      (0x420F4DDF, 0x0BB6, 0x4A8E, 0xA8, 0x71, 0x23, 0x86, 0x2C, 0x79, 0x71, 0x17), &IID_IVersionRowsSink) \
    X(CSelectSoftwareVersionListCommand, 42,\
      (0x420F4DDF, 0x0BB6, 0x4A8E, 0xA8, 0x71, 0x23, 0x86, 0x2C, 0x79, 0x71, 0x17), &IID_ITopVersionSink) \
    X(CSelectSearchSuggestCommand, 50,\
      (0x7A8508CA, 0x35BD, 0x4580, 0x82, 0x63, 0xEF, 0x43, 0x32, 0xA9, 0x15, 0xA8), &IID_ISearchSuggestSink) \
    X(CSelectSoftwareExpressionBySoftwareIdCommand, 13,\
      (0x02CC8F07, 0xB121, 0x4031, 0x93, 0xA9, 0x44, 0x17, 0xEF, 0xC8, 0x81, 0x0F), &IID_IInstalledCheckSink) \
    X(CSelectSoftwareIdsByNameCommand, 51,\
      (0x2495CD2E, 0xED25, 0x4575, 0x9B, 0x7B, 0x89, 0x45, 0xAF, 0xDF, 0xAA, 0x40), &IID_ISoftwareIdsSink) \
    X(CInsertSoftwareCommand, 18,\
      (0x3554510F, 0x0DEF, 0x495F, 0xA4, 0x93, 0x69, 0xCE, 0x93, 0x3B, 0xB4, 0x72), nullptr) \
    X(CUpdateSoftwareMarkCommand, 19,\
      (0x0BF65356, 0x540E, 0x4952, 0xBA, 0x55, 0xBD, 0xDB, 0x83, 0xAD, 0x3C, 0x7E), nullptr) \
    X(CInsertSoftwareExpressionCommand, 20,\
      (0x17A47FA8, 0x28CC, 0x4FD0, 0xBC, 0x5C, 0x58, 0xF1, 0xF2, 0xC9, 0xF0, 0xD0), nullptr) \
    X(CDeleteSoftwareExpressionCommand, 35,\
      (0x17A47FA8, 0x28CC, 0x4FD0, 0xBC, 0x5C, 0x58, 0xF1, 0xF2, 0xC9, 0xF0, 0xD0), nullptr) \
    X(CInsertSoftwareVersionCommand, 22,\
      (0xFFAB159F, 0x2393, 0x4704, 0x86, 0x8C, 0xAB, 0x8E, 0xF2, 0x75, 0xDD, 0xF8), nullptr) \
    X(CDeleteSoftwareVersionCommand, 36,\
      (0x73095A9C, 0x2FA4, 0x46CD, 0xA2, 0x15, 0x34, 0xEF, 0xEE, 0x5A, 0x0C, 0x9E), nullptr) \
    X(CInsertSoftverExpressionCommand, 21,\
      (0x84925564, 0x7EAF, 0x41E7, 0xB9, 0x02, 0xB9, 0x5C, 0x4C, 0xB5, 0x75, 0x34), nullptr) \
    X(CDeleteSoftverExpressionCommand, 37,\
      (0x44DF4AAB, 0x8241, 0x45BD, 0xBE, 0xFC, 0x18, 0xBE, 0xF7, 0x22, 0xBB, 0x36), nullptr) \
    X(CInsertDbVersionCommand, 24,\
      (0xD365CFF6, 0xA2A4, 0x49C8, 0x9E, 0x9C, 0xB0, 0x31, 0x4F, 0x38, 0x98, 0xF6), nullptr) \
    X(CInsertSoftallCategoryCommand, 25,\
      (0xA7E7018C, 0x6B31, 0x4A25, 0x90, 0x5E, 0x20, 0x83, 0xC1, 0x8C, 0x29, 0xB5), nullptr) \
    X(CDeleteSoftallCategoryCommand, 32,\
      (0x5E69524C, 0x1653, 0x4AB4, 0x8E, 0x20, 0xAE, 0x5A, 0x06, 0x74, 0xD4, 0xB3), nullptr) \
    X(CInsertMustInstallCategoryCommand, 26,\
      (0x468ABB6D, 0xA518, 0x4735, 0xB8, 0xAB, 0xC2, 0xF6, 0xC5, 0x5F, 0x62, 0x2B), nullptr) \
    X(CDeleteMustInstallCategoryCommand, 33,\
      (0x3F89BF8F, 0x5801, 0x4190, 0xB6, 0x90, 0x1A, 0xC8, 0xC2, 0xC8, 0x3C, 0xF6), nullptr) \
    X(CInsertMustInstallCategorySoftwareCommand, 27,\
      (0xCB9A6F5B, 0xE5DD, 0x447E, 0xB9, 0x9F, 0x81, 0x36, 0x4A, 0x22, 0x3F, 0x7A), nullptr) \
    X(CDeleteMustInstallCategorySoftwareCommand, 34,\
      (0xD38DD5F2, 0x2217, 0x4614, 0xAB, 0x51, 0x5A, 0x30, 0x74, 0xC3, 0xBD, 0x8E), nullptr) \
    X(CSelectSoftwareMarkCommand, 40,\
      (0x645E416D, 0xED9C, 0x4276, 0x8B, 0x6F, 0xE6, 0x7F, 0x29, 0xF7, 0x98, 0x9A), &IID_ISoftwareMarkSink)
// clang-format on

// What every command object answers beside its storage class.
class ICatalogueCommandObject {
  public:
    // Gives the storage command that this object also is; the template returns itself, so no new
    // object or reference is made.
    virtual storage::CCatalogueDbCommand* Command() = 0;
    // The sink (as IUnknown) and the manager, each with a new reference or null, and the
    // cookie; each out pointer may be null. 1 for the classes with a result sink, else 0.
    virtual BOOL GetCallback(IUnknown** sink, IUnknown** manager, DWORD* cookie) = 0;

  protected:
    // Protected and non-virtual, so deleting through an ICatalogueCommandObject pointer does not
    // compile; an owner must delete through the concrete class, as the unique_ptr in
    // CreateAndPrepare does.
    ~ICatalogueCommandObject() = default;
};

// Joins a storage command class with its row of the command list: statement, class id and sink id
// are fixed at compile time, one instantiation per listed command.
template <class Base, std::uint32_t Statement, const GUID* ClassId, const GUID* SinkId>
class CCatalogueCommandObject final : public Base, public ICatalogueCommandObject {
  public:
    // The row's statement number, e.g. 1 for CSelectSoftallCategoryCommand and 14 for
    // CSelectDbVersionCommand.
    static constexpr std::uint32_t kStatement = Statement;
    // Set by the row's last column; CDeleteSoftwareCommand lists nullptr, so its SetCallback and
    // GetCallback give 0 and touch nothing.
    static constexpr bool kHasCallback = SinkId != nullptr;

    // A new object with tag 0 and no reference step; null when it cannot be made.
    static CCatalogueCommandObject* CreateInstance() {
        // Nothrow new turns an allocation failure into null instead of an exception, which
        // CreateAndPrepare reports as E_OUTOFMEMORY; the private constructor leaves this as the
        // only way to build one.
        return new (std::nothrow) CCatalogueCommandObject;
    }
    // The object prepared with `args` in `command`; a failing Prepare deletes it, leaves
    // null and gives Prepare's status.
    template <class... Args>
    static HRESULT CreateAndPrepare(std::unique_ptr<CCatalogueCommandObject>& command,
                                    Args&&... args) {
        // Whatever `command` held before is deleted here, before the new object is prepared.
        command.reset(CreateInstance());
        if (command == nullptr) {
            return E_OUTOFMEMORY;
        }
        // Only S_OK keeps the object; any other status, including a success code such as S_FALSE,
        // is passed back with the object already deleted.
        const HRESULT hr = command->Prepare(std::forward<Args>(args)...);
        if (hr != S_OK) {
            command.reset();
        }
        return hr;
    }
    // The same into a plain pointer, which the caller then owns.
    template <class... Args>
    static HRESULT CreateAndPrepare(CCatalogueCommandObject** command, Args&&... args) {
        // A null out pointer gives E_POINTER and builds nothing.
        if (command == nullptr) {
            return E_POINTER;
        }
        std::unique_ptr<CCatalogueCommandObject> made;
        // Reuses the unique_ptr form so the cleanup on failure lives in one place; on failure
        // `made` is empty, so *command is set to null rather than left as it was.
        const HRESULT hr = CreateAndPrepare(made, std::forward<Args>(args)...);
        *command = made.release();
        return hr;
    }

    // The class id from the row, e.g. CLSID_CSelectDbVersionCommand for CSelectDbVersionCommand;
    // several rows may carry the same value, so it does not by itself tell classes apart.
    const GUID& GetClassId() const override { return *ClassId; }
    // Plain upcast to the storage base; no reference count is involved.
    storage::CCatalogueDbCommand* Command() override { return this; }

    // Binds `sink` (an IUnknown) through a query for the class's sink interface, with the
    // manager (queried for ISoftwareMgr) and the cookie that every report carries. A null
    // sink clears all three and gives 1; a sink that does not answer leaves the command
    // without a sink, keeps manager and cookie and gives 0.
    BOOL SetCallback(void* sink, void* manager, std::uintptr_t cookie) override {
        // The discarded branch of if constexpr is not instantiated, so command classes without a
        // sink id need not offer AttachSink or Sink.
        if constexpr (!kHasCallback) {
            return FALSE;
        } else {
            auto* given = static_cast<IUnknown*>(sink);
            // Holds the sink as it answers SinkId; stays empty when the sink does not answer that
            // interface.
            platform::com_ptr<storage::ICatalogueResultSink> answer;
            (void)platform::com_ptr<IUnknown>(given).query(*SinkId, answer);
            // A null sink detaches the storage side and drops the manager reference, so a later
            // GetCallback hands back null sink, null manager and cookie 0.
            if (given == nullptr) {
                this->AttachSink(nullptr, 0, 0);
                manager_.reset();
                cookie_ = 0;
                return TRUE;
            }
            // After this, GetCallback reports a null sink together with whatever manager and
            // cookie an earlier bind left.
            if (!answer) {
                this->AttachSink(nullptr, 0, 0);
                return FALSE;
            }
            (void)platform::com_ptr<IUnknown>(static_cast<IUnknown*>(manager))
                .query(IID_ISoftwareMgr, manager_);
            // The cookie is narrowed to DWORD, so where uintptr_t is 64 bits the high half is
            // dropped: 0x100000005 is kept as 5.
            cookie_ = static_cast<DWORD>(cookie);
            // The storage sink gets the ISoftwareMgr pointer as its context rather than the
            // manager pointer passed in; manager_ owns the reference behind that raw context
            // pointer.
            this->AttachSink(answer.get(), reinterpret_cast<storage::SinkContext>(manager_.get()),
                             cookie_);
            return TRUE;
        }
    }

    // Sink and manager are asked for IID_IUnknown, so the caller gets their IUnknown pointers, not
    // the ICatalogueResultSink or ISoftwareMgr they are stored as.
    BOOL GetCallback(IUnknown** sink, IUnknown** manager, DWORD* cookie) override {
        if constexpr (!kHasCallback) {
            return FALSE;
        } else {
            if (sink != nullptr) {
                *sink = nullptr;
                if (this->Sink() != nullptr) {
                    this->Sink()->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(sink));
                }
            }
            if (manager != nullptr) {
                *manager = nullptr;
                if (manager_) {
                    manager_->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(manager));
                }
            }
            if (cookie != nullptr) {
                *cookie = cookie_;
            }
            // Gives 1 even when nothing is bound, so callers must test the out pointers rather
            // than the result to learn whether a sink is attached.
            return TRUE;
        }
    }

  private:
    // Private, so objects come only from CreateInstance, which the table's create function also
    // calls.
    CCatalogueCommandObject() = default;

    // Taken in SetCallback from the manager argument and dropped only when a null sink is bound.
    platform::com_ptr<ISoftwareMgr> manager_;
    // What GetCallback reports; reset to 0 only by binding a null sink.
    DWORD cookie_ = 0;
};

// Turns a row's parenthesized class id list into a GUID value; written as VELMORA_GUID_VALUE
// classId so that the row's own parentheses serve as the macro call's.
#define VELMORA_GUID_VALUE(l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
    GUID {                                                            \
        l, w1, w2, {                                                  \
            b1, b2, b3, b4, b5, b6, b7, b8                            \
        }                                                             \
    }
// For each row defines CLSID_<Name> and makes <Name> the wrapper around storage::<Name>; e.g.
// CSelectDbVersionCommand becomes CCatalogueCommandObject<storage::CSelectDbVersionCommand, 14,
// &CLSID_CSelectDbVersionCommand, &IID_IDbVersionSink>.
#define VELMORA_COMMAND_OBJECT(Name, statement, classId, sinkId)     \
    inline constexpr GUID CLSID_##Name = VELMORA_GUID_VALUE classId; \
    using Name = CCatalogueCommandObject<storage::Name, statement, &CLSID_##Name, sinkId>;
// Must come before the table's definition in the .cpp, which names these aliases, their CLSID_
// constants and their CreateInstance when it expands the same list.
VELMORA_CATALOGUE_COMMANDS(VELMORA_COMMAND_OBJECT)
#undef VELMORA_COMMAND_OBJECT

// One row of the command table, for whoever walks every command.
struct CatalogueCommandInfo {
    // The class name as text, made by stringizing the row's first column.
    const char* name;
    std::uint32_t statement;
    const GUID* classId;
    const GUID* sinkId;  // null: no result sink
    // Calls the class's CreateInstance; null when allocation fails, and the object must be deleted
    // as its concrete class because the interface destructor is protected.
    ICatalogueCommandObject* (*create)();
};
// Defined in the .cpp in the order of VELMORA_CATALOGUE_COMMANDS, one row per entry.
extern const CatalogueCommandInfo kCatalogueCommandTable[];
// Computed with std::size on the table, so it follows the list without a hand-kept number.
extern const std::size_t kCatalogueCommandCount;
