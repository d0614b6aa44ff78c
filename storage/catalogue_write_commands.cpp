/*
 * Builds the bound statements of the catalogue write commands and gives each write command class
 * its identifier. Every builder appends one statement through AddStatement and passes its
 * arguments to Bind, which turns each into a Variant with MakeValue and sets it at the next
 * parameter index. The builders take their texts by value, and MakeValue moves those copies into
 * the bound values, so each copy is left moved-from afterwards. A name column goes in as NameText
 * and is cut at its first zero character before it is moved.
 */
#include "storage/catalogue_write_commands.h"

#include <cwchar>
#include <initializer_list>
#include <utility>
#include <variant>

#include "storage/record_set.h"

namespace storage {

namespace {

// One parameter of a write statement: a text is the builder's own by-value argument, moved
// into the bound value. A name column is bound up to its terminating zero.
struct NameText {
    // A reference to the builder's by-value argument: MakeValue shortens this string in place and
    // then moves it.
    std::wstring& text;
};
using Param = std::variant<std::int32_t, std::int64_t, double, std::wstring*, NameText>;

// Picks the Variant constructor by the alternative's index, which follows the order of Param: 0
// int32, 1 int64, 2 double, 3 text by pointer, 4 name text.
Variant MakeValue(const Param& param) {
    switch (param.index()) {
        case 0:
            return Variant(std::get<0>(param));
        case 1:
            return Variant(std::get<1>(param));
        case 2:
            return Variant(std::get<2>(param));
        case 3:
            // Moves the pointed-to string into the value, so each text pointer must be bound only
            // once and is left moved-from.
            return Variant(std::move(*std::get<3>(param)));
        default: {
            std::wstring& text = std::get<4>(param).text;
            // Drops everything from the first zero character on; for example, a name of five
            // characters L"ab\0cd" becomes L"ab" with size 2 before it is moved.
            text.resize(std::wcslen(text.c_str()));
            return Variant(std::move(text));
        }
    }
}

// Builds a GUID from its parts in a constant expression, so that the identifier macro below can
// make it a static constexpr object.
constexpr GUID MakeGuid(DWORD a, WORD b, WORD c, BYTE d0, BYTE d1, BYTE d2, BYTE d3, BYTE d4,
                        BYTE d5, BYTE d6, BYTE d7) {
    return GUID{a, b, c, {d0, d1, d2, d3, d4, d5, d6, d7}};
}

}  // namespace

namespace {

// Binds `params` at 0, 1, ... of a statement just appended (null when it could not be made).
HRESULT Bind(RecordSet* statement, std::initializer_list<Param> params) {
    // A null statement from AddStatement is reported as E_OUTOFMEMORY, and no parameter is set.
    if (statement == nullptr) {
        return E_OUTOFMEMORY;
    }
    // Reserves one slot per parameter before any Set, so that indices 0 to size-1 can be set in
    // turn.
    statement->Parameters().Reserve(params.size());
    std::size_t index = 0;
    for (const Param& param : params) {
        // Indices follow the list's order, so each builder must list its arguments in the
        // statement's parameter order; a shifted entry binds a value to the wrong column.
        statement->Parameters().Set(index++, MakeValue(param));
    }
    return S_OK;
}

}  // namespace

// Binds 22 parameters: only `name` goes in as NameText and is cut at its first zero; the other
// texts are bound whole through pointers to their copies.
HRESULT CCatalogueWriteCommand::AddInsertSoftware(
    std::int32_t id, std::wstring name, std::int32_t language, std::int32_t flag,
    std::int32_t categoryId, std::wstring panel, std::int32_t updateto, std::wstring getversionType,
    std::wstring getversionPath, std::wstring getversionKey, std::wstring getversionExtract,
    std::wstring getversionFormat, std::wstring getversionVerb, std::wstring baseEdition,
    std::wstring summary, std::wstring helpstring, std::wstring logourl, double score,
    std::int32_t praise, std::int32_t medium, std::int32_t criticize, std::int32_t priority) {
    return Bind(AddStatement(kCatalogueInsertSoftware), {id,
                                                         NameText{name},
                                                         language,
                                                         flag,
                                                         categoryId,
                                                         &panel,
                                                         updateto,
                                                         &getversionType,
                                                         &getversionPath,
                                                         &getversionKey,
                                                         &getversionExtract,
                                                         &getversionFormat,
                                                         &getversionVerb,
                                                         &baseEdition,
                                                         &summary,
                                                         &helpstring,
                                                         &logourl,
                                                         score,
                                                         praise,
                                                         medium,
                                                         criticize,
                                                         priority});
}

// Unlike the inserts, the software id comes last, at index 4, after the four mark values.
HRESULT CCatalogueWriteCommand::AddUpdateSoftwareMark(double score, std::int32_t praise,
                                                      std::int32_t medium, std::int32_t criticize,
                                                      std::int32_t softwareId) {
    return Bind(AddStatement(kCatalogueUpdateSoftwareMark),
                {score, praise, medium, criticize, softwareId});
}

HRESULT CCatalogueWriteCommand::AddInsertSoftwareExpression(
    std::int32_t id, std::wstring type, std::wstring path, std::wstring key, std::wstring extract,
    std::wstring format, std::wstring verb, std::wstring operation, std::wstring value,
    std::int32_t group, std::int32_t softwareId) {
    // Eleven parameters: the id at 0, eight texts at 1 to 8, then group and software id at 9 and
    // 10.
    return Bind(
        AddStatement(kCatalogueInsertSoftwareRule),
        {id, &type, &path, &key, &extract, &format, &verb, &operation, &value, group, softwareId});
}

HRESULT CCatalogueWriteCommand::AddInsertSoftverExpression(
    std::int32_t id, std::wstring type, std::wstring path, std::wstring key, std::wstring extract,
    std::wstring format, std::wstring verb, std::wstring operation, std::int32_t flag,
    std::wstring value, std::int32_t group, std::int32_t softverId) {
    // Twelve parameters: the same shape as the software rule, with `flag` placed between
    // `operation` and `value`, so value, group and version id shift to indices 9 to 11.
    return Bind(AddStatement(kCatalogueInsertSoftverRule),
                {id, &type, &path, &key, &extract, &format, &verb, &operation, flag, &value, group,
                 softverId});
}

HRESULT CCatalogueWriteCommand::AddInsertSoftwareVersion(
    std::int32_t id, std::int32_t softwareId, std::wstring name, std::wstring introduce,
    std::wstring revision, std::wstring version, std::int32_t preverid, std::int32_t porperty,
    std::int32_t systems, std::int32_t downloadtimes, std::wstring filecid, std::int64_t filesize,
    std::wstring downloadurl, std::wstring updatetime, std::wstring normalinstallcmd,
    std::wstring slientinstallcmd) {
    // Sixteen parameters. `filesize` at index 11 is the only 64-bit integer, and `name` is bound
    // whole by pointer rather than cut at a zero character.
    return Bind(AddStatement(kCatalogueInsertSoftver),
                {id, softwareId, &name, &introduce, &revision, &version, preverid, porperty,
                 systems, downloadtimes, &filecid, filesize, &downloadurl, &updatetime,
                 &normalinstallcmd, &slientinstallcmd});
}

HRESULT CCatalogueWriteCommand::AddInsertDbVersion(std::int32_t dbVersion,
                                                   std::int32_t dataVersion) {
    // The leading constant is written as std::int32_t{1}, so the variant stores it as the 32-bit
    // integer alternative, at index 0, ahead of dbVersion and dataVersion.
    return Bind(AddStatement(kCatalogueWriteDbVersion), {std::int32_t{1}, dbVersion, dataVersion});
}

HRESULT CCatalogueWriteCommand::AddInsertSoftallCategory(std::int32_t id, std::wstring name,
                                                         std::int32_t parent, std::int32_t order,
                                                         std::int32_t softwareNum) {
    // The category name is cut at its first zero character; parent, order and software count
    // follow at indices 2 to 4.
    return Bind(AddStatement(kCatalogueInsertSoftallCategory),
                {id, NameText{name}, parent, order, softwareNum});
}

HRESULT CCatalogueWriteCommand::AddInsertMustInstallCategory(std::int32_t id, std::wstring name,
                                                             std::int32_t parent,
                                                             std::int32_t order) {
    // Four parameters, with the name cut at its first zero character as in the other category
    // insert.
    return Bind(AddStatement(kCatalogueInsertMustInstallCategory),
                {id, NameText{name}, parent, order});
}

HRESULT CCatalogueWriteCommand::AddInsertMustInstallCategorySoftware(std::int32_t id,
                                                                     std::int32_t categoryId,
                                                                     std::int32_t softwareId,
                                                                     std::int32_t order) {
    // Only integers: id, category id, software id and order at indices 0 to 3.
    return Bind(AddStatement(kCatalogueInsertMustInstallSoftware),
                {id, categoryId, softwareId, order});
}

// Every delete binds the id alone at index 0 of the statement named by `statementId`.
HRESULT CCatalogueWriteCommand::AddDelete(std::uint32_t statementId, std::int32_t id) {
    return Bind(AddStatement(statementId), {id});
}

// Defines GetClassId out of line: a function-local static constexpr GUID, so every call returns a
// reference to the same object.
#define VELMORA_CLASS_ID(Name, a, b, c, d0, d1, d2, d3, d4, d5, d6, d7)               \
    const GUID& Name::GetClassId() const {                                            \
        static constexpr GUID id = MakeGuid(a, b, c, d0, d1, d2, d3, d4, d5, d6, d7); \
        return id;                                                                    \
    }
// One definition per write command class, each giving that class's GetClassId; the #undef below
// keeps the macro from reaching past these definitions.
VELMORA_CLASS_ID(CInsertSoftwareCommand, 0x3554510F, 0x0DEF, 0x495F, 0xA4, 0x93, 0x69, 0xCE, 0x93,
                 0x3B, 0xB4, 0x72)
VELMORA_CLASS_ID(CUpdateSoftwareMarkCommand, 0x0BF65356, 0x540E, 0x4952, 0xBA, 0x55, 0xBD, 0xDB,
                 0x83, 0xAD, 0x3C, 0x7E)
VELMORA_CLASS_ID(CInsertSoftwareExpressionCommand, 0x17A47FA8, 0x28CC, 0x4FD0, 0xBC, 0x5C, 0x58,
                 0xF1, 0xF2, 0xC9, 0xF0, 0xD0)
VELMORA_CLASS_ID(CDeleteSoftwareExpressionCommand, 0x17A47FA8, 0x28CC, 0x4FD0, 0xBC, 0x5C, 0x58,
                 0xF1, 0xF2, 0xC9, 0xF0, 0xD0)
VELMORA_CLASS_ID(CInsertSoftwareVersionCommand, 0xFFAB159F, 0x2393, 0x4704, 0x86, 0x8C, 0xAB, 0x8E,
                 0xF2, 0x75, 0xDD, 0xF8)
VELMORA_CLASS_ID(CDeleteSoftwareVersionCommand, 0x73095A9C, 0x2FA4, 0x46CD, 0xA2, 0x15, 0x34, 0xEF,
                 0xEE, 0x5A, 0x0C, 0x9E)
VELMORA_CLASS_ID(CInsertSoftverExpressionCommand, 0x84925564, 0x7EAF, 0x41E7, 0xB9, 0x02, 0xB9,
                 0x5C, 0x4C, 0xB5, 0x75, 0x34)
VELMORA_CLASS_ID(CDeleteSoftverExpressionCommand, 0x44DF4AAB, 0x8241, 0x45BD, 0xBE, 0xFC, 0x18,
                 0xBE, 0xF7, 0x22, 0xBB, 0x36)
VELMORA_CLASS_ID(CInsertDbVersionCommand, 0xD365CFF6, 0xA2A4, 0x49C8, 0x9E, 0x9C, 0xB0, 0x31, 0x4F,
                 0x38, 0x98, 0xF6)
VELMORA_CLASS_ID(CInsertSoftallCategoryCommand, 0xA7E7018C, 0x6B31, 0x4A25, 0x90, 0x5E, 0x20, 0x83,
                 0xC1, 0x8C, 0x29, 0xB5)
VELMORA_CLASS_ID(CDeleteSoftallCategoryCommand, 0x5E69524C, 0x1653, 0x4AB4, 0x8E, 0x20, 0xAE, 0x5A,
                 0x06, 0x74, 0xD4, 0xB3)
VELMORA_CLASS_ID(CInsertMustInstallCategoryCommand, 0x468ABB6D, 0xA518, 0x4735, 0xB8, 0xAB, 0xC2,
                 0xF6, 0xC5, 0x5F, 0x62, 0x2B)
VELMORA_CLASS_ID(CDeleteMustInstallCategoryCommand, 0x3F89BF8F, 0x5801, 0x4190, 0xB6, 0x90, 0x1A,
                 0xC8, 0xC2, 0xC8, 0x3C, 0xF6)
VELMORA_CLASS_ID(CInsertMustInstallCategorySoftwareCommand, 0xCB9A6F5B, 0xE5DD, 0x447E, 0xB9, 0x9F,
                 0x81, 0x36, 0x4A, 0x22, 0x3F, 0x7A)
VELMORA_CLASS_ID(CDeleteMustInstallCategorySoftwareCommand, 0xD38DD5F2, 0x2217, 0x4614, 0xAB, 0x51,
                 0x5A, 0x30, 0x74, 0xC3, 0xBD, 0x8E)
#undef VELMORA_CLASS_ID

}  // namespace storage
